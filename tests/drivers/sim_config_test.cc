/*
 * Checks the text forms of the simulated device configuration: format lists, single camera
 * options, device names, and the stored form of a whole device set. Most tests parse a text and
 * compare the resulting structure, and the round-trip tests serialize a set and expect an equal
 * one back. Refused input is tested as closely as accepted input, and a refused camera option must
 * leave the configuration unchanged.
 */
#include "drivers/sim_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vidane::drivers {
namespace {

// Compares size and compression only. The frame interval and bit depth are ignored, so it cannot
// tell RGB24 from RGB32 at the same size.
bool Lists(const std::vector<SimFormat>& formats, int width, int height,
           std::uint32_t compression) {
  return std::any_of(formats.begin(), formats.end(), [&](const SimFormat& f) {
    return f.width == width && f.height == height && f.compression == compression;
  });
}

TEST(SimConfigTest, DefaultSetHasOneFullCameraAndBothAudioKinds) {
  const SimDeviceSet set = DefaultDeviceSet();
  ASSERT_EQ(set.cameras.size(), 1u);
  const SimCameraConfig& camera = set.cameras[0];
  EXPECT_EQ(camera.name, kDefaultCameraName);
  EXPECT_EQ(camera.product_id, kDefaultProductId);
  // The three flags stand for capture, preview and still, in that order.
  EXPECT_EQ(camera.pins, (SimPins{true, true, true}));
  EXPECT_TRUE(camera.present);
  EXPECT_TRUE(Lists(camera.formats, 160, 120, dshow::BI_RGB));
  EXPECT_TRUE(Lists(camera.formats, 320, 240, dshow::BI_RGB));
  EXPECT_TRUE(Lists(camera.formats, 640, 480, dshow::BI_RGB));
  EXPECT_TRUE(Lists(camera.formats, 640, 480, kFourccMjpg));
  ASSERT_EQ(set.audio.size(), 2u);
  EXPECT_EQ(set.audio[0].kind, SimAudioKind::kInput);
  EXPECT_EQ(set.audio[1].kind, SimAudioKind::kRenderer);
}

TEST(SimConfigTest, ParsesFormatLists) {
  // The lower-case "rgb24" is deliberate: format names are matched without regard to case and
  // written back in upper case. The rate also has to survive truncation: 15 is stored as 666,666
  // units, and the formatter must still print 15.
  auto formats = ParseFormats("640x480:MJPG,320x240:rgb24@15,176x144:YUY2");
  ASSERT_TRUE(formats.ok()) << formats.error().message;
  ASSERT_EQ(formats->size(), 3u);
  EXPECT_EQ((*formats)[0], (SimFormat{640, 480, kFourccMjpg, kDefaultFrameInterval}));
  EXPECT_EQ((*formats)[1], (SimFormat{320, 240, dshow::BI_RGB, dshow::kUnitsPerSecond / 15}));
  EXPECT_EQ((*formats)[2].compression, kFourccYuy2);
  // And back: the default rate is left out.
  EXPECT_EQ(FormatFormats(*formats), "640x480:MJPG,320x240:RGB24@15,176x144:YUY2");
}

// Several rows sit just outside a limit. Rates run from 1 to 120, so 0 and 121 fail. An odd width
// such as 641 fails for YUY2, where two neighbouring pixels share their colour values. The
// repeated 640x480 entry counts as a duplicate although its case differs.
TEST(SimConfigTest, RefusesBadFormats) {
  for (const char* text :
       {"", "640x480", "640:MJPG", "0x480:MJPG", "640x0:RGB24", "5000x480:RGB24", "641x480:YUY2",
        "640x480:H264", "640x480:MJPG@", "640x480:MJPG@0", "640x480:MJPG@121",
        "640x480:MJPG,640x480:mjpg", "640x480:MJPG,,320x240:RGB24", "-640x480:RGB24"}) {
    EXPECT_FALSE(ParseFormats(text).ok()) << text;
  }
}

TEST(SimConfigTest, ChecksDeviceNames) {
  EXPECT_TRUE(CheckDeviceName("Cam 2 (USB)").ok());
  EXPECT_TRUE(CheckDeviceName(std::string(kMaxDeviceNameBytes, 'a')).ok());
  // Tab and newline separate fields and lines in the stored form, so a name may not contain them.
  // The last row is a name with a letter outside ASCII, given as its two UTF-8 bytes.
  for (const std::string& bad :
       {std::string(), std::string(kMaxDeviceNameBytes + 1, 'a'), std::string("a\\b"),
        std::string("a\tb"), std::string("a\nb"), std::string("caf\xC3\xA9")}) {
    EXPECT_FALSE(CheckDeviceName(bad).ok()) << bad;
  }
  EXPECT_TRUE(SameDeviceName("My Cam", "my cAM"));
}

TEST(SimConfigTest, CameraOptionsChangeOnlyWhenValid) {
  SimCameraConfig camera = DefaultCamera("Cam");
  ASSERT_TRUE(ApplyCameraOption(&camera, "pid=0x0C0E").ok());
  ASSERT_TRUE(ApplyCameraOption(&camera, "pins=preview,capture").ok());
  ASSERT_TRUE(ApplyCameraOption(&camera, "scene=still").ok());
  EXPECT_EQ(camera.product_id, 0x0C0E);
  EXPECT_EQ(camera.pins, (SimPins{true, true, false}));
  EXPECT_EQ(camera.scene, SimScene::kStill);
  ASSERT_TRUE(ApplyCameraOption(&camera, "scene=flash").ok());
  EXPECT_EQ(camera.scene, SimScene::kFlash);

  // Compared after each refusal to catch options applied halfway. In "pins=capture,side" the first
  // pin is valid, and in "stills=640x480,640x480" only the repeat is wrong. The id 0x10000 is one
  // more than 16 bits can hold.
  const SimCameraConfig before = camera;
  for (const char* bad : {"pid=0x10000", "pid=12ab", "pins=", "pins=capture,side", "scene=fast",
                          "formats=1x1:XXXX", "present=maybe", "colour=red", "pid", "=1",
                          "stills=1280", "stills=640x480,640x480", "trigger=soon"}) {
    EXPECT_FALSE(ApplyCameraOption(&camera, bad).ok()) << bad;
    EXPECT_EQ(camera, before) << bad;
  }
}

TEST(SimConfigTest, DeviceSetSurvivesItsTextForm) {
  SimDeviceSet set = DefaultDeviceSet();
  SimCameraConfig second = DefaultCamera("Second Cam");
  second.product_id = 0x0D03;
  second.pins = {false, true, false};
  second.formats = {{352, 288, kFourccYuy2, dshow::kUnitsPerSecond / 10}};
  second.scene = SimScene::kStill;
  second.present = false;
  // An empty list of still sizes must come back empty and not be replaced by the default sizes.
  second.still_sizes = {};
  second.trigger = SimTrigger::kFail;
  set.cameras.push_back(second);
  SimCameraConfig third = DefaultCamera("Third Cam");
  ASSERT_TRUE(
      ApplyCameraOption(&third, "formats=640x480:RGB32,320x240:RGB555,160x120:RGB565").ok());
  ASSERT_TRUE(ApplyCameraOption(&third, "rgb24=listed").ok());
  ASSERT_TRUE(ApplyCameraOption(&third, "mode=0x00").ok());
  ASSERT_TRUE(ApplyCameraOption(&third, "stills=2592x1944,1280x1024").ok());
  ASSERT_TRUE(ApplyCameraOption(&third, "trigger=never").ok());
  // The still pin lists the video sizes first, then its own, each size once.
  const std::vector<SimFormat> pin = StillPinFormats(third.formats, third.still_sizes);
  // Three video sizes and two still sizes, with none in common, make five, so index 3 is the first
  // of the still pin's own. Index 0 comes from an RGB32 entry but equals what RGB24 parses to: the
  // still pin takes over the size, not the pixel layout.
  ASSERT_EQ(pin.size(), 5u);
  EXPECT_EQ(pin[0], (SimFormat{640, 480, dshow::BI_RGB, kDefaultFrameInterval}));
  EXPECT_EQ(pin[3], (SimFormat{2592, 1944, dshow::BI_RGB, kDefaultFrameInterval}));
  EXPECT_EQ(third.formats[0], (SimFormat{640, 480, dshow::BI_RGB, kDefaultFrameInterval, 32}));
  EXPECT_EQ(third.formats[2],
            (SimFormat{160, 120, dshow::BI_BITFIELDS, kDefaultFrameInterval, 16}));
  // The mode is a single byte, so 0x100 is one too many. Neither refusal may disturb the camera,
  // which joins the set next.
  EXPECT_FALSE(ApplyCameraOption(&third, "mode=0x100").ok());
  EXPECT_FALSE(ApplyCameraOption(&third, "rgb24=some").ok());
  set.cameras.push_back(third);
  SimCameraConfig flashing = DefaultCamera("Flash Cam");
  flashing.scene = SimScene::kFlash;
  set.cameras.push_back(flashing);
  set.audio.push_back({"Headset", SimAudioKind::kRenderer, false});

  auto parsed = ParseDeviceSet(SerializeDeviceSet(set));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed.value(), set);
}

