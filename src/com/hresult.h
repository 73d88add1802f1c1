// Status codes of the component layer. The numeric values are part of the client contract and of
// the media framework's behaviour, so they are the well-known 32-bit values. Those a client may
// see are defined with the client interface (vidane/vidane_ctrl.h).
#pragma once

#include <cstdint>

#include "vidane/vidane_ctrl.h"

namespace vidane::com {

using ::vidane::HRESULT;
using ::vidane::S_OK;
using ::vidane::S_FALSE;
using ::vidane::E_NOTIMPL;
using ::vidane::E_NOINTERFACE;
using ::vidane::E_POINTER;
using ::vidane::E_FAIL;
using ::vidane::E_UNEXPECTED;
using ::vidane::E_OUTOFMEMORY;
using ::vidane::E_INVALIDARG;
using ::vidane::E_ACCESSDENIED;
using ::vidane::CLASS_E_NOAGGREGATION;
using ::vidane::REGDB_E_CLASSNOTREG;
using ::vidane::CO_E_SERVER_EXEC_FAILURE;
using ::vidane::RPC_E_DISCONNECTED;
using ::vidane::CONNECT_E_NOCONNECTION;

constexpr HRESULT MakeHresult(std::uint32_t v) { return static_cast<HRESULT>(v); }


inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004);

inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
// A second initialisation of something that may be initialised once (a filter's pin).
inline constexpr HRESULT E_ALREADY_INITIALIZED = MakeHresult(0x800704DF);

// Kernel-streaming property requests.
inline constexpr HRESULT E_PROP_SET_UNSUPPORTED = MakeHresult(0x80070492);
inline constexpr HRESULT E_PROP_ID_UNSUPPORTED = MakeHresult(0x80070490);

// Media framework.
inline constexpr HRESULT VFW_S_NO_MORE_ITEMS = MakeHresult(0x00040103);
inline constexpr HRESULT VFW_S_CANT_CUE = MakeHresult(0x00040268);
inline constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHresult(0x80040200);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHresult(0x80040209);
inline constexpr HRESULT VFW_E_ALREADY_CONNECTED = MakeHresult(0x80040204);
inline constexpr HRESULT VFW_E_NO_ALLOCATOR = MakeHresult(0x8004020A);
inline constexpr HRESULT VFW_E_NOT_COMMITTED = MakeHresult(0x80040211);
inline constexpr HRESULT VFW_E_SIZENOTSET = MakeHresult(0x80040212);
inline constexpr HRESULT VFW_E_NOT_STOPPED = MakeHresult(0x80040224);
inline constexpr HRESULT VFW_E_WRONG_STATE = MakeHresult(0x80040227);
inline constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MakeHresult(0x8004022A);
inline constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MakeHresult(0x80040207);
inline constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHresult(0x80040217);
inline constexpr HRESULT VFW_E_NOT_FOUND = MakeHresult(0x80040216);
inline constexpr HRESULT VFW_E_RUNTIME_ERROR = MakeHresult(0x8004020B);
inline constexpr HRESULT VFW_E_NO_CLOCK = MakeHresult(0x80040213);

// Video codecs (the codec layer returns these as plain 32-bit results, 0 is success).
inline constexpr std::int32_t ICERR_OK = 0;
inline constexpr std::int32_t ICERR_UNSUPPORTED = -1;
inline constexpr std::int32_t ICERR_BADFORMAT = -2;
inline constexpr std::int32_t ICERR_MEMORY = -3;
inline constexpr std::int32_t ICERR_ERROR = -100;

using ::vidane::Failed;
using ::vidane::Succeeded;

}  // namespace vidane::com
