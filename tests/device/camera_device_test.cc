/*
 * Drives a CameraDevice on a fake camera and compares two views: what the device reports, and
 * which formats and driver requests the camera recorded. A test typically picks a camera with
 * UseCamera(), opens it and reads both sides; the resolver looks the camera up at each open, so
 * one device can go through a table of cameras. The system generation is process state and is
 * overridden per case by a scoped object. Time comes from the rig's manual clock, so a graph stop
 * shows up as exactly 300 ticks, and an unchanged clock means that no stop took place.
 */
#include "device/camera_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/camera_rig.h"
#include "device/ks_control.h"
#include "device/system_generation.h"
#include "dshow/media_guids.h"

namespace vidane::device {
namespace {

using testing::CameraRig;
using testing::FakeCameraConfig;
using testing::KsCall;
using testing::SetFormatPolicy;
using testing::ThreeSizeCamera;
using testing::VideoInfo;

constexpr std::uint32_t kMjpg = dshow::MakeFourcc('M', 'J', 'P', 'G');

// A null pin gives an empty name, so a missing pin fails the comparison instead of crashing the
// test.
std::string PinName(dshow::IPin* pin) {
  std::string id;
  if (pin) pin->QueryId(&id);
  return id;
}

// Copies the bytes out, so the offset needs no alignment. Nothing checks the range: the buffer
// must hold offset + sizeof(T) bytes, so check its size before reading.
template <class T>
T Read(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

using CameraDeviceTest = CameraRig;

TEST_F(CameraDeviceTest, OpensIntoARunningGraphThatDeliversFrames) {
  UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open(0, 320, 240));
  CameraDevice& d = Device();
  EXPECT_TRUE(d.IsOpen());
  EXPECT_TRUE(d.IsArmed());
  EXPECT_TRUE(d.IsRunning());
  EXPECT_EQ(d.Width(), 320);
  EXPECT_EQ(d.Height(), 240);
  EXPECT_STREQ(d.OpenRecord().friendly_name, testing::kFakeCameraName);
  EXPECT_EQ(d.OpenRecord().filter_reference, kFilterKept);
  EXPECT_EQ(d.NotificationWindow(), window_);
  EXPECT_GT(d.GetRunStartTime(), 0);
  ASSERT_EQ(d.Formats().size(), 3u);

  ASSERT_TRUE(d.CurrentFormat());
  EXPECT_EQ(d.CurrentFormat()->biWidth, 320);
  EXPECT_EQ(d.CurrentFormat()->biHeight, 240);
  EXPECT_EQ(d.CurrentFormat()->biBitCount, 24);

  ASSERT_TRUE(frames_.WaitForMore(3));
  EXPECT_EQ(frames_.LastHeader().biWidth, 320);
  EXPECT_EQ(frames_.LastHeader().biBitCount, 24);
  // 320 x 240 x 3 bytes is 230400; the sample may be larger, but not smaller.
  EXPECT_GE(frames_.LastSize(), 230400u);

  d.CloseCamera();
  EXPECT_FALSE(d.IsOpen());
  EXPECT_FALSE(d.IsRunning());
  EXPECT_FALSE(d.IsArmed());
  EXPECT_FALSE(d.CurrentFormat());
  // A zero size marks the record as cleared.
  EXPECT_EQ(d.OpenRecord().size, 0u);
  EXPECT_FALSE(d.EventMonitor().Running());
  // The format list outlives the close.
  EXPECT_EQ(d.Formats().size(), 3u);
}

TEST_F(CameraDeviceTest, OpeningAgainClosesFirst) {
  UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open(0, 320, 240));
  // No CloseCamera() in between: the second open has to take down the running 320x240 graph
  // itself.
  ASSERT_TRUE(Open(0, 640, 480));
  EXPECT_EQ(Device().CurrentFormat()->biWidth, 640);
  // Counts from this moment, after the second open, so the header read next comes from the new
  // graph.
  ASSERT_TRUE(frames_.WaitForMore(2));
  EXPECT_EQ(frames_.LastHeader().biWidth, 640);
}

// An interval of 0 means unknown. The capability's 400000 is in every case's list but is reachable
// only through video control, so the first case, with neither source, ends at the default of
// 660000 (66 ms in 100 ns units).
TEST_F(CameraDeviceTest, TheCameraIsAskedForRgb24WithTheBestKnownFrameInterval) {
  struct Case {
    const char* what;
    dshow::ReferenceTime format_interval;
    bool video_control;
    bool other_kind_first;
    dshow::ReferenceTime want;
  };
  const Case cases[] = {
      {"nothing known", 0, false, false, 660000},
      {"the format's own", 500000, false, false, 500000},
      {"the capability's", 0, true, false, 400000},
      {"the capability's among other kinds", 0, true, true, 400000},
  };
  for (const Case& c : cases) {
    FakeCameraConfig config;
    // The 160x120 entry is a decoy: an interval taken from the wrong size would show as 111111.
    config.caps = {VideoInfo(160, 120, 24, 0, 111111), VideoInfo(320, 240, 24, 0, 400000)};
    // The camera starts at another size than the one opened, so the 500000 of the second case has
    // to be carried over from the 160x120 format to the 320x240 request.
    config.initial = VideoInfo(160, 120, 24, 0, c.format_interval);
    config.video_control_on_capture_pin = c.video_control;
    config.other_kind_first = c.other_kind_first;
    auto camera = UseCamera(config);
    ASSERT_TRUE(Open(0, 320, 240)) << c.what;
    const auto set = camera->SetFormats();
    ASSERT_FALSE(set.empty()) << c.what;
    // The first request is the one that counts here; later ones would be fallbacks.
    const dshow::VideoInfoHeader* vih = set[0].VideoInfo();
    ASSERT_NE(vih, nullptr);
    EXPECT_EQ(vih->AvgTimePerFrame, c.want) << c.what;
    EXPECT_EQ(vih->bmiHeader.biWidth, 320);
    EXPECT_EQ(vih->bmiHeader.biHeight, 240);
    EXPECT_EQ(vih->bmiHeader.biCompression, 0u);
    EXPECT_EQ(vih->bmiHeader.biBitCount, 24);
    EXPECT_EQ(vih->bmiHeader.biPlanes, 1);
    EXPECT_EQ(vih->bmiHeader.biSizeImage, 230400u);
    // This lookup reads the capability only: it gives 0 in the second case, although the format's
    // own interval is 500000.
    EXPECT_EQ(Device().GetFrameInterval(320, 240), c.video_control ? 400000 : 0) << c.what;
    Device().CloseCamera();
  }
}

// A preview pin is taken wherever there is one, except for family 7 on a WDM system, which takes
// the capture pin. The last case shows the fallback: without a preview pin, family 0 also gets the
// capture pin.
TEST_F(CameraDeviceTest, PinChoiceFollowsSystemGenerationAndFamily) {
  struct Case {
    SystemGeneration generation;
    std::int32_t family;
    bool preview_pin;
    const char* want;
  };
  const Case cases[] = {
      {SystemGeneration::kWdm, 7, true, "Capture"},
      {SystemGeneration::kWdm, 0, true, "Preview"},
      {SystemGeneration::kLegacy, 7, true, "Preview"},
      {SystemGeneration::kLegacy, 0, true, "Preview"},
      {SystemGeneration::kWdm, 0, false, "Capture"},
  };
  for (const Case& c : cases) {
    // Has to be in force before the open, which chooses the pin, and ends with the loop pass so
    // the next case starts clean.
    ScopedSystemGeneration generation(c.generation);
    FakeCameraConfig config = ThreeSizeCamera();
    config.preview_pin = c.preview_pin;
    UseCamera(config);
    ASSERT_TRUE(Open(c.family)) << c.want << " family " << c.family;
    EXPECT_EQ(PinName(Device().ChosenPin()), c.want) << "family " << c.family;
    ASSERT_TRUE(frames_.WaitForMore(1));
    Device().CloseCamera();
  }
}

// The substitute list depends on the same two inputs as the pin choice. On a WDM system family 7
// gets an empty list, and the open succeeds all the same, so callers can't take an open camera to
// have formats.
TEST_F(CameraDeviceTest, CamerasWithoutCapabilitiesGetDefaultFormats) {
  struct Case {
    SystemGeneration generation;
    std::int32_t family;
    std::vector<std::int32_t> widths;
  };
  const Case cases[] = {
      {SystemGeneration::kLegacy, 7, {160, 320, 640}},
      {SystemGeneration::kWdm, 0, {160, 320}},
      {SystemGeneration::kWdm, 7, {}},
  };
  for (const Case& c : cases) {
    ScopedSystemGeneration generation(c.generation);
    FakeCameraConfig config;
    // Only a current format is set, no capabilities. Its interval of 333333 must not leak into the
    // default formats, whose interval stays 0.
    config.initial = VideoInfo(320, 240, 24, 0, 333333);
    UseCamera(config);
    ASSERT_TRUE(Open(c.family));
    const auto& formats = Device().Formats();
    ASSERT_EQ(formats.size(), c.widths.size()) << "family " << c.family;
    for (std::size_t i = 0; i < formats.size(); ++i) {
      const dshow::BitmapInfoHeader& h = formats[i].bmiHeader;
      EXPECT_EQ(h.biWidth, c.widths[i]);
      EXPECT_EQ(h.biHeight, c.widths[i] * 3 / 4);
      EXPECT_EQ(h.biSize, 40u);
      EXPECT_EQ(h.biPlanes, 1);
      EXPECT_EQ(h.biBitCount, 24);
      EXPECT_EQ(h.biCompression, 0u);
      // Width times height times 3 bytes: for 160 this is 160 x 160 x 3 / 4 = 19200 pixels, so
      // 57600 bytes.
      EXPECT_EQ(h.biSizeImage, static_cast<std::uint32_t>(c.widths[i] * c.widths[i] * 3 / 4 * 3));
      EXPECT_EQ(formats[i].AvgTimePerFrame, 0);
    }
    Device().CloseCamera();
  }
}

TEST_F(CameraDeviceTest, ARefusedFormatFallsBackToTheSizeAndACompressedOneIsNormalised) {
  FakeCameraConfig config;
  config.caps = {VideoInfo(640, 480, 24, kMjpg, 333333)};
  config.initial = VideoInfo(640, 480, 24, kMjpg, 333333);
  // The fake turns down the RGB24 request and accepts one that changes only the size, which forces
  // the second attempt.
  config.set_format = SetFormatPolicy::kSizeOnly;
  auto camera = UseCamera(config);
  ASSERT_TRUE(Open(0, 320, 240));

  const auto set = camera->SetFormats();
  // First the RGB24 request, then the camera's own Motion JPEG type with 320x240 put in.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].VideoInfo()->bmiHeader.biCompression, 0u);
  EXPECT_EQ(set[1].VideoInfo()->bmiHeader.biCompression, kMjpg);
  EXPECT_EQ(set[1].VideoInfo()->bmiHeader.biWidth, 320);
  EXPECT_EQ(set[1].VideoInfo()->bmiHeader.biHeight, 240);

  // The camera kept Motion JPEG at the new size; the header in force is its RGB24 form.
  const dshow::BitmapInfoHeader& h = *Device().CurrentFormat();
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 320);
  EXPECT_EQ(h.biHeight, 240);
  EXPECT_EQ(h.biCompression, 0u);
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biSizeImage, 230400u);
}

