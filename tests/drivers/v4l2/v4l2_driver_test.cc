// The V4L2 driver against the recorded cameras: discovery, formats, negotiation, streaming with
// its failures (erroneous frames, unplug, stall, a busy camera), the controls both ways and the
// button.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <thread>

#include "drivers/frame_sink.h"
#include "drivers/ks_sets.h"
#include "drivers/v4l2/camera.h"
#include "drivers/v4l2/camera_filter.h"
#include "drivers/v4l2/device_provider.h"
#include "drivers/v4l2/driver.h"
#include "drivers/v4l2/fake_device_access.h"
#include "drivers/v4l2/formats.h"
#include "dshow/device_enum.h"
#include "dshow/filter_graph.h"
#include "dshow/media_guids.h"

namespace vidane::drivers::v4l2 {
namespace {

using com::ComPtr;
using std::chrono::milliseconds;
using testing::FrameSink;

// This is a ceiling for WaitForFrames, not a delay: a wait that is met sooner returns sooner.
constexpr milliseconds kPatience{10000};

// Each call loads a new fake, so a camera that one test unplugs, stalls or marks busy is untouched
// in the next.
std::shared_ptr<FakeDeviceAccess> Fake() {
  auto fake = FakeDeviceAccess::Load(VIDANE_V4L2_FIXTURES);
  EXPECT_TRUE(fake.ok()) << (fake.ok() ? "" : fake.error().message);
  return fake.value();
}

// Looks the node up in the fake's own listing and opens it through the driver. Both failures, an
// unlisted node and a refused open, are recorded without ending the test, because a gtest ASSERT
// cannot be used in a function that returns a value. The caller then gets null, so it has to check
// before it dereferences.
std::shared_ptr<V4l2Camera> OpenCamera(const std::shared_ptr<FakeDeviceAccess>& fake,
                                       const std::string& devnode) {
  for (const VideoNode& node : fake->VideoNodes()) {
    if (node.devnode != devnode) continue;
    auto camera = V4l2Camera::Open(fake, node);
    EXPECT_TRUE(camera.ok()) << camera.error().message;
    return camera.ok() ? camera.value() : nullptr;
  }
  ADD_FAILURE() << devnode << " not listed";
  return nullptr;
}

// Fills in only the fields these tests negotiate on: compression, depth and size. The frame
// interval and the image size keep the header's defaults, so a request made here does not ask for
// a particular rate.
dshow::MediaType Video(std::uint32_t compression, std::uint16_t bits, int width, int height) {
  dshow::VideoInfoHeader vih;
  vih.bmiHeader.biSize = sizeof(dshow::BitmapInfoHeader);
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = bits;
  vih.bmiHeader.biCompression = compression;
  return dshow::MakeVideoType(vih);
}

constexpr std::uint32_t kYuy2 = dshow::MakeFourcc('Y', 'U', 'Y', '2');
constexpr std::uint32_t kMjpg = dshow::MakeFourcc('M', 'J', 'P', 'G');

// The later steps address cameras by their place in the list, so the size is asserted before any
// index is used. Place 0 is the camera the fake calls "fullhd" and place 1 is /dev/video0, so the
// order does not follow the node numbers.
TEST(V4l2DiscoveryTest, EveryCaptureNodeIsAVideoInputWithItsCardNameAndSysfsPath) {
  auto fake = Fake();
  auto provider = V4l2DeviceProvider::Create(fake);
  std::vector<ComPtr<dshow::IMoniker>> devices;
  ASSERT_EQ(provider->ListDevices(dshow::CLSID_VideoInputDeviceCategory, &devices), com::S_OK);
  // Two of the cameras also have a metadata node; it is passed over.
  ASSERT_EQ(devices.size(), 3u);
  std::vector<std::string> names;
  for (auto& d : devices) names.push_back(dshow::FriendlyNameOf(d.Get()));
  // The card name in v4l2_capability has 32 bytes with its terminator, so longer names are cut at
  // 31 characters: "Integrated Camera: Integrated C" is exactly 31.
  EXPECT_EQ(names,
            (std::vector<std::string>{"FHD Camera: FHD Camera", "Integrated Camera: Integrated C",
                                      "USB2.0 PC CAMERA: USB2.0 PC CAM"}));
  std::string path;
  ASSERT_EQ(devices[1]->GetDisplayName(&path), com::S_OK);
  EXPECT_EQ(path, "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-6/3-6:1.0/video4linux/video0");

  // Only our vendor's camera answers the product id, so the others are family 0.
  auto product = [&](std::size_t i) -> std::optional<std::uint32_t> {
    // The filter is bound anew for each question and released when the lambda returns, so no
    // camera is held when the unplug steps begin.
    ComPtr<dshow::IBaseFilter> filter;
    EXPECT_EQ(
        devices[i]->BindToObject(dshow::IBaseFilter::kIid, filter.ReleaseAndGetVoidAddressOf()),
        com::S_OK);
    auto props = filter.As<dshow::IKsPropertySet>();
    std::uint8_t instance[400] = {};
    std::uint32_t value = 0, returned = 0;
    if (com::Failed(props->Get(kCameraPropertySet, kPropProductId, instance, sizeof instance,
                               &value, sizeof value, &returned))) {
      // A refused query becomes nullopt, which keeps "has no product id" apart from an id of 0.
      return std::nullopt;
    }
    return value;
  };
  EXPECT_EQ(product(0), 0x0D02u);
  EXPECT_EQ(product(1), std::nullopt);

  // An unplugged camera is not listed, and its moniker no longer binds.
  ASSERT_TRUE(fake->Plug("fullhd", false));
  // The moniker was made while the camera was present, so this failure shows that binding looks
  // for the device again instead of relying on the earlier listing.
  ComPtr<dshow::IBaseFilter> gone;
  EXPECT_EQ(devices[0]->BindToObject(dshow::IBaseFilter::kIid, gone.ReleaseAndGetVoidAddressOf()),
            com::VFW_E_NOT_FOUND);
  std::vector<ComPtr<dshow::IMoniker>> after;
  ASSERT_EQ(provider->ListDevices(dshow::CLSID_VideoInputDeviceCategory, &after), com::S_OK);
  // One of three is gone. It stays unplugged to the end of the test, which is why the replug steps
  // use the laptop camera.
  EXPECT_EQ(after.size(), 2u);

  // A file opened before an unplug stays dead after the replug; a new one works.
  auto before = fake->Open("/dev/video0");
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(fake->Plug("laptop", false));
  ASSERT_TRUE(fake->Plug("laptop", true));
  // Ioctl hands back the errno value itself, with no -1 and errno to look at, so the result is
  // compared with ENODEV directly.
  v4l2_capability cap{};
  EXPECT_EQ(before.value()->Ioctl(VIDIOC_QUERYCAP, &cap), ENODEV);
  // With a timeout of 0 a merely idle camera would have nothing to report; a dead file has to
  // answer with an error, so that a polling loop can end.
  EXPECT_EQ(before.value()->Poll(0), PollResult::kError);
  EXPECT_TRUE(OpenCamera(fake, "/dev/video0"));
}

TEST(V4l2FormatsTest, DecodableFormatsBecomeCapabilitiesAndTheRestAreSkipped) {
  auto fake = Fake();
  auto fullhd = OpenCamera(fake, "/dev/video2");
  ASSERT_TRUE(fullhd);
  // MJPG 4 sizes, H.264 skipped, YUYV 4 sizes.
  const auto& formats = fullhd->Formats();
  ASSERT_EQ(formats.size(), 8u);
  for (const CameraFormat& f : formats) EXPECT_NE(f.pixel_format, V4L2_PIX_FMT_H264);
  const dshow::MediaType first = formats.front().Type();
  const dshow::VideoInfoHeader* vih = first.VideoInfo();
  ASSERT_NE(vih, nullptr);
  EXPECT_EQ(first.subtype, dshow::MEDIASUBTYPE_MJPG);
  EXPECT_EQ(vih->bmiHeader.biWidth, 1920);
  EXPECT_EQ(vih->bmiHeader.biHeight, 1080);
  EXPECT_EQ(vih->AvgTimePerFrame, 333333);  // the fastest of 1/30, 1/24, 1/15
  // Intervals are in units of 100 ns and are cut, not rounded: 10000000 / 24 is 416666.67 and is
  // kept as 416666, and 10000000 / 15 becomes 666666. They are listed from the shortest, so the
  // first one is also the default interval of the type.
  EXPECT_EQ(formats.front().intervals, (std::vector<std::int64_t>{333333, 416666, 666666}));
  // The four MJPG sizes take places 0 to 3 and the skipped H.264 leaves no gap, so the first YUYV
  // size is at 4.
  const CameraFormat& yuyv = formats[4];
  EXPECT_EQ(yuyv.pixel_format, V4L2_PIX_FMT_YUYV);
  EXPECT_EQ(yuyv.Code().compression, kYuy2);
  EXPECT_EQ(yuyv.Code().bit_count, 16);
  // 16 bits are 2 bytes a pixel, so a full frame takes 1920 * 1080 * 2 = 4147200 bytes.
  EXPECT_EQ(yuyv.Type().VideoInfo()->bmiHeader.biSizeImage, 1920u * 1080 * 2);

  // An empty compression means that the pixel format has no DIB code; its bits are then not
  // compared. BGR24 and RGB24 both give BI_RGB with 24 bits, so the code alone does not tell the
  // two byte orders apart.
  struct Case {
    std::uint32_t v4l2;
    std::optional<std::uint32_t> compression;
    std::uint16_t bits;
  } cases[] = {{V4L2_PIX_FMT_MJPEG, kMjpg, 24},
               {V4L2_PIX_FMT_NV12, dshow::MakeFourcc('N', 'V', '1', '2'), 12},
               {V4L2_PIX_FMT_BGR24, dshow::BI_RGB, 24},
               {V4L2_PIX_FMT_RGB24, dshow::BI_RGB, 24},
               {V4L2_PIX_FMT_H264, std::nullopt, 0},
               {V4L2_PIX_FMT_GREY, std::nullopt, 0}};
  for (const Case& c : cases) {
    auto code = DibCodeOf(c.v4l2);
    // This has to be an ASSERT: past it, a code that is present guarantees an expected compression
    // to dereference.
    ASSERT_EQ(code.has_value(), c.compression.has_value()) << FourccText(c.v4l2);
    if (!code) continue;
    EXPECT_EQ(code->compression, *c.compression) << FourccText(c.v4l2);
    EXPECT_EQ(code->bit_count, c.bits) << FourccText(c.v4l2);
  }
}

// A graph of one V4L2 camera and a sink.
class CameraGraph {
 public:
  // Opens the camera and puts both filters into the graph but connects nothing, so a test can
  // first try formats on the pin or prepare the fake. The sink accepts every type, which leaves
  // the refusal of a format to the camera's side.
  CameraGraph(std::shared_ptr<FakeDeviceAccess> fake, const std::string& devnode)
      : fake_(std::move(fake)) {
    camera_ = OpenCamera(fake_, devnode);
    filter_ = V4l2CameraFilter::Create(camera_, &self_);
    EXPECT_EQ(graph_->AddFilter(filter_.Get(), "Camera"), com::S_OK);
    sink_filter_ = FrameSink::Create([](const dshow::MediaType&) { return true; }, &sink_);
    EXPECT_EQ(graph_->AddFilter(sink_filter_.Get(), "Sink"), com::S_OK);
  }
  // Stops the stream while the filters and the fake still exist, also when a failed ASSERT leaves
  // the test early. It runs after a test's own Stop too, so stopping twice, or without ever having
  // run, has to be harmless.
  ~CameraGraph() { Control()->Stop(); }

