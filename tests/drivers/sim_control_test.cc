/*
 * Takes the simulator's text commands from a list of words to their effect, with no server
 * running. Words are parsed into a request, or encoded to bytes and decoded again; a request is
 * applied to a device set in memory; reply bytes become printed text and an exit code. One test
 * runs whole commands against a registry store in a temporary directory. The tests that change a
 * set do so step by step on one object, so their later expectations depend on the order of the
 * earlier commands.
 */
#include "drivers/sim_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/sim_store.h"
#include "platform/temp_dir.h"

namespace vidane::drivers {
namespace {

using Words = std::vector<std::string>;
using Verb = SimRequest::Verb;

// A literal passed here ends at its first NUL, since that is how it converts to a string_view.
// Input with a NUL inside needs a string_view built with an explicit length.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(SimControlTest, ParsesEveryCommand) {
  auto add = ParseSimRequest(Words{"add", "Cam 2", "pid=0x0C0E", "pins=capture,still"});
  ASSERT_TRUE(add.ok()) << add.error().message;
  EXPECT_EQ(add->verb, Verb::kAdd);
  EXPECT_EQ(add->name, "Cam 2");
  EXPECT_EQ(add->options, (Words{"pid=0x0C0E", "pins=capture,still"}));

  // Numbers may be decimal or hexadecimal in the same command: 0x10 is read as 16.
  auto power = ParseSimRequest(Words{"event", "power", "3", "0x10"});
  ASSERT_TRUE(power.ok()) << power.error().message;
  EXPECT_EQ(power->event, SimEvent::kPower);
  EXPECT_EQ(power->values[0], 3u);
  EXPECT_EQ(power->values[1], 16u);

  // 0x75 is 7 * 16 + 5 = 117.
  auto set = ParseSimRequest(Words{"dialog", "Cam", "set", "23", "0x75"});
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(set->dialog, SimRequest::DialogAction::kSet);
  EXPECT_EQ(set->values[0], 23u);
  EXPECT_EQ(set->values[1], 117u);

  struct Case {
    Words words;
    Verb verb;
  };
  // Only the verb is compared, so forms that share one look alike here: a bare dialog command and
  // its close form both give kDialog, and an event passes with or without a number.
  for (const Case& c :
       std::vector<Case>{{{"list"}, Verb::kList},
                         {{"reload"}, Verb::kReload},
                         {{"remove", "Cam"}, Verb::kRemove},
                         {{"forget", "Cam"}, Verb::kForget},
                         {{"audio", "add", "Mic", "kind=renderer"}, Verb::kAudioAdd},
                         {{"audio", "remove", "Mic"}, Verb::kAudioRemove},
                         {{"audio", "forget", "Mic"}, Verb::kAudioForget},
                         {{"event", "button"}, Verb::kEvent},
                         {{"event", "signal", "7"}, Verb::kEvent},
                         {{"power", "resume"}, Verb::kPower},
                         {{"dialog", "Cam"}, Verb::kDialog},
                         {{"dialog", "Cam", "close"}, Verb::kDialog}}) {
    auto r = ParseSimRequest(c.words);
    ASSERT_TRUE(r.ok()) << c.words[0] << ": " << r.error().message;
    EXPECT_EQ(r->verb, c.verb) << c.words[0];
  }
}

TEST(SimControlTest, RefusesMalformedCommandsWithAReason) {
  // Option values are checked while parsing, before any set is touched. 0x1FFFF needs 17 bits and
  // is no valid product id; 4294967296 is 2^32, one more than a 32-bit value holds. Surplus words
  // are refused just as missing ones are.
  for (const Words& words : std::vector<Words>{
           {},
           {"launch"},
           {"list", "all"},
           {"add"},
           {"add", "a\\b"},
           {"add", "Cam", "pid=0x1FFFF"},
           {"add", "Cam", "formats=10x10:H264"},
           {"remove", "Cam", "now"},
           {"audio"},
           {"audio", "add", "Mic", "kind=speaker"},
           {"audio", "mute", "Mic"},
           {"event"},
           {"event", "button", "1", "2"},
           {"stream"},
           {"stream", "Cam", "now"},
           {"dialog"},
           {"dialog", "Cam", "open"},
           {"dialog", "Cam", "close", "now"},
           {"dialog", "Cam", "set", "23"},
           {"dialog", "Cam", "set", "23", "x"},
           {"event", "video-button"},
           {"event", "signal", "x"},
           {"event", "power", "1"},
           {"event", "power", "1", "4294967296"},
           {"event", "shake"},
           {"power"},
           {"power", "off"},
       }) {
    auto r = ParseSimRequest(words);
    // The first row is an empty list, so reading words[0] for the failure text needs the guard.
    EXPECT_FALSE(r.ok()) << (words.empty() ? "(none)" : words[0]);
    // EXPECT_FALSE carries on after a failure, and a successful result has no error to read.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(SimControlTest, RequestBytesRoundTripAndBadBytesAreRefused) {
  const Words words{"add", "My Cam", "scene=still"};
  auto bytes = EncodeSimRequest(words);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  // A newline ends each word, the last one included, so spaces inside a word need no quoting.
  EXPECT_EQ(bytes.value(), Bytes("add\nMy Cam\nscene=still\n"));
  auto decoded = DecodeSimRequest(bytes.value());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), words);