TEST_F(CameraDeviceTest, FailedOpensLeaveTheDeviceClosed) {
  struct Case {
    const char* what;
    FakeCameraConfig config;
    const char* name;
  };
  // Each broken camera differs from a working one only in what its case names, so nothing else can
  // explain the failure.
  FakeCameraConfig no_config = ThreeSizeCamera();
  no_config.stream_config = false;
  FakeCameraConfig no_pins = ThreeSizeCamera();
  no_pins.capture_pin = false;
  no_pins.preview_pin = false;
  const Case cases[] = {
      {"unknown camera", ThreeSizeCamera(), "Another Camera"},
      {"no stream configuration", no_config, testing::kFakeCameraName},
      {"no pin to connect", no_pins, testing::kFakeCameraName},
  };
  for (const Case& c : cases) {
    UseCamera(c.config);
    // The unknown name is turned away by the resolver. The other two cameras do resolve and fail
    // later, when part of the graph may exist, so the checks below also cover the cleanup.
    EXPECT_FALSE(Device().OpenCamera(testing::CameraRecord(0, c.name), window_, 320, 240))
        << c.what;
    EXPECT_FALSE(Device().IsOpen()) << c.what;
    EXPECT_FALSE(Device().IsRunning()) << c.what;
    EXPECT_FALSE(Device().EventMonitor().Running()) << c.what;
    EXPECT_EQ(Device().OpenRecord().size, 0u) << c.what;
    // A failed open must not leave a graph behind that could still be started.
    EXPECT_FALSE(Device().StartGraph()) << c.what;
  }
}

