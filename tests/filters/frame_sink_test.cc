/*
 * Feeds FrameSink from a push source and checks which frames it hands on, in what form and with
 * which times. SinkRig connects the two, installs a callback and a listener, and stores what each
 * hook saw as Seen records. The sink's kind and the input header decide whether a frame is passed
 * in the sample's own buffer, converted or decoded. A test checks `connected`, starts the rig,
 * pushes samples and reads the records; the result of Push() shows whether the sink took the
 * sample.
 */
#include "filters/frame_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "dshow/filter_graph.h"
#include "dshow/media_guids.h"
#include "dshow/status.h"
#include "filters/push_source.h"
#include "platform/clock.h"
#include "vfw/bitmap_info.h"
#include "vfw/test_frames.h"

namespace vidane::filters {
namespace {

using com::ComPtr;
using com::HRESULT;
using dshow::BitmapInfoHeader;
using dshow::MediaType;
using dshow::ReferenceTime;
using testing::Header;
using testing::PushSource;
using testing::VideoType;

constexpr std::uint32_t kMjpg = dshow::MakeFourcc('M', 'J', 'P', 'G');
constexpr std::uint32_t kYuy2 = dshow::MakeFourcc('Y', 'U', 'Y', '2');

// What one hook call saw, copied while the call lasted.
struct Seen {
  BitmapInfoHeader input_header;
  BitmapInfoHeader frame_header;
  // Kept only to compare addresses. The contents are read from `bytes`, because the memory behind
  // the pointer may be reused once the hook returns.
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> bytes;
  // Equal to `data` when the frame was passed on without a copy.
  std::uint8_t* sample_pointer = nullptr;
  ReferenceTime start = 0;
  ReferenceTime stop = 0;
  ReferenceTime run_start = 0;
};

Seen Record(const BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
            const BitmapInfoHeader& frame_header, const FrameData& data,
            const ReferenceTime& run_start) {
  Seen s;
  s.input_header = input_header;
  s.frame_header = frame_header;
  s.data = data.data;
  s.size = data.size;
  s.length = data.length;
  // Copies `size` bytes, so for a passed frame the copy covers the whole buffer, beyond the data
  // that was pushed.
  if (data.data) s.bytes.assign(data.data, data.data + data.size);
  sample->GetPointer(&s.sample_pointer);
  // The times come from the sample itself, so a new time shows up here only if the sink has
  // written it to the sample before calling the hooks.
  sample->GetTime(&s.start, &s.stop);
  s.run_start = run_start;
  return s;
}

class RecordingListener : public FrameListener {
 public:
  HRESULT OnFrame(const BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
                  const BitmapInfoHeader& frame_header, const FrameData& data,
                  const ReferenceTime& run_start) override {
    seen.push_back(Record(input_header, sample, frame_header, data, run_start));
    return com::S_OK;
  }
  std::vector<Seen> seen;
};

// A push source connected straight to a frame sink, both paused and then run at `kRunStart`.
class SinkRig {
 public:
  // Half a second in 100 ns units. It is nonzero so that the tests can see the sink subtract it
  // from the times it makes up.
  static constexpr ReferenceTime kRunStart = 5'000'000;

  SinkRig(FrameSinkKind kind, const MediaType& type, std::int32_t buffer_size = 0,
          const vfw::CodecRegistry& codecs = vfw::CodecRegistry::Installed())
      : sink(kind == FrameSinkKind::kVideo ? FrameSink::CreateVideoFrameSink(codecs)
                                           : FrameSink::CreateStillFrameSink(codecs)),
        source(PushSource::Create(type, buffer_size)) {
    // The result is stored because a constructor cannot use the ASSERT macros; each test checks it
    // before running the rig.
    connected = source->Out()->Connect(sink->InputPin(), &type);
    // The callback holds `this` and the sink holds the address of `listener`, so a rig must stay
    // where it was built.
    sink->SetFrameCallback([this](const BitmapInfoHeader& in, dshow::IMediaSample* sample,
                                  const BitmapInfoHeader& frame, const FrameData& data,
                                  const ReferenceTime& run_start) {
      callback_seen.push_back(Record(in, sample, frame, data, run_start));
    });
    sink->SetFrameListener(&listener);
  }
  ~SinkRig() {
    // The graph is stopped and taken apart here, before the members are destroyed: the listener
    // and the records go before the sink that calls them.
    source->Stop();
    sink->Stop();
    // Connected pins hold each other's filters.
    source->Out()->Disconnect();
    sink->InputPin()->Disconnect();
  }