TEST(SimConfigTest, RefusesDamagedDeviceSets) {
  // Fields are separated by tabs, one device to a line. The row with cameras "A" and "a" fails
  // because names that differ only in case count as the same device.
  for (const char* text : {"camera", "camera\tA\tpid=zz", "printer\tA", "camera\tA\ncamera\ta",
                           "audio\tMic\tkind=speaker", "camera\ta\\b"}) {
    EXPECT_FALSE(ParseDeviceSet(text).ok()) << text;
  }
  auto empty = ParseDeviceSet("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->cameras.empty());
}

TEST(SimConfigTest, ListsOneLinePerDevice) {
  SimDeviceSet set = DefaultDeviceSet();
  // An absent device keeps its line in the list and only the last word changes.
  set.cameras[0].present = false;
  EXPECT_EQ(FormatDeviceList(set),
            "Vidane Simulated Camera\tpid=0x0C0B\tabsent\n"
            "Simulated Cordless Microphone\taudio-input\tpresent\n"
            "Simulated Speakers\taudio-renderer\tpresent\n");
}

TEST(SimConfigTest, LabelIsTheFriendlyNameAndTakesAnyBytesButNewlineAndNul) {
  SimCameraConfig camera = DefaultCamera("Cam");
  EXPECT_EQ(camera.FriendlyName(), "Cam");
  // Holds the characters most likely to upset a parser: a tab, a backslash, bytes outside ASCII, a
  // carriage return and a second "=". Only the first "=" may split the option, and the rest
  // belongs to the label.
  const std::string odd = "My CrEaTiVe\tCam \\ caf\xC3\xA9 \r=x";
  ASSERT_TRUE(ApplyCameraOption(&camera, "label=" + odd).ok());
  EXPECT_EQ(camera.FriendlyName(), odd);
  EXPECT_EQ(camera.name, "Cam");
  EXPECT_TRUE(ApplyCameraOption(&camera, "label=" + std::string(kMaxDeviceNameBytes, 'l')).ok());

  const SimCameraConfig before = camera;
  // The last row gives its length, 6 for "label=" plus 3, because a string built from the bare
  // literal would end at the NUL and become a valid label.
  for (const std::string& bad :
       {std::string("label="), "label=" + std::string(kMaxDeviceNameBytes + 1, 'l'),
        std::string("label=two\nlines"), std::string("label=n\0l", 9)}) {
    EXPECT_FALSE(ApplyCameraOption(&camera, bad).ok()) << bad;
    EXPECT_EQ(camera, before) << bad;
  }
}

TEST(SimConfigTest, LabelsSurviveTheTextFormAndOldSetsMeanTheName) {
  SimDeviceSet set;
  set.cameras.push_back(DefaultCamera("A"));
  set.cameras.push_back(DefaultCamera("B"));
  // A real tab and a backslash followed by the letter t stand in one label. They come back
  // distinct only if the backslash is escaped as well as the tab. The second camera gets the same
  // label, since only names have to be unique.
  set.cameras[0].label = "Twin\tCam \\t\r";
  set.cameras[1].label = set.cameras[0].label;
  const std::string text = SerializeDeviceSet(set);
  // One line per camera whatever the label holds.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  auto parsed = ParseDeviceSet(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed.value(), set);

  // A set stored before cameras had labels.
  auto old = ParseDeviceSet("camera\tOld Cam\tpid=0x0C0B\tpresent=yes\n");
  ASSERT_TRUE(old.ok()) << old.error().message;
  // The label stays empty instead of being filled with the name, and FriendlyName falls back to
  // the name when asked.
  EXPECT_TRUE(old->cameras[0].label.empty());
  EXPECT_EQ(old->cameras[0].FriendlyName(), "Old Cam");

  // In the stored form a backslash starts an escape, so an unknown escape and a backslash at the
  // very end are both refused.
  for (const char* bad : {"camera\tA\tlabel=", "camera\tA\tlabel=a\\x", "camera\tA\tlabel=a\\"}) {
    EXPECT_FALSE(ParseDeviceSet(bad).ok()) << bad;
  }
}

TEST(SimConfigTest, ListShowsALabelOnlyWhenItDiffersFromTheName) {
  SimDeviceSet set;
  set.cameras.push_back(DefaultCamera("A"));
  set.cameras.push_back(DefaultCamera("B"));
  set.cameras.push_back(DefaultCamera("C"));
  set.cameras[1].label = "Shown\tName";
  // Set, but equal to the name, so the list leaves it out just as for camera A, which has no
  // label. The tab in B's label is printed as an escape, so it cannot be taken for a column break.
  set.cameras[2].label = "C";
  EXPECT_EQ(FormatDeviceList(set),
            "A\tpid=0x0C0B\tpresent\n"
            "B\tpid=0x0C0B\tpresent\tlabel=Shown\\tName\n"
            "C\tpid=0x0C0B\tpresent\n");
}

}  // namespace
}  // namespace vidane::drivers