  // The newline would split this name into two words on decoding.
  EXPECT_FALSE(EncodeSimRequest(Words{"add", "two\nlines"}).ok());
  EXPECT_FALSE(EncodeSimRequest(Words{"add", ""}).ok());
  // The bytes would be well formed, but the encoder also refuses a command the parser does not
  // know.
  EXPECT_FALSE(EncodeSimRequest(Words{"launch"}).ok());
  // In turn: no words at all, a last word without its newline, an empty word, and a NUL inside a
  // word. The length 8 counts that NUL, which would otherwise cut the text short.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("list"), std::string_view("add\n\nCam\n"),
        std::string_view("add\nC\0m\n", 8)}) {
    EXPECT_FALSE(DecodeSimRequest(Bytes(bad)).ok());
  }
  EXPECT_FALSE(DecodeSimRequest(std::vector<std::uint8_t>(kMaxSimRequestBytes + 1, 'a')).ok());
  std::string many;
  // With <= the loop adds kMaxSimRequestWords + 1 words, one over the limit.
  for (std::size_t i = 0; i <= kMaxSimRequestWords; ++i) many += "w\n";
  EXPECT_FALSE(DecodeSimRequest(Bytes(many)).ok());
}

TEST(SimControlTest, ChangesToTheSet) {
  SimDeviceSet set = DefaultDeviceSet();
  // Parses and applies to the one captured set, so the effects add up from call to call. A parse
  // failure comes back as the returned status, and value() is not touched.
  auto run = [&](Words words) {
    auto r = ParseSimRequest(words);
    EXPECT_TRUE(r.ok()) << words[0];
    return r.ok() ? ApplySimChange(r.value(), &set) : Status(r.error());
  };
  ASSERT_TRUE(run({"add", "Second", "pid=0x0C0E"}).ok());
  ASSERT_EQ(set.cameras.size(), 2u);
  EXPECT_EQ(set.cameras[1].product_id, 0x0C0E);
  EXPECT_EQ(set.cameras[1].formats, DefaultFormats());

  // Removing unplugs; adding again plugs in the same camera with its settings, plus new ones.
  ASSERT_TRUE(run({"remove", "second"}).ok());
  EXPECT_FALSE(set.cameras[1].present);
  ASSERT_TRUE(run({"add", "SECOND", "scene=still"}).ok());
  // Names match without regard to case, so "SECOND" finds the unplugged entry instead of adding a
  // third. The entry keeps its product id and its first spelling, and only the scene changes.
  ASSERT_EQ(set.cameras.size(), 2u);
  EXPECT_TRUE(set.cameras[1].present);
  EXPECT_EQ(set.cameras[1].product_id, 0x0C0E);
  EXPECT_EQ(set.cameras[1].scene, SimScene::kStill);
  EXPECT_EQ(set.cameras[1].name, "Second");

  // Forgetting deletes the entry, where removing only clears its present flag. That is why both
  // commands fail afterwards: the name is no longer known.
  ASSERT_TRUE(run({"forget", "Second"}).ok());
  EXPECT_EQ(set.cameras.size(), 1u);
  EXPECT_FALSE(run({"remove", "Second"}).ok());
  EXPECT_FALSE(run({"forget", "Second"}).ok());

  ASSERT_TRUE(run({"audio", "add", "Headset", "kind=renderer"}).ok());
  ASSERT_TRUE(run({"audio", "remove", "Simulated Cordless Microphone"}).ok());
  EXPECT_FALSE(set.audio[0].present);
  EXPECT_EQ(set.audio.back(), (SimAudioConfig{"Headset", SimAudioKind::kRenderer, true}));
  ASSERT_TRUE(run({"audio", "forget", "Headset"}).ok());
  // The unplugged microphone still has its entry: two defaults plus the headset make three, less
  // the forgotten headset leaves two.
  EXPECT_EQ(set.audio.size(), 2u);
  EXPECT_FALSE(run({"audio", "remove", "Headset"}).ok());
}