TEST_F(CameraDeviceTest, StopGraphWaitsThreeHundredMilliseconds) {
  UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open());
  const std::uint32_t before = Now();
  EXPECT_TRUE(Device().StopGraph());
  // The pause only advances the manual clock, so the difference is exact rather than a lower
  // bound.
  EXPECT_EQ(Now() - before, 300u);
  EXPECT_FALSE(Device().IsRunning());
  // A graph that is already stopped answers false; the result tells whether this call stopped it.
  EXPECT_FALSE(Device().StopGraph());
  EXPECT_TRUE(Device().StartGraph());
  EXPECT_TRUE(frames_.WaitForMore(2));
}

TEST_F(CameraDeviceTest, SetImageSizeOnARunningCameraRestartsItWithTheNewFormat) {
  auto camera = UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open(0, 320, 240));
  // The open has already sent formats, so later checks compare with this count instead of with
  // zero.
  const std::size_t formats_set = camera->SetFormats().size();

  // The same size: nothing happens.
  std::uint32_t before = Now();
  EXPECT_TRUE(Device().SetImageSize(320, 240));
  // A stop would have moved the clock by 300, so an equal time shows that the graph was left
  // running.
  EXPECT_EQ(Now(), before);
  EXPECT_EQ(camera->SetFormats().size(), formats_set);

  before = Now();
  EXPECT_TRUE(Device().SetImageSize(640, 480));
  // Exactly one stop for the whole change.
  EXPECT_EQ(Now() - before, 300u);
  EXPECT_TRUE(Device().IsRunning());
  EXPECT_EQ(Device().Width(), 640);
  EXPECT_EQ(Device().Height(), 480);
  EXPECT_EQ(Device().CurrentFormat()->biWidth, 640);
  const auto set = camera->SetFormats();
  // Makes sure that a new request was sent, so that back() below is not the one from the open.
  ASSERT_GT(set.size(), formats_set);
  EXPECT_EQ(set.back().VideoInfo()->bmiHeader.biWidth, 640);
  // A size change keeps the camera's frame interval: no 66 ms default here.
  EXPECT_EQ(set.back().VideoInfo()->AvgTimePerFrame, 333333);
  ASSERT_TRUE(frames_.WaitForMore(3));
  EXPECT_EQ(frames_.LastHeader().biWidth, 640);

  // A size the camera refuses: it keeps the one it has, and so does the device.
  EXPECT_TRUE(Device().SetImageSize(800, 600));
  EXPECT_TRUE(Device().IsRunning());
  EXPECT_EQ(Device().Width(), 640);
  EXPECT_EQ(Device().Height(), 480);
}

