/*
 * Turns a class id into a connected IVidaneCtrl proxy by trying the socket first and launching a
 * process only when nobody answers. ActivateLocalServer checks the arguments and runs Activate,
 * which calls TryServer up to three ways: before any launch, again under the start lock, and then
 * in a polling loop after the launch. Each attempt yields an Outcome whose no_server flag decides
 * whether to go on or return at once. The process shares one replaceable lookup function behind a
 * lock, and each thread keeps its own last error text.
 */
#include "ipc/activation.h"

#include <thread>
#include <utility>

#include "com/class_table.h"
#include "com/com_ptr.h"
#include "ipc/client_connection.h"
#include "ipc/file_lock.h"
#include "ipc/server_launch.h"
#include "ipc/socket_dir.h"
#include "ipc/vidane_ctrl.h"
#include "ipc/vidane_ctrl_proxy.h"
#include "platform/lock.h"
#include "platform/registry_key_path.h"
#include "platform/registry_store.h"

namespace vidane::ipc {

namespace {

struct Lookup {
  platform::Lock lock;
  LocalServerLookup fn GUARDED_BY(lock);
};

// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// so no start-up order matters.
Lookup& TheLookup() {
  static Lookup l;
  return l;
}

thread_local std::string t_last_error;

// The object is set only together with a success status. A failure carries a message, and
// no_server says whether the caller may still start a server and try again.
struct Outcome {
  com::HRESULT status = com::S_OK;
  std::string message;
  bool no_server = false;  // nobody serves the class here now: starting a server may help
  com::ComPtr<IVidaneCtrl> object;
};

// Leaves no_server false, so a failure is final unless the caller sets the flag afterwards.
Outcome Fail(com::HRESULT status, std::string message) {
  return Outcome{status, std::move(message), false, nullptr};
}

// Asks the server at `socket_path`, if there is one, for an object of `clsid`.
Outcome TryServer(const std::string& socket_path, const com::CLSID& clsid) {
  auto connection = ClientConnection::Connect(socket_path);
  if (!connection) {
    int code = connection.error().code;
    Outcome o = Fail(com::CO_E_SERVER_EXEC_FAILURE, connection.error().message);
    // ENOENT means there is no socket file, and ECONNREFUSED that the file exists but nobody
    // listens on it. Other errors are final, such as the EPERM that Connect gives for a server of
    // another user, since launching would not cure them.
    o.no_server = code == ENOENT || code == ECONNREFUSED;
    return o;
  }
  ClientConnection& c = *connection.value();
  std::uint32_t id = c.NewRequestId();
  auto payload =
      c.Exchange(id, EncodeActivate(id, {clsid, IVidaneCtrl::kIid}), FrameType::kActivateReply);
  if (!payload) {
    // A server that refused the connection runs; one that went away between accepting and
    // answering was shutting down.
    Outcome o = Fail(com::CO_E_SERVER_EXEC_FAILURE, payload.error().message);
    o.no_server = payload.error().code != ECONNABORTED;
    return o;
  }
  // Exchange has already rejected replies that do not decode, so the empty fallback is only there
  // to unwrap the optional.
  ActivateReply reply = DecodeActivateReply(payload->bytes()).value_or(ActivateReply{});
  if (com::Failed(reply.status)) {
    Outcome o = Fail(reply.status, "the server at " + socket_path + " refused to create " +
                                       com::FormatGuid(clsid));
    // A suspended class object: that server is shutting down and a new one must be started.
    o.no_server = reply.status == com::CO_E_SERVER_EXEC_FAILURE;
    return o;
  }
  Outcome o;
  // Adopt takes over the reference that MakeObject made. The connection moves into the proxy, so
  // every successful activation has its own, while the failure returns above destroy it, which
  // shuts the socket and joins its background thread.
  o.object = com::ComPtr<IVidaneCtrl>::Adopt(
      com::MakeObject<VidaneCtrlProxy>(std::move(connection.value()), reply.object_id));
  return o;
}

Result<std::string> FindServerCommand(const com::CLSID& clsid) {
  LocalServerLookup fn;
  {
    // The function is copied under the lock and called without it, so a slow lookup blocks nobody
    // and may itself call SetLocalServerLookup.
    platform::LockHolder hold(TheLookup().lock);
    fn = TheLookup().fn;
  }
  return fn ? fn(clsid) : RegistryLocalServerLookup(clsid);
}

Outcome Activate(const com::CLSID& clsid, const ActivationOptions& options) {
  auto dir = options.runtime_dir.empty() ? RuntimeDirectory()
                                         : PrepareRuntimeDirectory(options.runtime_dir);
  if (!dir) return Fail(com::CO_E_SERVER_EXEC_FAILURE, dir.error().message);
  const std::string socket_path = SocketPath(dir.value());

  Outcome o = TryServer(socket_path, clsid);
  // Covers success as well as final failures, since no_server is false in both.
  if (!o.no_server) return o;
  if (!options.spawn) {
    o.message = "no server is running at " + socket_path + " (" + o.message + ")";
    return o;
  }

  const std::string name = com::FormatGuid(clsid);
  auto command = FindServerCommand(clsid);
  if (!command) {
    // ENOENT is how a lookup reports an unregistered class; any other code means that reading the
    // registration failed, which gets a different status.
    if (command.error().code == ENOENT) {
      return Fail(com::REGDB_E_CLASSNOTREG,
                  "class " + name + " has no local server: " + command.error().message);
    }
    return Fail(com::CO_E_SERVER_EXEC_FAILURE,
                "reading the local server of " + name + ": " + command.error().message);
  }
  auto path = ParseLocalServerCommand(command.value());
  if (!path) return Fail(com::CO_E_SERVER_EXEC_FAILURE, path.error().message);

  // Set before waiting for the lock, so both waits share one budget: with 10000 ms, a client that
  // spends 4000 ms on the lock leaves its server about 6000 ms.
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  // Stays in scope until Activate returns, so the next client gets the lock only once this server
  // serves or has failed.
  auto lock = FileLock::Acquire(dir.value() + "/" + kStartLockName, deadline);
  if (!lock) return Fail(com::CO_E_SERVER_EXEC_FAILURE, lock.error().message);
  // Another client may have started it while this one waited for the lock.
  o = TryServer(socket_path, clsid);
  if (!o.no_server) return o;

  auto pid = StartServerProcess(path.value());
  if (!pid) return Fail(com::CO_E_SERVER_EXEC_FAILURE, pid.error().message);
  // The sleeps double up to a cap: 1, 2, 4, 8, 16, then 20 ms each. A fast server is found within
  // a few milliseconds without a slow one being polled constantly.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
    o = TryServer(socket_path, clsid);
    if (!o.no_server) {
      // The server is a child of this process and outlives this call, so its exit status must
      // still be collected later or it would remain a zombie.
      ReapWhenExited(pid.value());
      return o;
    }
    // Checked after the connection attempt, so a child that exits does not hide a server that
    // already answers, and an early exit is reported without waiting for the deadline.
    if (auto status = ReapIfExited(pid.value())) {
      // Negative values are sorted out first because the W macros are meaningful only for a real
      // wait status.
      std::string how =
          *status < 0            ? "ended"
          : WIFEXITED(*status)   ? "exited with status " + std::to_string(WEXITSTATUS(*status))
          : WIFSIGNALED(*status) ? "was killed by signal " + std::to_string(WTERMSIG(*status))
                                 : "ended";
      return Fail(com::CO_E_SERVER_EXEC_FAILURE,
                  "local server " + path.value() + " " + how + " before serving " + name);
    }
    // Tested last, so at least one attempt follows the launch even if the lock used up the time.
    // The child is not killed here and may still come up for a later activation.
    if (std::chrono::steady_clock::now() >= deadline) {
      ReapWhenExited(pid.value());
      return Fail(com::CO_E_SERVER_EXEC_FAILURE,
                  "local server " + path.value() + " did not serve " + name + " within " +
                      std::to_string(options.start_timeout.count()) + " ms");
    }
  }
}

}  // namespace

