#include "vidanectl/sim_command.h"

#include <cstdio>

namespace vidane::vidanectl {

namespace {

drivers::SimOutcome Fail(const std::string& message) { return {"error: " + message + "\n", 1}; }

// Commands that act on the running simulator rather than on the stored set.
bool NeedsServer(drivers::SimRequest::Verb verb) {
  using Verb = drivers::SimRequest::Verb;
  return verb == Verb::kEvent || verb == Verb::kPower || verb == Verb::kReload ||
         verb == Verb::kStream || verb == Verb::kDialog;
}

}  // namespace

SimChannel DefaultSimChannel() {
  SimChannel channel;
  channel.send = [](std::span<const std::uint8_t> request) {
    return ipc::SendControlRequest(request);
  };
  channel.open_store = [] { return platform::RegistryStore::OpenDefault(); };
  return channel;
}

drivers::SimOutcome RunSimCommand(std::span<const std::string> words, const SimChannel& channel) {
  // Checked here first, so that a mistake is reported the same way with or without a server.
  auto request = drivers::EncodeSimRequest(words);
  if (!request.ok()) return Fail(request.error().message);
  auto reply = channel.send(request.value());
  if (reply.ok()) {
    if (reply->status == com::E_NOTIMPL) {
      return Fail("the running server has no simulated cameras");
    }
    if (com::Failed(reply->status)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(reply->status));
      return Fail(std::string("the server refused the request (") + code + ")");
    }
    return drivers::ReadSimReply(reply->bytes);
  }
  if (!ipc::NoServerRunning(reply.error())) {
    return Fail("no answer from the server: " + reply.error().message);
  }
  // No server: the stored set is all there is.
  auto parsed = drivers::ParseSimRequest(words);
  if (!parsed.ok()) return Fail(parsed.error().message);
  if (NeedsServer(parsed->verb)) {
    return Fail("the server is not running; \"sim " + words[0] + "\" needs it");
  }
  auto store = channel.open_store();
  if (!store.ok()) return Fail(store.error().message);
  return drivers::RunSimOffline(*store.value(), words);
}

}  // namespace vidane::vidanectl