TEST_F(CameraDeviceTest, SetImageSizeToTheSizeTheCameraHasDoesNotStopIt) {
  FakeCameraConfig config = ThreeSizeCamera();
  // The camera refuses every format and so stays at its initial 640x480, although 320x240 was
  // asked for.
  config.set_format = SetFormatPolicy::kRefuseAll;
  UseCamera(config);
  ASSERT_TRUE(Open(0, 320, 240));
  EXPECT_EQ(Device().CurrentFormat()->biWidth, 640);
  const std::uint32_t before = Now();
  // The size asked for is compared with the camera's format, not with Width(). Comparing with the
  // remembered 320 would stop the graph for nothing.
  EXPECT_TRUE(Device().SetImageSize(640, 480));
  EXPECT_EQ(Now(), before);
  EXPECT_TRUE(Device().IsRunning());
  // Width() keeps the size given at the open, so it can differ from CurrentFormat().
  EXPECT_EQ(Device().Width(), 320);
}

// No camera is set up, so the result can't depend on one: the call succeeds and just stores the
// size.
TEST_F(CameraDeviceTest, SetImageSizeOnAClosedDeviceOnlyRemembersTheSize) {
  EXPECT_TRUE(Device().SetImageSize(160, 120));
  EXPECT_EQ(Device().Width(), 160);
  EXPECT_EQ(Device().Height(), 120);
  EXPECT_FALSE(Device().IsRunning());
}

