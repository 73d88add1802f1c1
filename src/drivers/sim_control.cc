/*
 * Turns the words of a command into a checked SimRequest, packs them into newline-ended request
 * bytes, and applies set changes to a SimDeviceSet. A client calls EncodeSimRequest, which parses
 * the words before it returns bytes; the receiving end runs DecodeSimRequest, ParseSimRequest and,
 * for changes, ApplySimChange, then answers with EncodeSimReply, which ReadSimReply turns into
 * text and an exit code. RunSimOffline takes the same parse and apply steps on a set loaded from
 * the store and saves the result. Nothing is kept here between calls.
 */
#include "drivers/sim_control.h"

#include <charconv>
#include <optional>

#include "drivers/sim_store.h"

namespace vidane::drivers {

namespace {

using Verb = SimRequest::Verb;

Error Usage(std::string message) { return Error{EINVAL, std::move(message)}; }

// Reads the whole text as one unsigned 32-bit number, so trailing characters, a sign or a value
// above 0xFFFFFFFF give nullopt. "0x1F" gives 31 and "010" gives 10, since a leading zero does not
// mean octal.
std::optional<std::uint32_t> ParseValue(std::string_view text) {
  int base = 10;
  // A bare "0x" has size 2 and stays decimal; from_chars then stops at the 'x', which the end
  // check refuses.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The name and options of add / remove / forget (and their audio forms): `words` begins at the
// name.
Status ReadNameAndOptions(std::span<const std::string> words, bool options_allowed,
                          SimRequest* request) {
  if (words.empty()) return Usage("a device name is needed");
  if (Status s = CheckDeviceName(words[0]); !s.ok()) return s;
  request->name = words[0];
  if (!options_allowed && words.size() > 1) {
    return Usage("unexpected \"" + words[1] + "\" after the device name");
  }
  request->options.assign(words.begin() + 1, words.end());
  return Status::Ok();
}

Result<SimRequest> ParseEvent(std::span<const std::string> words) {
  SimRequest request;
  request.verb = Verb::kEvent;
  if (words.empty()) return Usage("event: button, video-button, signal or power");
  const std::string& kind = words[0];
  std::size_t needed = 0;
  // The button's value (what property 2 reads) is 1, a press, unless given.
  request.values[0] = 1;
  if (kind == "button") {
    request.event = SimEvent::kButton;
    // A second word makes one value expected, so "button" and "button 0" pass, while "button 0 1"
    // has two against one and is refused below.
    needed = words.size() > 1 ? 1 : 0;
  } else if (kind == "video-button") {
    request.event = SimEvent::kVideoButton;
    needed = 1;
  } else if (kind == "signal") {
    request.event = SimEvent::kVideoSignal;
    needed = 1;
  } else if (kind == "power") {
    request.event = SimEvent::kPower;
    needed = 2;
  } else {
    return Usage("event \"" + kind + "\": button, video-button, signal or power");
  }
  // words holds at least the kind here, so the subtraction cannot wrap.
  if (words.size() - 1 != needed) {
    return Usage("event " + kind + " takes " + std::to_string(needed) +
                 (needed == 1 ? " value" : " values"));
  }
  for (std::size_t i = 0; i < needed; ++i) {
    auto value = ParseValue(words[i + 1]);
    if (!value) return Usage("event " + kind + ": \"" + words[i + 1] + "\" is not a value");
    request.values[i] = *value;
  }
  return request;
}

Status CheckOptions(const SimRequest& request) {
  // Tried on a scratch device, so that a bad option is reported before anything is sent.
  if (request.verb == Verb::kAdd) {
    SimCameraConfig scratch = DefaultCamera("x");
    for (const std::string& option : request.options) {
      if (Status s = ApplyCameraOption(&scratch, option); !s.ok()) return s;
    }
  } else if (request.verb == Verb::kAudioAdd) {
    SimAudioConfig scratch;
    for (const std::string& option : request.options) {
      if (Status s = ApplyAudioOption(&scratch, option); !s.ok()) return s;
    }
  }
  return Status::Ok();
}

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The device of that name in `devices` (cameras or audio devices), or null.
template <class Config>
Config* Find(std::vector<Config>& devices, std::string_view name) {
  for (Config& device : devices) {
    if (SameDeviceName(device.name, name)) return &device;
  }
  return nullptr;
}

Error NoDevice(std::string_view what, std::string_view name) {
  return Error{ENOENT, "no " + std::string(what) + " \"" + std::string(name) + "\""};
}

// Plugs in the device named as `fresh` is: the known one with its settings, else `fresh`; then
// applies `options`. The set is left alone when an option is refused.
template <class Config>
Status Plug(std::vector<Config>& devices, Config fresh, std::span<const std::string> options,
            Status (*apply)(Config*, std::string_view)) {
  // Points into the vector, so it stays valid only while nothing is added; the push_back below
  // runs only when it is null.
  Config* known = Find(devices, fresh.name);
  // A known device keeps its stored spelling and the settings the options leave out: with "Cam"
  // stored, "add cam scene=still" changes the scene of "Cam" and adds no second entry.
  Config updated = known ? *known : std::move(fresh);
  // Set before the options, so that a present=no among them has the last word.
  updated.present = true;
  for (const std::string& option : options) {
    if (Status s = apply(&updated, option); !s.ok()) return s;
  }
  if (known) {
    *known = std::move(updated);
  } else {
    devices.push_back(std::move(updated));
  }
  return Status::Ok();
}

// Clears only the present flag, so the entry keeps its place and settings for a later Plug.
// Unplugging an absent device succeeds again; only an unknown name gives ENOENT.
template <class Config>
Status Unplug(std::vector<Config>& devices, std::string_view name, std::string_view what) {
  Config* known = Find(devices, name);
  if (!known) return NoDevice(what, name);
  known->present = false;
  return Status::Ok();
}

template <class Config>
Status Forget(std::vector<Config>& devices, std::string_view name, std::string_view what) {
  // erase_if finding nothing would pass without a sign, so an unknown name is turned into ENOENT
  // first.
  if (!Find(devices, name)) return NoDevice(what, name);
  std::erase_if(devices, [&](const Config& d) { return SameDeviceName(d.name, name); });
  return Status::Ok();
}

}  // namespace

// HandleSimulatorControl and RunSimOffline ask this before they call ApplySimChange, so a new verb
// that edits the set needs a case both here and there; under the default it counts as changing
// nothing.
bool SimRequest::ChangesSet() const {
  switch (verb) {
    case Verb::kAdd:
    case Verb::kRemove:
    case Verb::kForget:
    case Verb::kAudioAdd:
    case Verb::kAudioRemove:
    case Verb::kAudioForget:
      return true;
    default:
      return false;
  }
}

// Picks the verb from the first word and fills the fields that verb uses; the others keep their
// defaults. Errors about the name keep their code and get the command put in front, as in "remove:
// a device name is needed".
Result<SimRequest> ParseSimRequest(std::span<const std::string> words) {
  if (words.empty())
    return Usage("a command is needed: list, add, remove, forget, audio, event, power");
  const std::string& command = words[0];
  std::span<const std::string> rest = words.subspan(1);
  SimRequest request;
  if (command == "list" || command == "reload") {
    if (!rest.empty()) return Usage(command + " takes no arguments");
    request.verb = command == "list" ? Verb::kList : Verb::kReload;
  } else if (command == "stream") {
    request.verb = Verb::kStream;
    if (Status s = ReadNameAndOptions(rest, false, &request); !s.ok()) {
      return Error{s.error().code, command + ": " + s.error().message};
    }
  } else if (command == "dialog") {
    request.verb = Verb::kDialog;
    if (rest.empty()) return Usage("dialog: a device name is needed");
    if (Status s = CheckDeviceName(rest[0]); !s.ok()) {
      return Error{s.error().code, command + ": " + s.error().message};
    }
    request.name = rest[0];
    const std::span<const std::string> action = rest.subspan(1);
    if (action.empty()) {
      request.dialog = SimRequest::DialogAction::kShow;
    } else if (action[0] == "close" && action.size() == 1) {
      request.dialog = SimRequest::DialogAction::kClose;
    } else if (action[0] == "set" && action.size() == 3) {
      request.dialog = SimRequest::DialogAction::kSet;
      // The id lands in values[0] and the value in values[1], the order in which
      // HandleSimulatorControl hands them to SetProperty.
      for (std::size_t i = 0; i < 2; ++i) {
        auto value = ParseValue(action[i + 1]);
        if (!value) return Usage("dialog set: \"" + action[i + 1] + "\" is not a value");
        request.values[i] = *value;
      }
    } else {
      return Usage("dialog NAME [close | set ID VALUE]");
    }
  } else if (command == "add" || command == "remove" || command == "forget") {
    request.verb = command == "add"      ? Verb::kAdd
                   : command == "remove" ? Verb::kRemove
                                         : Verb::kForget;
    if (Status s = ReadNameAndOptions(rest, request.verb == Verb::kAdd, &request); !s.ok()) {
      return Error{s.error().code, command + ": " + s.error().message};
    }
  } else if (command == "audio") {
    if (rest.empty()) return Usage("audio: add, remove or forget");
    const std::string& what = rest[0];
    if (what == "add") {
      request.verb = Verb::kAudioAdd;
    } else if (what == "remove") {
      request.verb = Verb::kAudioRemove;
    } else if (what == "forget") {
      request.verb = Verb::kAudioForget;
    } else {
      return Usage("audio \"" + what + "\": add, remove or forget");
    }
    if (Status s = ReadNameAndOptions(rest.subspan(1), request.verb == Verb::kAudioAdd, &request);
        !s.ok()) {
      return Error{s.error().code, "audio " + what + ": " + s.error().message};
    }
  } else if (command == "event") {
    return ParseEvent(rest);
  } else if (command == "power") {
    if (rest.size() != 1 || (rest[0] != "suspend" && rest[0] != "resume")) {
      return Usage("power: suspend or resume");
    }
    request.verb = Verb::kPower;
    request.suspend = rest[0] == "suspend";
  } else {
    return Usage("unknown command \"" + command +
                 "\": list, add, remove, forget, audio, event, power, reload, stream, dialog");
  }
  if (Status s = CheckOptions(request); !s.ok()) return s.error();
  return request;
}

// Each word costs its length plus one byte for the newline, so "remove", "Cam" becomes 11 bytes,
// and the size limit counts those newlines too. Parsing comes last and its result is dropped: it
// only makes a malformed command fail here instead of at the server.
Result<std::vector<std::uint8_t>> EncodeSimRequest(std::span<const std::string> words) {
  if (words.size() > kMaxSimRequestWords) return Usage("too many words");
  std::vector<std::uint8_t> bytes;
  for (const std::string& word : words) {
    // A newline inside a word would be read as two words on the other side, and DecodeSimRequest
    // refuses empty words and NULs.
    if (word.empty() || word.find('\n') != std::string::npos ||
        word.find('\0') != std::string::npos) {
      return Usage("words may not be empty or hold a newline or a NUL");
    }
    bytes.insert(bytes.end(), word.begin(), word.end());
    bytes.push_back('\n');
  }
  if (bytes.size() > kMaxSimRequestBytes) return Usage("request too long");
  auto request = ParseSimRequest(words);
  if (!request.ok()) return request.error();
  return bytes;
}

// Splits at the newlines and checks only the framing; the caller passes the words to
// ParseSimRequest for their meaning. The limits match those of EncodeSimRequest, so what that
// function returns is accepted here.
Result<std::vector<std::string>> DecodeSimRequest(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Usage("empty request");
  if (bytes.size() > kMaxSimRequestBytes) return Usage("request too long");
  // With this settled, the loop cannot end with a half-read word that would be lost.
  if (bytes.back() != '\n') return Usage("request does not end with a newline");
  std::vector<std::string> words;
  std::string word;
  for (std::uint8_t b : bytes) {
    if (b == '\n') {
      if (word.empty()) return Usage("empty word in request");
      words.push_back(std::move(word));
      word.clear();
      if (words.size() > kMaxSimRequestWords) return Usage("too many words");
    } else if (b == '\0') {
      return Usage("NUL in request");
    } else {
      word.push_back(static_cast<char>(b));
    }
  }
  return words;
}

// Plug, Unplug and Forget leave the set as it was when they return an error, so the caller has
// nothing to undo.
Status ApplySimChange(const SimRequest& request, SimDeviceSet* set) {
  switch (request.verb) {
    case Verb::kAdd:
      return Plug(set->cameras, DefaultCamera(request.name), request.options, ApplyCameraOption);
    case Verb::kRemove:
      return Unplug(set->cameras, request.name, "camera");
    case Verb::kForget:
      return Forget(set->cameras, request.name, "camera");
    case Verb::kAudioAdd:
      // The input kind is only the start for a new device: a kind= option replaces it, and a known
      // device keeps its own.
      return Plug(set->audio, SimAudioConfig{request.name, SimAudioKind::kInput, true},
                  request.options, ApplyAudioOption);
    case Verb::kAudioRemove:
      return Unplug(set->audio, request.name, "audio device");
    case Verb::kAudioForget:
      return Forget(set->audio, request.name, "audio device");
    default:
      return Error{EINVAL, "not a change of the device set"};
  }
}

std::vector<std::uint8_t> EncodeSimReply(const Status& status, std::string_view body) {
  return status.ok() ? Bytes("ok\n" + std::string(body))
                     : Bytes("error\n" + status.error().message + "\n");
}

SimOutcome ReadSimReply(std::span<const std::uint8_t> reply) {
  const std::string text(reply.begin(), reply.end());
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the rest of the text.
  if (text.rfind("ok\n", 0) == 0) {
    std::string body = text.substr(3);
    // A reply without a body still prints "ok"; otherwise the marker line is cut off, so list
    // shows the device lines alone.
    return {body.empty() ? "ok\n" : body, 0};
  }
  if (text.rfind("error\n", 0) == 0) {
    std::string message = text.substr(6);
    if (message.empty() || message.back() != '\n') message += '\n';
    return {"error: " + message, 1};
  }
  return {"error: the server's reply is not understood\n", 1};
}

SimOutcome RunSimOffline(platform::RegistryStore& store, std::span<const std::string> words) {
  auto fail = [](const Error& e) { return SimOutcome{"error: " + e.message + "\n", 1}; };
  auto parsed = ParseSimRequest(words);
  if (!parsed.ok()) return fail(parsed.error());
  const SimRequest& r = parsed.value();
  auto set = LoadDeviceSet(store);
  if (r.verb == Verb::kList) {
    // An unreadable set is an error for list, while a change below goes on from the default set.
    if (!set.ok()) return fail(set.error());
    return {FormatDeviceList(set.value()), 0};
  }
  if (!r.ChangesSet()) return fail(Error{ENOTCONN, "this command needs the running server"});
  // A stored set that cannot be read is replaced, starting from the default one.
  SimDeviceSet edited = set.ok() ? std::move(set.value()) : DefaultDeviceSet();
  if (Status s = ApplySimChange(r, &edited); !s.ok()) return fail(s.error());
  // Saved only after the change went through, so a refused option leaves the stored set as it was.
  if (Status s = SaveDeviceSet(store, edited); !s.ok()) return fail(s.error());
  return {"ok\n", 0};
}

}  // namespace vidane::drivers