  com::HRESULT Connect(const dshow::MediaType& type) {
    // A direct connection puts no converter between the pins, so the sink sees the frames in the
    // very type that was asked for.
    return graph_->ConnectDirect(self_->CapturePin(), sink_->In(), &type);
  }
  ComPtr<dshow::IMediaControl> Control() { return graph_.As<dshow::IMediaControl>(); }
  V4l2VideoPin* Pin() { return self_->CapturePin(); }
  V4l2CameraFilter* Filter() { return self_; }
  FrameSink* Sink() { return sink_; }

 private:
  std::shared_ptr<FakeDeviceAccess> fake_;
  std::shared_ptr<V4l2Camera> camera_;
  ComPtr<dshow::IGraphBuilder> graph_ = dshow::FilterGraph::Create();
  ComPtr<dshow::IBaseFilter> filter_;
  // Borrowed, as is sink_ below: the objects belong to filter_ and sink_filter_, and the pointers
  // are good only as long as those hold them.
  V4l2CameraFilter* self_ = nullptr;
  ComPtr<dshow::IBaseFilter> sink_filter_;
  FrameSink* sink_ = nullptr;
};

TEST(V4l2StreamTest, FramesOfTheNegotiatedFormatArriveWithRisingTimeStamps) {
  auto fake = Fake();
  CameraGraph g(fake, "/dev/video0");
  ASSERT_EQ(g.Connect(Video(kYuy2, 16, 320, 240)), com::S_OK);
  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  ASSERT_TRUE(g.Sink()->WaitForFrames(4, kPatience));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(g.Control()->Stop(), com::S_OK);
  // The streaming thread may be waiting for a frame when Stop is called; it has to leave that wait
  // within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));

  // The frames are taken after Stop, when the stream no longer adds to them. There may be more
  // than the four waited for, so the checks run over all of them.
  const auto frames = g.Sink()->Frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // YUY2 has 2 bytes a pixel: 320 * 240 * 2 = 153600 bytes, with no padding.
    EXPECT_EQ(frames[i].data.size(), 320u * 240 * 2);
    if (i == 0) continue;
    EXPECT_GT(frames[i].start, frames[i - 1].start);
  }
  // The first sample of a run has nothing before it to continue, so it is marked as a
  // discontinuity.
  EXPECT_TRUE(frames.front().discontinuity);
  // The camera was set to what was negotiated, and the stream released its buffers.
  dshow::MediaType now;
  ASSERT_EQ(g.Pin()->GetFormat(&now), com::S_OK);
  EXPECT_EQ(now.VideoInfo()->bmiHeader.biWidth, 320);
  EXPECT_EQ(now.subtype, dshow::MEDIASUBTYPE_YUY2);
}

TEST(V4l2StreamTest, ErroneousBuffersAreDroppedAndCounted) {
  auto fake = Fake();
  CameraGraph g(fake, "/dev/video4");
  ASSERT_EQ(g.Connect(Video(kYuy2, 16, 160, 120)), com::S_OK);
  // The mark is set before Run, so the bad buffers cannot be missed by a stream that is already
  // ahead.
  ASSERT_TRUE(fake->MarkErroneous("yuyv", 3));
  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  ASSERT_TRUE(g.Sink()->WaitForFrames(2, kPatience));
  ASSERT_EQ(g.Control()->Stop(), com::S_OK);
  // Both counters are read after Stop; while streaming, a frame could arrive between the two reads
  // and upset the sum.
  EXPECT_EQ(g.Pin()->DroppedFrames(), 3);
  // Each frame the fake handed out was either delivered or dropped: two good frames and three bad
  // ones make 5 on the fake's side.
  EXPECT_EQ(g.Pin()->DeliveredFrames() + 3, fake->FramesDelivered("yuyv"));
}

TEST(V4l2StreamTest, UnplugEndsTheStreamAndAStalledCameraNeverHoldsUpTheStop) {
  for (const bool unplug : {true, false}) {
    SCOPED_TRACE(unplug ? "unplug" : "stall");
    // Each round has its own fake and graph, so the unplug of the first does not reach the second.
    auto fake = Fake();
    CameraGraph g(fake, "/dev/video4");
    ASSERT_EQ(g.Connect(Video(kYuy2, 16, 160, 120)), com::S_OK);
    ASSERT_EQ(g.Control()->Run(), com::S_OK);
    ASSERT_TRUE(g.Sink()->WaitForFrames(1, kPatience));
    if (unplug) {
      ASSERT_TRUE(fake->Plug("yuyv", false));
      // The stream notices the unplug on its own thread, so the test polls for it, for at most 500
      // * 10 ms = 5 s.
      for (int i = 0; i < 500 && !g.Pin()->StreamEnded(); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      EXPECT_TRUE(g.Pin()->StreamEnded());
    } else {
      // A stalled camera is still present and merely sends no frames. The stream does not end by
      // itself, so there is nothing to poll for and Stop follows at once.
      ASSERT_TRUE(fake->Stall("yuyv", true));
    }
    const auto started = std::chrono::steady_clock::now();
    // Only the time matters here; the result of stopping is left unchecked in both rounds.
    g.Control()->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
  }
}

TEST(V4l2NegotiationTest, BusyCamerasAndUnlistedFormatsAreRefused) {
  auto fake = Fake();
  {
    // The inner scope closes this graph, and with it its use of the camera, before the camera is
    // made busy and opened again.
    CameraGraph g(fake, "/dev/video4");
    // The camera offers YUYV only: 24-bit RGB, and sizes it does not list, are refused.
    dshow::MediaType rgb = Video(dshow::BI_RGB, 24, 320, 240);
    EXPECT_EQ(g.Pin()->SetFormat(&rgb), com::VFW_E_INVALIDMEDIATYPE);
    dshow::MediaType odd = Video(kYuy2, 16, 800, 600);
    EXPECT_EQ(g.Pin()->SetFormat(&odd), com::VFW_E_INVALIDMEDIATYPE);
    dshow::MediaType listed = Video(kYuy2, 16, 352, 288);
    EXPECT_EQ(g.Pin()->SetFormat(&listed), com::S_OK);
  }
  ASSERT_TRUE(fake->SetBusy("yuyv", true));
  // Opening a busy camera and adding its filter still succeed, or the constructor's checks would
  // fail; the refusal comes with the connection.
  CameraGraph g(fake, "/dev/video4");
  EXPECT_TRUE(com::Failed(g.Connect(Video(kYuy2, 16, 160, 120))));
}

TEST(V4l2ControlTest, PropertiesReachTheCameraControlsBothWays) {
  auto fake = Fake();
  auto camera = OpenCamera(fake, "/dev/video0");
  ASSERT_TRUE(camera);
  // on_camera is what the control must hold after the set, and read_back is what the driver then
  // reports. Brightness spreads 1..10000 over -64..64: 5020 gives 5019 / 9999 * 128 = 64.2 steps
  // from the bottom, which is control value 0. That step alone would read as about 5000, so
  // reading 5020 needs the set value to be remembered. Exposure is the reciprocal: 10000 / 33 =
  // 303 units, and 10000 / 303 reads as 33 again.
  struct Case {
    std::uint32_t property;
    std::uint32_t set;
    std::uint32_t control;
    std::int32_t on_camera;
    std::uint32_t read_back;
  } cases[] = {
      {8, 1, V4L2_CID_BRIGHTNESS, -64, 1},         // the bottom of 1..10000
      {8, 10000, V4L2_CID_BRIGHTNESS, 64, 10000},  // and the top
      {8, 5020, V4L2_CID_BRIGHTNESS, 0, 5020},     // a step of a short range reads as set
      {10, 10000, V4L2_CID_CONTRAST, 95, 10000},
      {29, 1, V4L2_CID_GAMMA, 100, 1},
      {15, 0, V4L2_CID_AUTO_WHITE_BALANCE, 0, 0},
      {18, 5000, V4L2_CID_WHITE_BALANCE_TEMPERATURE, 5000, 5000},
      {18, 9000, V4L2_CID_WHITE_BALANCE_TEMPERATURE, 6500, 6500},  // brought into range
      {56, 2, V4L2_CID_POWER_LINE_FREQUENCY, 2, 2},
      {23, 100, V4L2_CID_EXPOSURE_ABSOLUTE, 100, 100},  // 1/100 s is 100 units of 100 µs
      {23, 33, V4L2_CID_EXPOSURE_ABSOLUTE, 303, 33},
      {32, 1, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY, 1},
  };
  // The rows share one camera and run in order. The last one puts the exposure back to automatic,
  // so the check after the loop starts from that state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    ASSERT_EQ(camera->SetProperty(c.property, c.set), com::S_OK);
    // This asks the fake directly and not the driver, so a value the driver merely remembered
    // would not pass.
    EXPECT_EQ(fake->Control("laptop", c.control), c.on_camera);
    std::uint32_t value = 0;
    ASSERT_EQ(camera->GetProperty(c.property, &value), com::S_OK);
    EXPECT_EQ(value, c.read_back);
  }
  // A chosen exposure time turns the automatic exposure off.
  ASSERT_EQ(camera->SetProperty(23, 50), com::S_OK);
  EXPECT_EQ(fake->Control("laptop", V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_MANUAL);

  std::uint32_t value = 0;
  // Properties without a control, and controls this camera lacks, are refused.
  auto yuyv = OpenCamera(fake, "/dev/video4");
  // Gamma is a known property, as the table shows on the other camera; it is refused here because
  // this camera has no such control.
  EXPECT_EQ(yuyv->SetProperty(29, 100), com::E_PROP_ID_UNSUPPORTED);  // no gamma
  // Property 97 has no control behind it at all, so both directions give the same error.
  EXPECT_EQ(camera->SetProperty(97, 1), com::E_PROP_ID_UNSUPPORTED);
  EXPECT_EQ(camera->GetProperty(97, &value), com::E_PROP_ID_UNSUPPORTED);
}

TEST(V4l2ButtonTest, APressSignalsTheEnabledButtonEventAndLatchesProperty2) {
  auto fake = Fake();
  auto camera = OpenCamera(fake, "/dev/video2");
  ASSERT_TRUE(camera);
  auto event = platform::Event::Create(platform::EventReset::kAuto, false);
  // Declared before ks, so it is destroyed after it: the handle stays valid for as long as the
  // enabled event may be signalled.
  dshow::ScopedKsEventHandle handle(event);
  auto ks = V4l2KsHandle::Create(camera);
  dshow::KsEvent enable;
  enable.Set = kCameraEventSet;
  enable.Id = kEventButton;
  enable.Flags = dshow::KSEVENT_TYPE_ENABLE;
  dshow::KsEventData data;
  data.NotificationType = dshow::KSEVENTF_EVENT_HANDLE;
  data.EventHandle = handle.handle();
  std::uint32_t returned = 0;
  ASSERT_EQ(ks->KsRequest(dshow::IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &data, sizeof data,
                          &returned),
            com::S_OK);
  // The watch finds the button's input device; a press may need a moment to be read.
  bool signalled = false;
  // Presses are repeated until one is seen, at most 50 times with 200 ms each, or 10 s. A press
  // made before the watch has opened the input device can be lost.
  for (int i = 0; i < 50 && !signalled; ++i) {
    ASSERT_TRUE(fake->PressButton("fullhd"));
    signalled = platform::WaitOne(*event, 200).signalled();
  }
  ASSERT_TRUE(signalled);
  std::uint32_t pressed = 0;
  // Reading clears the latch: the first read gives 1 and the second 0, even if the loop had to
  // press more than once. It tells that there was a press, not how many.
  ASSERT_EQ(camera->GetProperty(kPropButtonPressed, &pressed), com::S_OK);
  EXPECT_EQ(pressed, 1u);
  ASSERT_EQ(camera->GetProperty(kPropButtonPressed, &pressed), com::S_OK);
  EXPECT_EQ(pressed, 0u);
}

TEST(V4l2DriverTest, TheDriverChoiceAndTheFakesControl) {
  using Sim = DriverChoice::Sim;
  // When ok is false the other two fields are placeholders and are not compared. An empty text
  // means the same as "AUTO".
  struct Case {
    const char* text;
    bool ok, v4l2;
    Sim sim;
  } cases[] = {
      {"", true, true, Sim::kWithoutRealCameras}, {"AUTO", true, true, Sim::kWithoutRealCameras},
      {"v4l2", true, true, Sim::kNever},          {"sim", true, false, Sim::kAlways},
      {"both", true, true, Sim::kAlways},         {"sim,v4l2", true, true, Sim::kAlways},
      {"usb", false, false, Sim::kNever}};
  for (const Case& c : cases) {
    auto choice = ParseDriverChoice(c.text);
    ASSERT_EQ(choice.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(choice->v4l2, c.v4l2) << c.text;
    EXPECT_EQ(choice->sim, c.sim) << c.text;
  }

  auto fake = Fake();
  dshow::DeviceProviderRegistry providers;
  // The same fake is passed twice, so a camera unplugged by a control request is also gone for
  // HasCameras.
  V4l2Driver driver(fake, fake, &providers);
  EXPECT_TRUE(driver.HasCameras());
  // Puts the prefix before the words and returns the reply as text. HandleFakeControl returning
  // true means only that the request was the fake's to answer; a refused command still returns
  // true and says "error" in the reply.
  auto control = [&](std::string words) {
    const std::string request = std::string(kFakeControlPrefix) + words;
    std::vector<std::uint8_t> reply;
    EXPECT_TRUE(driver.HandleFakeControl(
        {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, &reply));
    return std::string(reply.begin(), reply.end());
  };
  // A request is a command and its arguments, each closed by a newline. The reply opens with a
  // line "ok" or "error".
  EXPECT_EQ(control("list\n"), "ok\nfullhd\nlaptop\nyuyv\n");
  EXPECT_EQ(control("unplug\nnone\n"), "error\nno recorded camera \"none\"\n");
  EXPECT_EQ(control("busy\nyuyv\nmaybe\n"), "error\non or off, not \"maybe\"\n");
  EXPECT_EQ(control("dance\n"), "error\nunknown fake command \"dance\"\n");
  for (const char* name : {"fullhd", "laptop", "yuyv"}) {
    EXPECT_EQ(control(std::string("unplug\n") + name + "\n"), "ok\n");
  }
  EXPECT_FALSE(driver.HasCameras());
  // A request for the simulated driver is not the fake's.
  std::vector<std::uint8_t> reply;
  // Without the prefix even a word the fake knows is left alone, so another handler can take the
  // request.
  const std::string sim = "list\n";
  EXPECT_FALSE(driver.HandleFakeControl(
      {reinterpret_cast<const std::uint8_t*>(sim.data()), sim.size()}, &reply));
}

}  // namespace
}  // namespace vidane::drivers::v4l2