TEST_F(CameraDeviceTest, CurrentVideoInfoReportsUnpaddedSize) {
  FakeCameraConfig config = ThreeSizeCamera();
  // An odd width makes the row padding visible: 175 x 3 = 525 bytes, rounded up to a multiple of 4
  // gives 528.
  config.caps.push_back(VideoInfo(175, 131, 24, 0, 333333));
  UseCamera(config);
  ASSERT_TRUE(Open(0, 175, 131));
  dshow::VideoInfoHeader vih;
  ASSERT_TRUE(Device().GetCurrentVideoInfo(&vih));
  EXPECT_EQ(vih.bmiHeader.biWidth, 175);
  // 175 x 131 x 3 = 68775 bytes here, against 528 x 131 = 69168 in the device's own header. Use
  // the latter to size a buffer for padded rows.
  EXPECT_EQ(vih.bmiHeader.biSizeImage, 175u * 131u * 3u);
  EXPECT_EQ(Device().CurrentFormat()->biSizeImage, 528u * 131u);

  Device().CloseCamera();
  EXPECT_FALSE(Device().GetCurrentVideoInfo(&vih));
}

// Indexes follow the order of the camera's capabilities, and 0 is a valid answer, so test for
// presence and not for a non-zero value. Both dimensions must match exactly: 640x481 finds
// nothing.
TEST_F(CameraDeviceTest, FindFormatIndexNeedsAnOpenCamera) {
  UseCamera(ThreeSizeCamera());
  EXPECT_FALSE(Device().FindFormatIndex(640, 480));
  ASSERT_TRUE(Open());
  EXPECT_EQ(Device().FindFormatIndex(640, 480), 2u);
  EXPECT_EQ(Device().FindFormatIndex(160, 120), 0u);
  EXPECT_FALSE(Device().FindFormatIndex(800, 600));
  EXPECT_FALSE(Device().FindFormatIndex(640, 481));
  Device().CloseCamera();
  EXPECT_FALSE(Device().FindFormatIndex(640, 480));
}

