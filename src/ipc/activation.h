// Activation of IVidaneCtrl objects in the local server, for CoCreateInstance with
// kClsctxLocalServer: connect to the running server and ask it for an object; when no server
// serves the class, start the executable registered for it (one client at a time starts it: the
// others wait on a lock file in the runtime directory and then find it running) and wait until it
// serves, up to the start time-out.
//
// Results: S_OK with the proxy; REGDB_E_CLASSNOTREG when the class has no registered server;
// CO_E_SERVER_EXEC_FAILURE when the server could not be started or did not serve in time;
// E_NOINTERFACE for an interface other than IUnknown and IVidaneCtrl; otherwise what the server
// answered. A failure also leaves a message saying what went wrong and where.
//
// Threads: any thread may activate; the lookup is installed once, before clients activate.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "com/guid.h"
#include "com/hresult.h"
#include "platform/result.h"

namespace vidane::ipc {

// Finds the LocalServer32 value of a class (the default value of
// HKEY_CLASSES_ROOT\CLSID\{clsid}\LocalServer32): the value, or an Error with code ENOENT when
// the class has none.
using LocalServerLookup = std::function<Result<std::string>(const com::CLSID& clsid)>;

// Reads it from the user's registry store (platform/registry_store.h).
Result<std::string> RegistryLocalServerLookup(const com::CLSID& clsid);

// Process-wide: the lookup that activations use; nullptr (the default) means
// RegistryLocalServerLookup.
void SetLocalServerLookup(LocalServerLookup lookup);

struct ActivationOptions {
  // Empty: RuntimeDirectory().
  std::string runtime_dir;
  // How long a started server has to serve the class.
  std::chrono::milliseconds start_timeout{10000};
  // False: use a running server only; without one the result is CO_E_SERVER_EXEC_FAILURE.
  bool spawn = true;
};

// Creates an object of `clsid` in the local server and returns its `iid` interface in *out; on
// failure `*message` (when given) says why.
com::HRESULT ActivateLocalServer(const com::CLSID& clsid, const com::IID& iid, void** out,
                                 const ActivationOptions& options, std::string* message);

// The activator for com::SetLocalServerActivator: default options; a failure's message is kept
// for LastActivationError on the calling thread.
com::HRESULT LocalServerActivator(const com::CLSID& clsid, const com::IID& iid, void** out);
// Installs LocalServerActivator as the component layer's local-server activator.
void InstallLocalServerActivator();
// The message of the calling thread's last failed LocalServerActivator call ("" after success).
std::string LastActivationError();

}  // namespace vidane::ipc