Result<std::string> RegistryLocalServerLookup(const com::CLSID& clsid) {
  // Long enough for any path the system allows, with its quotes.
  constexpr std::size_t kMaxCommand = 4096 + 3;
  auto store = platform::RegistryStore::OpenDefault();
  if (!store) return store.error();
  const std::string path = "CLSID\\" + com::FormatGuid(clsid) + "\\LocalServer32";
  auto key = store.value()->OpenKey(platform::RegistryRoot::kClassesRoot, path);
  if (!key) {
    // A missing key, like a missing value below, becomes ENOENT, which Activate turns into
    // REGDB_E_CLASSNOTREG; other store errors pass through unchanged.
    if (key.error().code == platform::kRegistryKeyNotFound) {
      return Error{ENOENT, "HKEY_CLASSES_ROOT\\" + path + " does not exist"};
    }
    return key.error();
  }
  auto value = store.value()->GetString(key.value(), "", kMaxCommand);
  if (!value) {
    if (value.error().code == platform::kRegistryValueNotFound) {
      return Error{ENOENT, "HKEY_CLASSES_ROOT\\" + path + " has no default value"};
    }
    return value.error();
  }
  return value;
}

void SetLocalServerLookup(LocalServerLookup lookup) {
  // An activation that has already copied the previous function finishes with it; later ones see
  // the new one.
  platform::LockHolder hold(TheLookup().lock);
  TheLookup().fn = std::move(lookup);
}

com::HRESULT ActivateLocalServer(const com::CLSID& clsid, const com::IID& iid, void** out,
                                 const ActivationOptions& options, std::string* message) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  if (message) message->clear();
  // Checked before Activate, so asking for an unsupported interface never launches a server.
  if (iid != com::IUnknown::kIid && iid != IVidaneCtrl::kIid) {
    if (message) *message = "the transport carries IVidaneCtrl only";
    return com::E_NOINTERFACE;
  }
  Outcome o = Activate(clsid, options);
  if (com::Failed(o.status)) {
    if (message) *message = std::move(o.message);
    return o.status;
  }
  // QueryInterface gives the caller a reference of its own; the one in the outcome is dropped on
  // return.
  return o.object->QueryInterface(iid, out);
}

com::HRESULT LocalServerActivator(const com::CLSID& clsid, const com::IID& iid, void** out) {
  return ActivateLocalServer(clsid, iid, out, ActivationOptions{}, &t_last_error);
}

void InstallLocalServerActivator() { com::SetLocalServerActivator(&LocalServerActivator); }

std::string LastActivationError() { return t_last_error; }

}  // namespace vidane::ipc