// In these cases bit 0 clear gives 0 whatever bit 2 holds (0x00, 0x04); bit 0 alone gives 2
// (0x01); both bits give 1 (0x05). A failed read and any family but 11 also end at 1, so 1 doesn't
// prove that the byte was read.
TEST_F(CameraDeviceTest, FamilyElevenModeComesFromTheModeByte) {
  struct Case {
    std::int32_t family;
    bool memory_reads;
    std::uint8_t byte;
    int want;
  };
  const Case cases[] = {
      {11, true, 0x00, 0}, {11, true, 0x04, 0},  {11, true, 0x01, 2},
      {11, true, 0x05, 1}, {11, false, 0x00, 1}, {7, true, 0x00, 1},
  };
  for (const Case& c : cases) {
    FakeCameraConfig config = ThreeSizeCamera();
    config.memory_reads = c.memory_reads;
    config.mode_byte = c.byte;
    auto camera = UseCamera(config);
    ASSERT_TRUE(Open(c.family));
    EXPECT_EQ(Device().Family11Mode(), c.want) << int(c.byte);
    int reads = 0;
    for (const KsCall& call : camera->Calls()) {
      // The open also sends event requests, which use another code and another layout.
      if (call.code != dshow::IOCTL_KS_PROPERTY) continue;
      // The property set's GUID takes 16 bytes, followed by four 32-bit fields: property 1, flag 1
      // for a get, a zero, and the address 0xF1.
      ASSERT_EQ(call.in.size(), 32u);
      EXPECT_EQ(Read<com::Guid>(call.in, 0), kRegisterPropertySet);
      EXPECT_EQ(Read<std::uint32_t>(call.in, 16), 1u);
      EXPECT_EQ(Read<std::uint32_t>(call.in, 20), 1u);
      EXPECT_EQ(Read<std::uint32_t>(call.in, 24), 0u);
      EXPECT_EQ(Read<std::uint32_t>(call.in, 28), 0xF1u);
      EXPECT_EQ(call.out_size, 1u);
      ++reads;
    }
    // One read covers the open and Family11Mode() together, and a failed one is not repeated. The
    // other family sends none.
    EXPECT_EQ(reads, c.family == 11 ? 1 : 0);
    Device().CloseCamera();
  }
}

TEST_F(CameraDeviceTest, PropertyRequestsHaveTheDriversLayout) {
  auto camera = UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open());
  // Drops the requests made by the open, so that the calls below are numbered 0 for the get and 1
  // for the set.
  camera->ClearCalls();
  camera->SetProperty(23, 120);

  std::uint32_t value = 0;
  EXPECT_EQ(Device().GetCameraProperty(23, &value), 1);
  EXPECT_EQ(value, 120u);
  EXPECT_EQ(Device().SetCameraProperty(8, 5020), 1);
  EXPECT_EQ(camera->Property(8), 5020u);

  const auto calls = camera->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Get and set share one control code; only the flag at offset 20 tells them apart, 1 for get
    // and 2 for set.
    EXPECT_EQ(calls[i].code, 0x2F0003u);
    ASSERT_EQ(calls[i].in.size(), 32u);
    EXPECT_EQ(Read<com::Guid>(calls[i].in, 0), kCameraPropertySet);
    EXPECT_EQ(Read<std::uint64_t>(calls[i].in, 24), 0u);
    EXPECT_EQ(calls[i].out_size, 4u);
  }
  EXPECT_EQ(Read<std::uint32_t>(calls[0].in, 16), 23u);
  EXPECT_EQ(Read<std::uint32_t>(calls[0].in, 20), 1u);
  EXPECT_EQ(Read<std::uint32_t>(calls[1].in, 16), 8u);
  EXPECT_EQ(Read<std::uint32_t>(calls[1].in, 20), 2u);
  // In a set the value travels to the driver in the output buffer, not in the request.
  EXPECT_EQ(Read<std::uint32_t>(calls[1].out, 0), 5020u);

  // A property the driver does not know: the request went out all the same.
  value = 77;
  // The result 1 says that the request was sent, not that a value came back. The caller's 77
  // stays, so give the variable a known value before the call.
  EXPECT_EQ(Device().GetCameraProperty(999, &value), 1);
  EXPECT_EQ(value, 77u);
}

