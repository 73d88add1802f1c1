// Status and event codes of the media framework beyond those of the component layer
// (com/hresult.h). Values are the well-known 32-bit ones where such exist.
#pragma once

#include <cstdint>

#include "com/hresult.h"

namespace vidane::dshow {

using com::HRESULT;

// The codes the component layer already defines.
using com::VFW_E_ALREADY_CONNECTED;
using com::VFW_E_CANNOT_CONNECT;
using com::VFW_E_INVALIDMEDIATYPE;
using com::VFW_E_NO_ACCEPTABLE_TYPES;
using com::VFW_E_NO_ALLOCATOR;
using com::VFW_E_NO_CLOCK;
using com::VFW_E_NOT_COMMITTED;
using com::VFW_E_NOT_CONNECTED;
using com::VFW_E_NOT_FOUND;
using com::VFW_E_NOT_STOPPED;
using com::VFW_E_RUNTIME_ERROR;
using com::VFW_E_SIZENOTSET;
using com::VFW_E_TYPE_NOT_ACCEPTED;
using com::VFW_E_WRONG_STATE;
using com::VFW_S_CANT_CUE;
using com::VFW_S_NO_MORE_ITEMS;

inline constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = com::MakeHresult(0x80040203);
inline constexpr HRESULT VFW_E_INVALID_DIRECTION = com::MakeHresult(0x80040208);
inline constexpr HRESULT VFW_E_BADALIGN = com::MakeHresult(0x8004020E);
inline constexpr HRESULT VFW_E_ALREADY_COMMITTED = com::MakeHresult(0x8004020F);
inline constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = com::MakeHresult(0x80040210);
inline constexpr HRESULT VFW_E_CANNOT_RENDER = com::MakeHresult(0x80040218);
inline constexpr HRESULT VFW_E_SAMPLE_REJECTED = com::MakeHresult(0x8004022B);
inline constexpr HRESULT VFW_E_BUFFER_OVERFLOW = com::MakeHresult(0x8004022D);
inline constexpr HRESULT VFW_E_TIMEOUT = com::MakeHresult(0x8004022E);
inline constexpr HRESULT VFW_E_DUPLICATE_NAME = com::MakeHresult(0x8004023C);
inline constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = com::MakeHresult(0x80040249);
inline constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = com::MakeHresult(0x80040251);
inline constexpr HRESULT VFW_E_NOT_IN_GRAPH = com::MakeHresult(0x8004025F);
inline constexpr HRESULT VFW_S_STATE_INTERMEDIATE = com::MakeHresult(0x00040237);
inline constexpr HRESULT VFW_S_NO_STOP_TIME = com::MakeHresult(0x00040270);

// Event codes that filters send to their graph's event sink.
inline constexpr std::int32_t EC_COMPLETE = 0x01;
inline constexpr std::int32_t EC_USERABORT = 0x02;
inline constexpr std::int32_t EC_ERRORABORT = 0x03;
inline constexpr std::int32_t EC_STREAM_ERROR_STOPPED = 0x06;
inline constexpr std::int32_t EC_STREAM_CONTROL_STOPPED = 0x1A;
inline constexpr std::int32_t EC_STREAM_CONTROL_STARTED = 0x1B;

}  // namespace vidane::dshow
