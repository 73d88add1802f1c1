// Object creation by class id. In-process classes are entered in a process-wide table of class
// objects; classes served by another process are reached through the local-server activator that
// the client side of the transport installs. Any thread may call.
#pragma once

#include <cstdint>

#include "com/class_factory.h"
#include "com/guid.h"
#include "com/hresult.h"
#include "com/unknown.h"

namespace vidane::com {

// Where an object may be created (the `context` of CoCreateInstance).
using ClassContext = std::uint32_t;
inline constexpr ClassContext kClsctxInprocServer = 0x1;
inline constexpr ClassContext kClsctxInprocHandler = 0x2;
inline constexpr ClassContext kClsctxLocalServer = 0x4;
inline constexpr ClassContext kClsctxInproc = kClsctxInprocServer | kClsctxInprocHandler;
inline constexpr ClassContext kClsctxServer = kClsctxInprocServer | kClsctxLocalServer;
inline constexpr ClassContext kClsctxAll = kClsctxInproc | kClsctxLocalServer;

// Enters the class object of an in-process class. E_INVALIDARG when `clsid` is already entered,
// E_POINTER for a null factory.
HRESULT RegisterInprocClass(const CLSID& clsid, IClassFactory* factory);
// Removes it again; REGDB_E_CLASSNOTREG when it is not entered.
HRESULT UnregisterInprocClass(const CLSID& clsid);

// Creates an object of a class served by another process and returns its `iid` interface.
using LocalServerActivator = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);
// Installs the activator used for kClsctxLocalServer (nullptr removes it).
void SetLocalServerActivator(LocalServerActivator activator);

// Creates one object of `clsid` and returns its `iid` interface in *out. In-process classes are
// tried first when `context` allows them, then the local-server activator. Aggregation is only
// possible in-process (CLASS_E_NOAGGREGATION otherwise). REGDB_E_CLASSNOTREG when no allowed
// context knows the class.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, ClassContext context, const IID& iid,
                         void** out);

}  // namespace vidane::com