TEST_F(CameraDeviceTest, RawRequestsReachTheDriverWithExactlyTheCallersSizes) {
  auto camera = UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open());
  camera->ClearCalls();
  camera->SetProperty(55, 0xABCD);

  // Longer than the 32-byte request on purpose: the driver has to see all 40 bytes, not a size cut
  // down to the structure.
  std::vector<std::uint8_t> in(40, 0);
  const KsPropertyRequest request = CameraPropertyRequest(55, dshow::KSPROPERTY_TYPE_GET);
  std::memcpy(in.data(), &request, sizeof request);
  // The 0xEE filler shows up any write past the four bytes that are handed over.
  std::vector<std::uint8_t> out(12, 0xEE);
  EXPECT_EQ(Device().PassKsProperty(std::span(in), std::span(out).first(4)), 1);
  EXPECT_EQ(Read<std::uint32_t>(out, 0), 0xABCDu);
  EXPECT_EQ(out[4], 0xEE);  // past the span given: untouched

  // Refused by the driver: too short to be a request.
  EXPECT_EQ(Device().PassKsProperty(std::span(in).first(10), std::span(out)), -1);

  // The short request is recorded too, so it was the driver that refused it; the device passes
  // sizes on without checking them. The caller gets the same -1 as when there is no device handle.
  const auto calls = camera->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].in.size(), 40u);
  EXPECT_EQ(calls[0].out_size, 4u);
  EXPECT_EQ(calls[1].in.size(), 10u);
  EXPECT_EQ(calls[1].out_size, 12u);
}

TEST_F(CameraDeviceTest, WithoutADeviceHandleRequestsReportMinusOne) {
  std::uint32_t value = 5;
  std::uint8_t byte = 0;
  const std::uint8_t in[32] = {};
  std::uint8_t out[4] = {};
  // Closed.
  EXPECT_EQ(Device().GetCameraProperty(1, &value), -1);
  EXPECT_EQ(Device().SetCameraProperty(1, 1), -1);
  EXPECT_FALSE(Device().ReadDeviceBytes(0xF1, std::span(&byte, 1)));
  EXPECT_EQ(Device().PassKsProperty(in, out), -1);
  EXPECT_FALSE(Device().EnableDeviceEvents());

  // Open on a camera whose capture pin has no kernel object.
  FakeCameraConfig config = ThreeSizeCamera();
  // The open still succeeds without the kernel object, so IsOpen() doesn't tell whether property
  // requests can work.
  config.ks_object = false;
  UseCamera(config);
  ASSERT_TRUE(Open(11));
  EXPECT_EQ(Device().GetCameraProperty(1, &value), -1);
  // A failed get leaves the caller's variable as it was.
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(Device().SetCameraProperty(1, 1), -1);
  EXPECT_FALSE(Device().ReadDeviceBytes(0xF1, std::span(&byte, 1)));
  EXPECT_EQ(Device().PassKsProperty(in, out), -1);
  EXPECT_EQ(Device().Family11Mode(), 1);
}

TEST_F(CameraDeviceTest, OpenEnablesTheFourEventsInOrderWithTheMonitorsHandles) {
  auto camera = UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Device().EventMonitor().Running());
  const auto handles = Device().EventMonitor().EventHandles();
  std::vector<KsCall> enables;
  for (const KsCall& call : camera->Calls()) {
    // Keeps only the enable requests; property requests in the same log have a different code.
    if (call.code == 0x2F0007u) enables.push_back(call);
  }
  ASSERT_EQ(enables.size(), 4u);
  // The order matters because each id is paired with the handle at the same index: 6 goes with the
  // third handle and 5 with the fourth. Sorting the ids would make those two events signal each
  // other's handle.
  const std::uint32_t ids[] = {1, 4, 6, 5};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(enables[i].in.size(), 24u);
    EXPECT_EQ(Read<com::Guid>(enables[i].in, 0), kCameraEventSet);
    EXPECT_EQ(Read<std::uint32_t>(enables[i].in, 16), ids[i]);
    EXPECT_EQ(Read<std::uint32_t>(enables[i].in, 20), 1u);
    // Notification type 1 at offset 0, the event handle at 4 and eight zero bytes at 8.
    ASSERT_EQ(enables[i].out.size(), 16u);
    EXPECT_EQ(Read<std::uint32_t>(enables[i].out, 0), 1u);
    EXPECT_EQ(Read<std::uint32_t>(enables[i].out, 4), handles[i]);
    EXPECT_NE(handles[i], 0u);
    EXPECT_EQ(Read<std::uint64_t>(enables[i].out, 8), 0u);
  }
}

}  // namespace
}  // namespace vidane::device
