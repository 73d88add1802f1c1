// Stills of a VideoDevice on a fake camera: frames are fed from a thread of the test as the
// camera's streaming thread would deliver them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/class_factory.h"
#include "com/class_table.h"
#include "platform/clock.h"
#include "platform/registry_store.h"
#include "platform/temp_dir.h"
#include "runtime/core_names.h"
#include "runtime/fake_camera_device.h"
#include "runtime/plug_test_support.h"
#include "runtime/recorded_shutter_sound.h"
#include "runtime/still_processor.h"
#include "runtime/video_device.h"
#include "runtime/video_test_support.h"
#include "vfw/codec_registry.h"

namespace vidane::runtime {
namespace {

using ::testing::ElementsAre;
using testing::FakeCameraState;
using ::testing::IsEmpty;
using testing::RuntimeStandIn;
using testing::WaitingWindows;

constexpr WindowHandle kPlugWindow = 9000;

// The byte a test frame of width x height holds at `index`: different for every size, so a
// picture shows which frame it came from.
std::uint8_t PatternByte(std::int32_t width, std::size_t index) {
  return static_cast<std::uint8_t>((index * 7 + static_cast<std::size_t>(width)) % 251);
}

std::vector<std::uint8_t> PatternFrame(CaptureSize size) {
  std::vector<std::uint8_t> frame(
      static_cast<std::size_t>(((size.width * 24 + 31) & ~31) / 8 * size.height));
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = PatternByte(size.width, i);
  return frame;
}

// A camera whose frames are compressed with `compression` (the device layer decodes such frames
// itself; this one hands them on as they are).
class CompressedCamera final : public CameraDeviceApi {
 public:
  CompressedCamera(std::unique_ptr<CameraDeviceApi> inner, std::uint32_t compression)
      : inner_(std::move(inner)), compression_(compression) {}
  void SetFrameCallback(filters::FrameCallback cb) override { inner_->SetFrameCallback(cb); }
  bool OpenCamera(const device::DeviceRecord& r, WindowHandle w, std::uint16_t width,
                  std::uint16_t height) override {
    return inner_->OpenCamera(r, w, width, height);
  }
  void CloseCamera() override { inner_->CloseCamera(); }
  bool SetImageSize(std::int32_t w, std::int32_t h) override { return inner_->SetImageSize(w, h); }
  std::optional<std::int32_t> FindFormatIndex(std::int32_t w, std::int32_t h) override {
    return inner_->FindFormatIndex(w, h);
  }
  std::optional<dshow::BitmapInfoHeader> CurrentFormat() const override {
    std::optional<dshow::BitmapInfoHeader> f = inner_->CurrentFormat();
    if (f) {
      f->biCompression = compression_;
      f->biSizeImage = 0;
    }
    return f;
  }
  std::vector<dshow::VideoInfoHeader> Formats() const override { return inner_->Formats(); }
  dshow::ReferenceTime GetRunStartTime() const override { return 0; }
  std::int32_t Family11Mode() const override { return 2; }
  bool SetPropertyByType(const device::DeviceRecord*, std::int32_t, std::int32_t) override {
    return false;
  }
  bool GetPropertyByType(const device::DeviceRecord*, std::int32_t, std::int32_t*) override {
    return false;
  }
  std::int32_t PassKsProperty(const std::uint8_t*, std::uint32_t, std::uint8_t*,
                              std::uint32_t) override {
    return -1;
  }