TEST(SimControlTest, RepliesTurnIntoWhatTheClientPrints) {
  // A bare "ok" is printed as it is, but when more lines follow, the status line is dropped and
  // only those lines are printed.
  EXPECT_EQ(ReadSimReply(Bytes("ok\n")).text, "ok\n");
  EXPECT_EQ(ReadSimReply(Bytes("ok\n")).exit_code, 0);
  EXPECT_EQ(ReadSimReply(Bytes("ok\nCam\tpid=0x0C0B\tpresent\n")).text,
            "Cam\tpid=0x0C0B\tpresent\n");
  SimOutcome error = ReadSimReply(Bytes("error\nno camera \"X\"\n"));
  EXPECT_EQ(error.text, "error: no camera \"X\"\n");
  EXPECT_EQ(error.exit_code, 1);
  // A reply that starts with neither status counts as a failure.
  EXPECT_EQ(ReadSimReply(Bytes("garbage")).exit_code, 1);
}

TEST(SimControlTest, WorksOnTheStoreWithoutAServer) {
  platform::testing::TempDir dir;
  auto store = platform::RegistryStore::Open(dir / "registry.db");
  ASSERT_TRUE(store.ok()) << store.error().message;

  // Nothing has been saved in this store yet, so the list shows the default set.
  SimOutcome list = RunSimOffline(**store, Words{"list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.text, FormatDeviceList(DefaultDeviceSet()));

  SimOutcome add = RunSimOffline(**store, Words{"add", "Desk Cam", "pid=0x0C04"});
  EXPECT_EQ(add.text, "ok\n");
  EXPECT_EQ(add.exit_code, 0);
  auto set = LoadDeviceSet(**store);
  ASSERT_TRUE(set.ok());
  ASSERT_NE(set->FindCamera("Desk Cam"), nullptr);
  EXPECT_EQ(set->FindCamera("Desk Cam")->product_id, 0x0C04);

  SimOutcome missing = RunSimOffline(**store, Words{"remove", "Nobody"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.text, "error: no camera \"Nobody\"\n");
  // An event changes no stored state, so it cannot be carried out on the store alone; the message
  // has to point the user to a running server.
  SimOutcome event = RunSimOffline(**store, Words{"event", "button"});
  EXPECT_EQ(event.exit_code, 1);
  EXPECT_NE(event.text.find("running server"), std::string::npos);
}

TEST(SimControlTest, CamerasSharingALabelStayApartByName) {
  // Starts empty, not from the defaults, so indexes 0 and 1 are the two cameras added below.
  SimDeviceSet set;
  auto run = [&](Words words) {
    auto r = ParseSimRequest(words);
    EXPECT_TRUE(r.ok()) << words[0] << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? ApplySimChange(r.value(), &set) : Status(r.error());
  };
  ASSERT_TRUE(run({"add", "left", "label=Twin Cam"}).ok());
  ASSERT_TRUE(run({"add", "right", "label=Twin Cam", "pid=0x0C0E"}).ok());
  ASSERT_EQ(set.cameras.size(), 2u);
  EXPECT_EQ(set.cameras[0].FriendlyName(), "Twin Cam");
  EXPECT_EQ(set.cameras[1].FriendlyName(), "Twin Cam");

  // Only the entry with that name is unplugged, though both share the label.
  ASSERT_TRUE(run({"remove", "RIGHT"}).ok());
  EXPECT_TRUE(set.cameras[0].present);
  EXPECT_FALSE(set.cameras[1].present);
  // Plugging in again keeps the label unless a new one is given.
  ASSERT_TRUE(run({"add", "right"}).ok());
  EXPECT_EQ(set.cameras[1].FriendlyName(), "Twin Cam");
  ASSERT_TRUE(run({"add", "left", "label=Other"}).ok());
  EXPECT_EQ(set.cameras[0].FriendlyName(), "Other");
  // The label is not a name.
  EXPECT_FALSE(run({"remove", "Twin Cam"}).ok());

  EXPECT_FALSE(ParseSimRequest(Words{"add", "Cam", "label="}).ok());
  // A label travels as part of one word, so a newline in it would break the framing.
  EXPECT_FALSE(EncodeSimRequest(Words{"add", "Cam", "label=a\nb"}).ok());
  auto spaced = EncodeSimRequest(Words{"add", "Cam", "label=My CrEaTiVe Cam"});
  ASSERT_TRUE(spaced.ok()) << spaced.error().message;
  EXPECT_EQ(spaced.value(), Bytes("add\nCam\nlabel=My CrEaTiVe Cam\n"));
}

}  // namespace
}  // namespace vidane::drivers