  void Run() {
    // The sink runs first, because it refuses samples while it is stopped.
    sink->Run(kRunStart);
    source->Run(kRunStart);
  }

  // An empty time is sent as a null pointer, which gives a sample without that time. The default
  // times are well above one millisecond, so they reach the hooks unchanged.
  HRESULT Push(std::span<const std::uint8_t> bytes, std::optional<ReferenceTime> start = 400000,
               std::optional<ReferenceTime> stop = 733333) {
    ReferenceTime s = start.value_or(0);
    ReferenceTime e = stop.value_or(0);
    return source->Push(bytes, start ? &s : nullptr, stop ? &e : nullptr);
  }

  ComPtr<FrameSink> sink;
  ComPtr<PushSource> source;
  HRESULT connected = com::E_FAIL;
  RecordingListener listener;
  std::vector<Seen> callback_seen;
};

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  // Steps of 7 run through all 256 values before repeating, so neighbouring bytes differ and a
  // shifted copy does not match.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i * 7);
  return v;
}

bool SameHeader(const BitmapInfoHeader& a, const BitmapInfoHeader& b) {
  // Compares every byte of the header, so a difference in any field counts. The structure is 40
  // bytes without padding.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(FrameSinkPathTest, FamilyTableChoosesThePath) {
  struct Case {
    FrameSinkKind kind;
    std::uint32_t compression;
    std::uint16_t bits;
    FramePath path;
  };
  const std::uint32_t rgb5 = dshow::MakeFourcc('R', 'G', 'B', '5');
  // The video kind never converts: it passes uncompressed formats at any depth listed here and
  // decodes the rest. The still kind passes only 24-bit RGB. It converts 32-bit RGB and RGB5 at
  // both depths, yet decodes plain 16-bit RGB.
  const Case cases[] = {
      {FrameSinkKind::kVideo, dshow::BI_RGB, 24, FramePath::kPass},
      {FrameSinkKind::kVideo, dshow::BI_RGB, 32, FramePath::kPass},
      {FrameSinkKind::kVideo, dshow::BI_RGB, 16, FramePath::kPass},
      {FrameSinkKind::kVideo, dshow::BI_BITFIELDS, 16, FramePath::kPass},
      {FrameSinkKind::kVideo, kMjpg, 24, FramePath::kDecode},
      {FrameSinkKind::kVideo, rgb5, 32, FramePath::kDecode},
      {FrameSinkKind::kStill, dshow::BI_RGB, 24, FramePath::kPass},
      {FrameSinkKind::kStill, dshow::BI_RGB, 32, FramePath::kConvert},
      {FrameSinkKind::kStill, rgb5, 32, FramePath::kConvert},
      {FrameSinkKind::kStill, rgb5, 16, FramePath::kConvert},
      {FrameSinkKind::kStill, dshow::BI_RGB, 16, FramePath::kDecode},
      {FrameSinkKind::kStill, kYuy2, 16, FramePath::kDecode},
  };
  for (const Case& c : cases) {
    BitmapInfoHeader h = Header(8, 8, c.bits, c.compression);
    EXPECT_EQ(ChooseFramePath(c.kind, h), c.path)
        << "kind " << int(c.kind) << " compression " << c.compression << " bits " << c.bits;
  }
}

TEST(FrameSinkTest, OnePinNamedInputAndTheFamilyClassIds) {
  ComPtr<FrameSink> video = FrameSink::CreateVideoFrameSink();
  ComPtr<FrameSink> still = FrameSink::CreateStillFrameSink();
  EXPECT_EQ(video->GetPinCount(), 1);
  EXPECT_EQ(video->GetPin(1), nullptr);
  ComPtr<dshow::IPin> pin;
  EXPECT_EQ(video->FindPin("Input", pin.ReleaseAndGetAddressOf()), com::S_OK);
  // The cast turns the pin into its IPin base, so that both sides compare the same kind of
  // pointer.
  EXPECT_EQ(pin.Get(), static_cast<dshow::IPin*>(video->InputPin()));
  com::CLSID clsid;
  video->GetClassID(&clsid);
  EXPECT_EQ(clsid, kClsidVideoFrameSink);
  still->GetClassID(&clsid);
  EXPECT_EQ(clsid, kClsidStillFrameSink);
  // Every type is acceptable.
  EXPECT_EQ(video->InputPin()->QueryAccept(MediaType(dshow::MEDIATYPE_Audio, dshow::GUID_NULL)),
            com::S_OK);
  // The pin takes any media type, but not a missing allocator.
  EXPECT_EQ(video->InputPin()->NotifyAllocator(nullptr, false), com::E_FAIL);
}

TEST(FrameSinkTest, PassedFramesAreTheSampleBufferItself) {
  const BitmapInfoHeader h = Header(320, 240, 24);
  SinkRig rig(FrameSinkKind::kVideo, VideoType(h));
  ASSERT_EQ(rig.connected, com::S_OK);
  rig.Run();
  const std::vector<std::uint8_t> frame = Bytes(h.biSizeImage);
  ASSERT_EQ(rig.Push(frame), com::S_OK);

  ASSERT_EQ(rig.callback_seen.size(), 1u);
  const Seen& s = rig.callback_seen[0];
  // Equal addresses prove that the frame was not copied on its way to the hook.
  EXPECT_EQ(s.data, s.sample_pointer);
  EXPECT_EQ(s.size, 230400u);
  EXPECT_EQ(s.length, 230400u);
  EXPECT_EQ(s.bytes, frame);
  EXPECT_TRUE(SameHeader(s.input_header, h));
  EXPECT_TRUE(SameHeader(s.frame_header, h));
  EXPECT_EQ(s.run_start, SinkRig::kRunStart);
  EXPECT_EQ(s.start, 400000);
  EXPECT_EQ(s.stop, 733333);
  // The listener is called too, after the callback, with the same frame.
  ASSERT_EQ(rig.listener.seen.size(), 1u);
  EXPECT_EQ(rig.listener.seen[0].data, s.data);
}

TEST(FrameSinkTest, PassedSizeIsTheSampleBufferSize) {
  // The buffer is larger than the frame: the sink reports the buffer's size.
  const BitmapInfoHeader h = Header(16, 16, 24);
  SinkRig rig(FrameSinkKind::kVideo, VideoType(h), 4096);
  ASSERT_EQ(rig.connected, com::S_OK);
  rig.Run();
  ASSERT_EQ(rig.Push(Bytes(100)), com::S_OK);
  ASSERT_EQ(rig.callback_seen.size(), 1u);
  // Neither the 100 bytes pushed nor the 768 bytes of a 16 x 16 picture, so a hook cannot take
  // `size` as the amount of valid picture data in a passed frame.
  EXPECT_EQ(rig.callback_seen[0].size, 4096u);
}

TEST(FrameSinkTest, VideoSinkDecodesMotionJpegToRgb24) {
  const int w = 64, ht = 48;
  const std::vector<std::uint8_t> jpeg = vfw::testing::PatternJpeg(w, ht);
  BitmapInfoHeader h = Header(w, ht, 24, kMjpg);
  // For a compressed format this is room for the data, not the size of the picture; the source
  // gets buffers of the same size.
  h.biSizeImage = 64 * 1024;
  SinkRig rig(FrameSinkKind::kVideo, VideoType(h), 64 * 1024);
  ASSERT_EQ(rig.connected, com::S_OK);
  rig.Run();
  ASSERT_EQ(rig.Push(jpeg), com::S_OK);

  ASSERT_EQ(rig.callback_seen.size(), 1u);
  const Seen& s = rig.callback_seen[0];
  // A decoded frame lies in a buffer of its own, apart from the sample. The two headers differ
  // too: the input header still says MJPG while the frame header describes RGB24.
  EXPECT_NE(s.data, s.sample_pointer);
  EXPECT_TRUE(SameHeader(s.input_header, h));
  EXPECT_EQ(s.frame_header.biSize, 40u);
  EXPECT_EQ(s.frame_header.biWidth, w);
  EXPECT_EQ(s.frame_header.biHeight, ht);
  EXPECT_EQ(s.frame_header.biBitCount, 24);
  EXPECT_EQ(s.frame_header.biCompression, dshow::BI_RGB);
  // 64 pixels of 3 bytes make 192-byte rows, and there are 48 of them.
  EXPECT_EQ(s.frame_header.biSizeImage, 192u * 48u);
  EXPECT_EQ(s.size, 192u * 48u);
  EXPECT_EQ(s.length, s.size);
  // One point near each corner, so a picture flipped in either direction fails. The distance
  // allows for JPEG losses.
  for (auto [x, y] : {std::pair{5, 5}, {60, 5}, {5, 40}, {60, 40}}) {
    EXPECT_LE(vfw::testing::Distance(vfw::testing::PixelAt(s.bytes, 192, ht, x, y),
                                     vfw::testing::PatternPixel(x, y, w, ht)),
              12)
        << x << "," << y;
  }
}

TEST(FrameSinkTest, VideoSinkDecodesYuy2BottomUp) {
  const int w = 32, ht = 16;
  // Top half white, bottom half black, neutral chroma.
  std::vector<std::uint8_t> yuy2(static_cast<std::size_t>(w) * ht * 2);
  for (int y = 0; y < ht; ++y) {
    // YUY2 stores two pixels in four bytes, as luma, U, luma, V, so the loop advances two pixels
    // at a time.
    for (int x = 0; x < w; x += 2) {
      std::uint8_t* p = &yuy2[(static_cast<std::size_t>(y) * w + x) * 2];
      // 235 and 16 are white and black in video range, which should decode to values close to 255
      // and 0.
      const std::uint8_t luma = y < ht / 2 ? 235 : 16;
      p[0] = luma;
      p[1] = 128;
      p[2] = luma;
      p[3] = 128;
    }
  }
  SinkRig rig(FrameSinkKind::kVideo, VideoType(Header(w, ht, 16, kYuy2)));
  ASSERT_EQ(rig.connected, com::S_OK);
  rig.Run();
  ASSERT_EQ(rig.Push(yuy2), com::S_OK);
  ASSERT_EQ(rig.callback_seen.size(), 1u);
  const Seen& s = rig.callback_seen[0];
  ASSERT_EQ(s.size, 96u * 16u);
  // The first row in memory is the bottom of the picture.
  EXPECT_LE(s.bytes[0], 3);
  // The last row in memory is the top of the picture, which is white. The few levels of slack are
  // for rounding in the colour conversion.
  EXPECT_GE(s.bytes[s.size - 1], 252);
}

TEST(FrameSinkTest, StillSinkConvertsRgb32AndKeepsTheConnectionHeader) {
  const BitmapInfoHeader h = Header(640, 480, 32);
  SinkRig rig(FrameSinkKind::kStill, VideoType(h));
  ASSERT_EQ(rig.connected, com::S_OK);
  rig.Run();
  std::vector<std::uint8_t> frame = Bytes(h.biSizeImage, 1);
  ASSERT_EQ(rig.Push(frame), com::S_OK);

  ASSERT_EQ(rig.listener.seen.size(), 1u);
  const Seen& s = rig.listener.seen[0];
  // 640 * 480 * 3 bytes, down from 1228800 at 4 bytes a pixel.
  EXPECT_EQ(s.size, 921600u);
  EXPECT_EQ(s.length, 921600u);
  // The header still says 32 bits although the bytes are now RGB24, so a hook on a still sink
  // cannot use its bit depth to read the data.
  EXPECT_TRUE(SameHeader(s.frame_header, h));
  EXPECT_EQ(s.bytes[0], frame[0]);
  EXPECT_EQ(s.bytes[1], frame[1]);
  EXPECT_EQ(s.bytes[2], frame[2]);
  // Source byte 3, the unused fourth byte of the first pixel, is dropped, so output byte 3 is
  // source byte 4.
  EXPECT_EQ(s.bytes[3], frame[4]);
  // The last pixel starts 4 bytes before the end of the source and its third byte is 2 before the
  // end. Rows of 1920 bytes need no padding that would shift it.
  EXPECT_EQ(s.bytes[921599], frame[640 * 480 * 4 - 2]);
}

TEST(FrameSinkTest, StillSinkPassesRgb24AndDecodesWithTheConnectionHeader) {
  {
    const BitmapInfoHeader h = Header(32, 32, 24);
    SinkRig rig(FrameSinkKind::kStill, VideoType(h));
    ASSERT_EQ(rig.connected, com::S_OK);
    rig.Run();
    ASSERT_EQ(rig.Push(Bytes(h.biSizeImage)), com::S_OK);
    ASSERT_EQ(rig.listener.seen.size(), 1u);
    // RGB24 is the one format in the table that the still sink hands on in the sample's own
    // buffer.
    EXPECT_EQ(rig.listener.seen[0].data, rig.listener.seen[0].sample_pointer);
  }
  {
    BitmapInfoHeader h = Header(64, 48, 24, kMjpg);
    SinkRig rig(FrameSinkKind::kStill, VideoType(h), 64 * 1024);
    ASSERT_EQ(rig.connected, com::S_OK);
    rig.Run();
    ASSERT_EQ(rig.Push(vfw::testing::PatternJpeg(64, 48)), com::S_OK);
    ASSERT_EQ(rig.listener.seen.size(), 1u);
    const Seen& s = rig.listener.seen[0];
    // As with conversion, the still sink reports the connection's header: it says MJPG while the
    // data is decoded RGB24 of 192 * 48 bytes.
    EXPECT_TRUE(SameHeader(s.frame_header, h));
    EXPECT_EQ(s.size, 192u * 48u);
  }
}

TEST(FrameSinkTest, SamplesAreRefusedUnlessConnectedAndStreaming) {
  const BitmapInfoHeader h = Header(16, 16, 24);
  ComPtr<FrameSink> sink = FrameSink::CreateVideoFrameSink();
  // The sink is active here, so only the missing connection can cause the refusal below.
  sink->Pause();
  // Unconnected: refused before any sample method is touched.
  EXPECT_EQ(sink->InputPin()->Receive(nullptr), com::E_FAIL);
  sink->Stop();

  SinkRig rig(FrameSinkKind::kVideo, VideoType(h));
  ASSERT_EQ(rig.connected, com::S_OK);
  // Pausing the source lets Push() get a buffer, so the failure that follows comes from the
  // stopped sink.
  rig.source->Pause();  // the source's allocator is committed, the sink still stopped
  EXPECT_EQ(rig.Push(Bytes(h.biSizeImage)), com::E_FAIL);
  EXPECT_TRUE(rig.callback_seen.empty());
  rig.sink->Pause();
  // Pausing is enough for the sink to take samples. The count of one also shows that the refused
  // frame was dropped, not held back for later.
  EXPECT_EQ(rig.Push(Bytes(h.biSizeImage)), com::S_OK);
  EXPECT_EQ(rig.callback_seen.size(), 1u);
}

TEST(FrameSinkTest, OtherFormatTypesAreSwallowed) {
  MediaType type(dshow::MEDIATYPE_Video, dshow::MEDIASUBTYPE_RGB24);
  type.format_type = dshow::FORMAT_None;
  type.sample_size = 1024;
  SinkRig rig(FrameSinkKind::kVideo, type, 1024);
  ASSERT_EQ(rig.connected, com::S_OK);
  rig.Run();
  // The source is told that the sample was accepted, although neither hook is called for it.
  EXPECT_EQ(rig.Push(Bytes(1024)), com::S_OK);
  EXPECT_TRUE(rig.callback_seen.empty());
  EXPECT_TRUE(rig.listener.seen.empty());
}

TEST(FrameSinkTest, FramesWithoutDecompressorAreRefusedForTheWholeFormat) {
  const std::uint32_t iv50 = dshow::MakeFourcc('I', 'V', '5', '0');
  SinkRig rig(FrameSinkKind::kVideo, VideoType(Header(32, 32, 24, iv50)), 4096);
  // The connection succeeds because the pin takes every type; a missing decompressor only shows
  // when a frame arrives.
  ASSERT_EQ(rig.connected, com::S_OK);
  rig.Run();
  EXPECT_EQ(rig.Push(Bytes(100)), com::E_FAIL);
  // The header has not changed, and the refusal must hold for later frames as well as for the
  // first.
  EXPECT_EQ(rig.Push(Bytes(100)), com::E_FAIL);
  EXPECT_TRUE(rig.callback_seen.empty());
}

TEST(FrameSinkTest, AFrameThatDoesNotDecodeIsRefusedAndTheNextOneDecodes) {
  BitmapInfoHeader h = Header(64, 48, 24, kMjpg);
  SinkRig rig(FrameSinkKind::kVideo, VideoType(h), 64 * 1024);
  ASSERT_EQ(rig.connected, com::S_OK);
  rig.Run();
  // These bytes are not a JPEG picture. The failure costs this one frame, and the decompressor
  // stays ready for the next.
  EXPECT_EQ(rig.Push(Bytes(500)), com::E_FAIL);
  EXPECT_TRUE(rig.callback_seen.empty());
  EXPECT_EQ(rig.Push(vfw::testing::PatternJpeg(64, 48)), com::S_OK);
  EXPECT_EQ(rig.callback_seen.size(), 1u);
}

TEST(FrameSinkTest, SamplesStampedBelowOneMillisecondTakeTheTickCount) {
  platform::ManualClock clock(70'000);
  // The sink's tick count comes from the process clock, so replacing it for this scope makes the
  // new times predictable.
  platform::ScopedProcessClock scoped(clock);
  const BitmapInfoHeader h = Header(16, 16, 24);
  // The second argument is the frame duration, which the sink adds to a made-up start to get the
  // stop time.
  SinkRig rig(FrameSinkKind::kVideo, VideoType(h, 400000));
  ASSERT_EQ(rig.connected, com::S_OK);
  rig.Run();
  const std::vector<std::uint8_t> frame = Bytes(h.biSizeImage);
  // Milliseconds become 100 ns units, less the run start: 700000000 - 5000000 = 695000000, with
  // the stop at 695400000.
  const ReferenceTime restamped = 70'000LL * 10'000 - SinkRig::kRunStart;

  struct Case {
    std::optional<ReferenceTime> start;
    std::optional<ReferenceTime> stop;
    ReferenceTime want_start;
    ReferenceTime want_stop;
  };
  // One millisecond is 10000 units: a start of 9999 is replaced together with its stop, while
  // 10000 is kept. A start of -9999 is replaced too.
  const Case cases[] = {
      {0, 0, restamped, restamped + 400000},        {9999, 20000, restamped, restamped + 400000},
      {-9999, 0, restamped, restamped + 400000},    {10000, 20000, 10000, 20000},
      {123456789, 123789122, 123456789, 123789122},
  };
  for (const Case& c : cases) {
    // Cleared in each pass so that index 0 is the sample just pushed.
    rig.callback_seen.clear();
    ASSERT_EQ(rig.Push(frame, c.start, c.stop), com::S_OK);
    ASSERT_EQ(rig.callback_seen.size(), 1u);
    EXPECT_EQ(rig.callback_seen[0].start, c.want_start) << *c.start;
    EXPECT_EQ(rig.callback_seen[0].stop, c.want_stop) << *c.start;
  }

  // A sample without times keeps what the previous sample left: here a real time, so it is not
  // restamped and stays without times.
  rig.callback_seen.clear();
  // This relies on the last row of the table having a real start time, so a row that gets
  // restamped must not be moved to the end.
  ASSERT_EQ(rig.Push(frame, std::nullopt, std::nullopt), com::S_OK);
  ASSERT_EQ(rig.callback_seen.size(), 1u);
  EXPECT_EQ(rig.callback_seen[0].start, 0);
}

TEST(FrameSinkTest, TheFirstSampleWithoutTimesIsRestamped) {
  platform::ManualClock clock(1'000);
  platform::ScopedProcessClock scoped(clock);
  const BitmapInfoHeader h = Header(16, 16, 24);
  SinkRig rig(FrameSinkKind::kVideo, VideoType(h, 333333));
  ASSERT_EQ(rig.connected, com::S_OK);
  rig.Run();
  // No earlier sample has left a time behind, so the sink treats this one as starting below one
  // millisecond and stamps it.
  ASSERT_EQ(rig.Push(Bytes(h.biSizeImage), std::nullopt, std::nullopt), com::S_OK);
  ASSERT_EQ(rig.callback_seen.size(), 1u);
  // 1000 ms is 10000000 units; less the run start, the sample begins at 5000000 and stops one
  // frame later at 5333333.
  EXPECT_EQ(rig.callback_seen[0].start, 1'000LL * 10'000 - SinkRig::kRunStart);
  EXPECT_EQ(rig.callback_seen[0].stop, 1'000LL * 10'000 - SinkRig::kRunStart + 333333);
}

TEST(FrameSinkTest, EndOfStreamSendsNothingToTheGraph) {
  ComPtr<dshow::IGraphBuilder> graph = dshow::FilterGraph::Create();
  ComPtr<FrameSink> sink = FrameSink::CreateVideoFrameSink();
  // The sink must belong to a graph, since otherwise an event would have nowhere to go and the
  // check below would prove nothing.
  ASSERT_EQ(graph->AddFilter(sink.Get(), "sink"), com::S_OK);
  EXPECT_EQ(sink->InputPin()->EndOfStream(), com::S_OK);
  ComPtr<dshow::IMediaEvent> events = graph.As<dshow::IMediaEvent>();
  ASSERT_TRUE(events);
  std::int32_t code = 0;
  std::intptr_t p1 = 0, p2 = 0;
  // With a timeout of 0 the call does not wait, and E_ABORT means that the event queue is empty.
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 0), com::E_ABORT);
  graph->RemoveFilter(sink.Get());
}

TEST(FrameSinkTest, RunRemembersItsStartTimeAndStopAlwaysSucceeds) {
  ComPtr<FrameSink> sink = FrameSink::CreateVideoFrameSink();
  EXPECT_EQ(sink->RunStartTime(), 0);
  EXPECT_EQ(sink->Run(777), com::S_OK);
  // This is the value that the hooks receive as `run_start` and that restamping subtracts.
  EXPECT_EQ(sink->RunStartTime(), 777);
  dshow::FilterState state;
  sink->GetState(0, &state);
  EXPECT_EQ(state, dshow::State_Running);
  EXPECT_EQ(sink->Stop(), com::S_OK);
  // Stopping a filter that is already stopped succeeds as well, so cleanup code can call it
  // without checking the state.
  EXPECT_EQ(sink->Stop(), com::S_OK);
  sink->GetState(0, &state);
  EXPECT_EQ(state, dshow::State_Stopped);
}

}  // namespace
}  // namespace vidane::filters