 private:
  std::unique_ptr<CameraDeviceApi> inner_;
  const std::uint32_t compression_;
};

// The picture StillProcessor was given, when it is registered.
struct Handed {
  std::int32_t family = -1, mode = -1, width = 0, height = 0;
  std::uint8_t first_byte = 0;
  int calls = 0;
};
class TestStillProcessor final : public IStillProcessor, public com::ObjectBase {
 public:
  // `handed` is written on the still's thread and read by the test after the still.
  TestStillProcessor(com::IUnknown* outer, Handed* handed) : ObjectBase(outer), handed_(handed) {}
  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override {
    if (iid == IStillProcessor::kIid) return GetInterface(static_cast<IStillProcessor*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  com::HRESULT Reserved4() override { return com::E_NOTIMPL; }
  com::HRESULT Reserved5() override { return com::E_NOTIMPL; }
  com::HRESULT Reserved6() override { return com::E_NOTIMPL; }
  com::HRESULT Reserved7() override { return com::E_NOTIMPL; }
  com::HRESULT ProcessStill(std::int32_t family, std::int32_t mode, std::uint8_t* pixels,
                            std::int32_t width, std::int32_t height) override {
    *handed_ = {family, mode, width, height, pixels[0], handed_->calls + 1};
    pixels[0] = 0xAB;  // the component may work on the picture in place
    return com::S_OK;
  }

 private:
  Handed* const handed_;
};

class VideoDeviceStillTest : public ::testing::Test {
 protected:
  VideoDeviceStillTest() {
    windows_.Open(kPlugWindow);
    camera_->Offer(5, 2);
    camera_->Offer(160, 120);
    camera_->Offer(320, 240);
    camera_->Offer(640, 480);
    record_.ordinal = 1;
    record_.family = 6;
  }
  ~VideoDeviceStillTest() override {
    StopFeeding();
    device_.reset();
  }

  // Starts the device at the size; `clock` null: the real clock.
  void Start(CaptureSize size, platform::Clock* clock = nullptr,
             std::function<std::unique_ptr<CameraDeviceApi>()> make = nullptr) {
    VideoDevice::Services services{&windows_, nullptr,
                                   make ? make : testing::FakeCameraFactory(camera_), clock};
    services.shutter_sound = &sound_;
    device_ = std::make_unique<VideoDevice>(services);
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    ASSERT_TRUE(device_->Start(&record_, size.width, size.height));
  }

  // Feeds frames of the camera's current size from a thread until stopped; `make` builds each,
  // and the frame header says `bits` and `compression`.
  void Feed(std::function<std::vector<std::uint8_t>(CaptureSize)> make = PatternFrame,
            std::uint16_t bits = 24, std::uint32_t compression = 0) {
    feeding_.store(true);
    feeder_ = std::thread([this, make, bits, compression] {
      while (feeding_.load()) {
        filters::FrameCallback cb;
        {
          platform::LockHolder h(camera_->lock);
          cb = camera_->callback;
        }
        const CaptureSize size = camera_->Current();
        std::vector<std::uint8_t> frame = make(size);
        dshow::BitmapInfoHeader header;
        header.biSize = 40;
        header.biWidth = size.width;
        header.biHeight = size.height;
        header.biPlanes = 1;
        header.biBitCount = bits;
        header.biCompression = compression;
        filters::FrameData data{frame.data(), static_cast<std::uint32_t>(frame.size()),
                                static_cast<std::uint32_t>(frame.size())};
        if (cb) cb(header, nullptr, header, data, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void StopFeeding() {
    feeding_.store(false);
    if (feeder_.joinable()) feeder_.join();
  }

  std::vector<std::uint8_t> Destination(CaptureSize size) {
    return std::vector<std::uint8_t>(
        VideoStills::kBitmapInfoHeaderBytes +
            static_cast<std::size_t>(((size.width * 24 + 31) & ~31) / 8 * size.height),
        0xEE);
  }
  bool Capture(std::vector<std::uint8_t>& out, CaptureSize size, std::uint16_t bits = 24,
               const std::string& sound = "", std::int32_t hand_off = 0) {
    return device_->stills().CaptureStill(out, static_cast<std::uint16_t>(size.width),
                                          static_cast<std::uint16_t>(size.height), bits, sound,
                                          hand_off, 0, 0, 0);
  }
  std::optional<CaptureSize> CaptureSizeNow() {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return device_->GetCaptureSize();
  }

  ServerMutexes mutexes_;
  platform::testing::TempDir dir_;
  WaitingWindows windows_;
  RuntimeStandIn runtime_{kPlugWindow};
  testing::RecordedShutterSound sound_;
  std::shared_ptr<FakeCameraState> camera_ = std::make_shared<FakeCameraState>();
  device::DeviceRecord record_;
  std::unique_ptr<VideoDevice> device_;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

dshow::BitmapInfoHeader HeaderAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  dshow::BitmapInfoHeader h;
  std::memcpy(&h, bytes.data() + offset, sizeof h);
  return h;
}

TEST_F(VideoDeviceStillTest, AStillAtTheCurrentSizeLeavesTheCameraAlone) {
  Start({320, 240});
  Feed();
  std::vector<std::uint8_t> out = Destination({320, 240});
  ASSERT_TRUE(Capture(out, {320, 240}, 24, "/sounds/click.wav"));

  const dshow::BitmapInfoHeader h = HeaderAt(out, 0);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 320);
  EXPECT_EQ(h.biHeight, 240);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biCompression, 0u);
  EXPECT_EQ(h.biSizeImage, 230400u);
  const std::vector<std::uint8_t> frame = PatternFrame({320, 240});
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin() + 40));
  EXPECT_THAT(camera_->SizeRequests(), IsEmpty());
  EXPECT_THAT(sound_.Played(), ElementsAre("/sounds/click.wav"));
}

TEST_F(VideoDeviceStillTest, AStillAtAnotherSizeSwitchesForOneFrameAndBack) {
  Start({640, 480});
  Feed();
  std::vector<std::uint8_t> out = Destination({320, 240});
  ASSERT_TRUE(Capture(out, {320, 240}));

  EXPECT_THAT(camera_->SizeRequests(), ElementsAre(CaptureSize{320, 240}, CaptureSize{640, 480}));
  EXPECT_EQ(CaptureSizeNow(), (CaptureSize{640, 480}));
  EXPECT_EQ(HeaderAt(out, 0).biSizeImage, 230400u);
  const std::vector<std::uint8_t> frame = PatternFrame({320, 240});
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin() + 40));
  EXPECT_THAT(sound_.Played(), IsEmpty());  // no sound asked for
}

TEST_F(VideoDeviceStillTest, ADestinationTooSmallIsRefusedUntouched) {
  Start({320, 240});
  std::vector<std::uint8_t> out = Destination({320, 240});
  out.pop_back();
  EXPECT_FALSE(Capture(out, {320, 240}));
  // Sides beyond the codecs' limit are refused whatever the destination holds.
  EXPECT_FALSE(Capture(out, {VideoStills::kMaxStillSide + 1, 1}));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

// A camera that keeps its size when the still asks another: the frame that comes is not the
// picture asked for, and the still fails at once instead of coming back cropped or padded.
TEST_F(VideoDeviceStillTest, AFrameOfAnotherSizeThanAskedFailsTheStill) {
  {
    platform::LockHolder h(camera_->lock);
    camera_->refused.push_back({640, 480});
  }
  Start({320, 240});
  Feed();
  std::vector<std::uint8_t> out = Destination({640, 480});
  EXPECT_FALSE(Capture(out, {640, 480}));
  EXPECT_EQ(CaptureSizeNow(), (CaptureSize{320, 240}));
  // The size the camera streams still works.
  std::vector<std::uint8_t> ok = Destination({320, 240});
  EXPECT_TRUE(Capture(ok, {320, 240}));
}

// 16-bit frames: 5 bits each of red, green and blue, widened to 8 with the low bits clear. Rows
// keep their own padding on both sides.
TEST_F(VideoDeviceStillTest, SixteenBitFramesAreWidened) {
  struct Case {
    CaptureSize size;
    std::uint16_t first, second;  // the first two pixels of the bottom row
    std::uint16_t second_row;     // the first pixel of the next row
    std::uint8_t bgr[3][3];       // what those three become
  };
  const Case cases[] = {
      {{160, 120}, 0x7FFF, 0x001F, 0x7C00, {{0xF8, 0xF8, 0xF8}, {0xF8, 0, 0}, {0, 0, 0xF8}}},
      // 5 pixels: 16-bit rows of 12 bytes (2 of padding), 24-bit rows of 16 (1 of padding).
      {{5, 2}, 0x03E0, 0x001F, 0x7FFF, {{0, 0xF8, 0}, {0xF8, 0, 0}, {0xF8, 0xF8, 0xF8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.width);
    Start(c.size);
    const std::size_t in_stride = static_cast<std::size_t>(((c.size.width * 16 + 31) & ~31) / 8);
    Feed(
        [&c, in_stride](CaptureSize) {
          std::vector<std::uint8_t> frame(in_stride * static_cast<std::size_t>(c.size.height));
          std::memcpy(frame.data(), &c.first, 2);
          std::memcpy(frame.data() + 2, &c.second, 2);
          std::memcpy(frame.data() + in_stride, &c.second_row, 2);
          return frame;
        },
        16);
    std::vector<std::uint8_t> out = Destination(c.size);
    ASSERT_TRUE(Capture(out, c.size, 16));
    StopFeeding();
    const std::size_t out_stride = static_cast<std::size_t>(((c.size.width * 24 + 31) & ~31) / 8);
    const std::uint8_t* pixels = out.data() + 40;
    EXPECT_EQ(std::memcmp(pixels, c.bgr[0], 3), 0);
    EXPECT_EQ(std::memcmp(pixels + 3, c.bgr[1], 3), 0);
    EXPECT_EQ(std::memcmp(pixels + out_stride, c.bgr[2], 3), 0);
    // Row padding is zero, never left over from the destination.
    EXPECT_EQ(pixels[out_stride - 1], 0);
    device_.reset();
  }
}

TEST_F(VideoDeviceStillTest, CompressedFramesAreDecodedThroughTheCodecs) {
  // A flat colour, compressed as the camera would send it.
  const CaptureSize size{160, 120};
  std::vector<std::uint8_t> rgb = std::vector<std::uint8_t>(160 * 3 * 120);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = 40;
    rgb[i + 1] = 120;
    rgb[i + 2] = 200;
  }
  auto opened = vfw::OpenCodec(vfw::kCodecTypeVideo, vfw::kFourCCMjpg, vfw::CodecMode::kCompress);
  ASSERT_TRUE(opened.ok());
  vfw::Codec& jpeg = *opened.value();
  const vfw::BitmapInfoHeader in = vfw::Rgb24Header(size.width, size.height);
  vfw::BitmapInfoHeader out_format;
  ASSERT_EQ(jpeg.CompressGetFormat(in, &out_format), vfw::ICERR_OK);
  std::vector<std::uint8_t> compressed(
      static_cast<std::size_t>(jpeg.CompressGetSize(in, out_format)));
  ASSERT_EQ(jpeg.CompressBegin(in, out_format), vfw::ICERR_OK);
  vfw::CompressParams params;
  params.flags = vfw::kCompressKeyFrame;
  params.output_format = &out_format;
  params.output = compressed;
  params.input_format = &in;
  params.input = rgb;
  ASSERT_EQ(jpeg.Compress(params), vfw::ICERR_OK);
  compressed.resize(params.output_size);

  Start(size, nullptr, [this] {
    return std::make_unique<CompressedCamera>(testing::FakeCameraFactory(camera_)(),
                                              vfw::kFourCCMjpg);
  });
  Feed([&compressed](CaptureSize) { return compressed; }, 24, vfw::kFourCCMjpg);
  std::vector<std::uint8_t> out = Destination(size);
  ASSERT_TRUE(Capture(out, size));
  for (std::size_t i = 40; i < out.size(); i += 3) {
    ASSERT_NEAR(out[i], 40, 6) << i;
    ASSERT_NEAR(out[i + 1], 120, 6) << i;
    ASSERT_NEAR(out[i + 2], 200, 6) << i;
  }
}

// On the device's own clock: a still that gets no frame gives up after 15000 ms with nothing
// written, even though the buffer still holds the picture of the still before.
TEST_F(VideoDeviceStillTest, ATimeOutGivesNothingNotTheEarlierPicture) {
  platform::ManualClock clock;
  Start({160, 120}, &clock);
  clock.WaitForSleepers(1);  // the VideoThread, parked in its cycle pause

  // The first still gets its frame.
  std::vector<std::uint8_t> first = Destination({160, 120});
  auto taken = std::async(std::launch::async, [&] { return Capture(first, {160, 120}); });
  clock.WaitForSleepers(2);
  std::thread deliver([this] { camera_->DeliverFrame(); });  // pauses 3 ms after the frame
  ASSERT_TRUE(taken.get());
  clock.WaitForSleepers(2);
  clock.Advance(VideoDevice::kFramePauseMs);
  deliver.join();

  // The second gets none (an undecodable format would leave it pending the same way).
  std::vector<std::uint8_t> second = Destination({160, 120});
  const std::uint32_t start = clock.TickCount();
  auto timed_out = std::async(std::launch::async, [&] { return Capture(second, {160, 120}); });
  while (timed_out.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.SleeperCount() >= 2) {
      clock.Advance(VideoStills::kStillPollMs);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  EXPECT_FALSE(timed_out.get());
  EXPECT_GE(clock.TickCount() - start, VideoStills::kStillTimeoutMs);
  EXPECT_EQ(HeaderAt(second, 0).biWidth, 160);
  EXPECT_TRUE(
      std::all_of(second.begin() + 40, second.end(), [](std::uint8_t b) { return b == 0xEE; }));

  testing::AutoAdvance time(clock);
  device_.reset();
}

TEST_F(VideoDeviceStillTest, SaveStillBitmapWritesTheWholeFileOrNone) {
  Start({320, 240});
  Feed();
  const std::string path = dir_ / "still.bmp";
  ASSERT_TRUE(device_->stills().SaveStillBitmap(path, 0, 240, 24, "", 0, 0, 0));  // 0: current size

  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 230454u);
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');
  std::uint32_t file_size = 0, offset = 0, reserved = 0;
  std::memcpy(&file_size, &bytes[2], 4);
  std::memcpy(&reserved, &bytes[6], 4);
  std::memcpy(&offset, &bytes[10], 4);
  EXPECT_EQ(file_size, 230454u);
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(offset, 54u);
  EXPECT_EQ(HeaderAt(bytes, 14).biWidth, 320);
  const std::vector<std::uint8_t> frame = PatternFrame({320, 240});
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin() + 54));
  // Any BMP reader takes it.
  const std::string identify = "/usr/bin/identify -format '%m %w %h' '" + path + "' > '" +
                               dir_ / "identify.txt" + "' 2>/dev/null";
  if (std::system(identify.c_str()) == 0) {
    std::ifstream id(dir_ / "identify.txt");
    std::string text((std::istreambuf_iterator<char>(id)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "BMP3 320 240");  // the 40-byte information header
  }

  const std::string missing = dir_ / "no such folder/still.bmp";
  EXPECT_FALSE(device_->stills().SaveStillBitmap(missing, 0, 0, 24, "", 0, 0, 0));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(VideoDeviceStillTest, StillProcessorGetsThePictureWhenRegistered) {
  record_.family = 11;
  Start({160, 120});
  Feed();
  std::vector<std::uint8_t> out = Destination({160, 120});
  // Not registered: the still is taken all the same.
  ASSERT_TRUE(Capture(out, {160, 120}, 24, "", 1));

  Handed handed;
  com::ComPtr<com::IClassFactory> factory =
      com::MakeClassFactory<TestStillProcessor, Handed*>(&handed);
  ASSERT_EQ(com::RegisterInprocClass(kStillProcessorClsid, factory.Get()), com::S_OK);
  ASSERT_TRUE(Capture(out, {160, 120}, 24, "", 0));  // no hand-off asked for
  EXPECT_EQ(handed.calls, 0);
  ASSERT_TRUE(Capture(out, {160, 120}, 24, "", 1));
  EXPECT_EQ(com::UnregisterInprocClass(kStillProcessorClsid), com::S_OK);
  EXPECT_EQ(handed.calls, 1);
  EXPECT_EQ(handed.family, 11);
  EXPECT_EQ(handed.mode, 1);  // the fake camera's family-11 mode
  EXPECT_EQ(handed.width, 160);
  EXPECT_EQ(handed.height, 120);
  EXPECT_EQ(handed.first_byte, PatternByte(160, 0));
  EXPECT_EQ(out[40], 0xAB);
}

TEST_F(VideoDeviceStillTest, WithoutAStillPinAHardwareStillFailsAfterItsSound) {
  Start({160, 120});
  std::vector<std::uint8_t> out = Destination({160, 120});
  EXPECT_FALSE(device_->stills().CaptureHardwareStill(out, "/sounds/click.wav", 0));
  EXPECT_THAT(sound_.Played(), ElementsAre("/sounds/click.wav"));
}

}  // namespace
}  // namespace vidane::runtime
