// The class objects a local server offers to other processes. A server registers its class
// objects (usually suspended), resumes them all at once when it is ready, suspends them when it
// decides to shut down and revokes them at the end. The transport asks this table, per
// activation, for a class object that may serve it. Process-wide; any thread may call.
#pragma once

#include <cstdint>
#include <functional>

#include "com/class_factory.h"
#include "com/com_ptr.h"
#include "com/guid.h"
#include "com/hresult.h"

namespace vidane::com {

using RegisterFlags = std::uint32_t;
// Serves one activation, then is no longer offered.
inline constexpr RegisterFlags kRegclsSingleUse = 0x0;
// Serves any number of activations.
inline constexpr RegisterFlags kRegclsMultipleUse = 0x1;
// Registered but not offered until ResumeClassObjects.
inline constexpr RegisterFlags kRegclsSuspended = 0x4;

using ClassObjectCookie = std::uint32_t;

// Registers `factory` as the class object of `clsid`; *cookie identifies the registration for
// RevokeClassObject. E_INVALIDARG for unknown flags or when `clsid` already has a class object.
HRESULT RegisterClassObject(const CLSID& clsid, IClassFactory* factory, RegisterFlags flags,
                            ClassObjectCookie* cookie);
// Offers every registered class object.
HRESULT ResumeClassObjects();
// Stops offering every registered class object; activations are refused until resumed.
HRESULT SuspendClassObjects();
// Removes a registration and drops the table's reference. E_INVALIDARG for an unknown cookie.
HRESULT RevokeClassObject(ClassObjectCookie cookie);

enum class ClassObjectState { kNotRegistered, kSuspended, kServing };
ClassObjectState GetClassObjectState(const CLSID& clsid);

// For the transport: the class object of `clsid` when it may serve an activation now, else null
// (with the reason in *state when given). A single-use class object is handed out only once.
ComPtr<IClassFactory> TakeServingClassObject(const CLSID& clsid, ClassObjectState* state = nullptr);

// Observers are told (on the thread that changed it) that the table changed: registration,
// resume, suspend, revocation or a single use taken. An observer must not call the functions of
// this header that change the table.
using ClassObjectObserverId = std::uint32_t;
ClassObjectObserverId AddClassObjectObserver(std::function<void()> observer);
// After it returns the observer is not running and will not run again. Not from an observer.
void RemoveClassObjectObserver(ClassObjectObserverId id);

}  // namespace vidane::com
