/*
 * Runs the video decompressor filter in a filter graph, between a source that offers one camera
 * type and a sink that takes only 24-bit RGB. A streaming test builds the graph, connects the two
 * pins, pauses the graph and then sends frames, in that order, because buffers are agreed on while
 * connecting. A frame goes from the source's pin through the decoder to the sink's pin, which
 * stores its bytes and flags. The tests read those records as soon as the send returns, so they
 * rely on delivery running to its end within the call. Other tests cover refused formats and the
 * types the filter offers.
 */
#include "vfw/decompressor_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dshow/base_filter.h"
#include "dshow/filter_graph.h"
#include "dshow/input_pin.h"
#include "dshow/media_type.h"
#include "dshow/output_pin.h"
#include "dshow/status.h"
#include "vfw/test_frames.h"
#include "vfw/yuv_decompressor.h"

namespace vidane::vfw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using com::HRESULT;
using dshow::ComPtr;

// Builds the type a camera pin would offer. sample_size ends up in biSizeImage; for MJPG it is an
// upper limit for a frame, for raw formats the exact size.
dshow::MediaType CameraType(FourCC code, int width, int height, std::uint32_t sample_size) {
  dshow::VideoInfoHeader vih;
  // Reference time counts in units of 100 ns, so 333333 is about a thirtieth of a second.
  vih.AvgTimePerFrame = 333333;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = code == kFourCCMjpg ? 24 : 16;
  vih.bmiHeader.biCompression = code;
  vih.bmiHeader.biSizeImage = sample_size;
  return dshow::MakeVideoType(vih);
}

// A camera pin stand-in: offers one type and delivers what the test hands it.
class TestSource final : public dshow::BaseFilter {
 public:
  // BaseFilter is constructed before pin_, so the pin can already ask it for the filter lock.
  explicit TestSource(dshow::MediaType type)
      : BaseFilter(nullptr, com::Guid{}), pin_(this, std::move(type)) {}
  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }
  dshow::IPin* Port() { return &pin_; }

  // Delivers `data`, announcing `new_type` with it when given.
  HRESULT Send(const Bytes& data, const dshow::MediaType* new_type = nullptr) {
    ComPtr<dshow::IMediaSample> sample;
    // The pin's allocator has a single buffer. The ComPtr gives the sample back when Send returns,
    // which frees the buffer for the next call.
    HRESULT hr = pin_.GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
    if (com::Failed(hr)) return hr;
    std::uint8_t* p = nullptr;
    sample->GetPointer(&p);
    // The buffer size was fixed when the pins connected, so a frame sent after a format change
    // must fit the size of the first type as well.
    if (static_cast<std::size_t>(sample->GetSize()) < data.size()) return com::E_FAIL;
    std::memcpy(p, data.data(), data.size());
    sample->SetActualDataLength(static_cast<std::int32_t>(data.size()));
    dshow::ReferenceTime start = 0, stop = 333333;
    sample->SetTime(&start, &stop);
    // The type travels only with the sample that announces the change; later samples carry none
    // and are to be read in the new format.
    if (new_type != nullptr) sample->SetMediaType(new_type);
    // The downstream result is handed back, so a test sees what the decoder answered to this
    // frame.
    return pin_.Deliver(sample.Get());
  }

 private:
  class Pin final : public dshow::BaseOutputPin {
   public:
    Pin(TestSource* filter, dshow::MediaType type)
        : BaseOutputPin(filter, filter->FilterLock(), "Capture"), type_(std::move(type)) {}
    HRESULT CheckMediaType(const dshow::MediaType& type) override {
      // Only the exact type is accepted, so the source cannot connect straight to the RGB sink and
      // the graph has to find a converter.
      return type == type_ ? com::S_OK : com::S_FALSE;
    }
    HRESULT GetMediaType(int position, dshow::MediaType* type) override {
      if (position < 0) return com::E_INVALIDARG;
      // There is one type, at position 0. Later positions end the enumeration with a success code,
      // not an error.
      if (position > 0) return dshow::VFW_S_NO_MORE_ITEMS;
      *type = type_;
      return com::S_OK;
    }
    HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                             dshow::AllocatorProperties* request) override {
      request->cBuffers = 1;
      // Sized from the offered type: the camera of the format change test asks for 4096 bytes,
      // although its I420 frames take only 48.
      request->cbBuffer = static_cast<std::int32_t>(type_.sample_size);
      request->cbAlign = 1;
      dshow::AllocatorProperties actual;
      return allocator->SetProperties(*request, &actual);
    }

   private:
    const dshow::MediaType type_;
  };
  Pin pin_;
};

// A sink that takes 24-bit RGB only and keeps what it receives.
class TestSink final : public dshow::BaseFilter {
 public:
  TestSink() : BaseFilter(nullptr, com::Guid{}), pin_(this) {}
  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }
  dshow::IPin* Port() { return &pin_; }
  const dshow::MediaType& Type() const { return pin_.CurrentMediaType(); }

  // The three vectors grow together, one entry per accepted sample, so the same index in each
  // describes the same frame.
  std::vector<Bytes> frames;
  std::vector<bool> discontinuities;
  std::vector<bool> typed;  // the sample carried a media type

 private:
  class Pin final : public dshow::BaseInputPin {
   public:
    explicit Pin(TestSink* filter)
        : BaseInputPin(filter, filter->FilterLock(), "In"), sink_(filter) {}
    // The format block is required besides the subtype, because the tests read the size and frame
    // time from the connected type.
    HRESULT CheckMediaType(const dshow::MediaType& type) override {
      return type.subtype == dshow::MEDIASUBTYPE_RGB24 && type.VideoInfo() != nullptr
                 ? com::S_OK
                 : com::S_FALSE;
    }
    HRESULT Receive(dshow::IMediaSample* sample) override {
      // The base class checks the sample first. When it answers anything but S_OK, the sample is
      // passed over and leaves no entry in the records.
      HRESULT hr = BaseInputPin::Receive(sample);
      if (hr != com::S_OK) return hr;
      std::uint8_t* p = nullptr;
      sample->GetPointer(&p);
      // The bytes are copied, since the sample's buffer is used again for later frames.
      sink_->frames.emplace_back(p, p + sample->GetActualDataLength());
      sink_->discontinuities.push_back(sample->IsDiscontinuity() == com::S_OK);
      dshow::MediaType type;
      // GetMediaType gives S_OK only when a type is attached to the sample, which is how a format
      // change shows.
      sink_->typed.push_back(sample->GetMediaType(&type) == com::S_OK);
      return com::S_OK;
    }

   private:
    TestSink* const sink_;
  };
  Pin pin_;
};

// converters_ is declared before graph_ and so destroyed after it, because the graph is given a
// pointer to it. The fixture holds its own references to the source and the sink, to send frames
// and read the results.
class DecompressorFilterTest : public ::testing::Test {
 protected:
  // A graph with the source and the sink, and the decompressor among its converters.
  void Build(dshow::MediaType camera_type) {
    RegisterDecompressorFilter(converters_);
    graph_ = dshow::FilterGraph::Create(&converters_);
    source_ = ComPtr<TestSource>::Adopt(com::MakeObject<TestSource>(std::move(camera_type)));
    sink_ = ComPtr<TestSink>::Adopt(com::MakeObject<TestSink>());
    ASSERT_EQ(graph_->AddFilter(source_.Get(), "camera"), com::S_OK);
    ASSERT_EQ(graph_->AddFilter(sink_.Get(), "sink"), com::S_OK);
  }
  ComPtr<dshow::IMediaControl> Control() { return graph_.As<dshow::IMediaControl>(); }
  void TearDown() override {
    // The graph is stopped before the members let go of the filters. graph_ is null when a test
    // never called Build.
    if (graph_) Control()->Stop();
  }

  dshow::ConverterRegistry converters_;
  ComPtr<dshow::IGraphBuilder> graph_;
  ComPtr<TestSource> source_;
  ComPtr<TestSink> sink_;
};

TEST_F(DecompressorFilterTest, IntelligentConnectionPutsItBetweenAnMjpgCameraAndAnRgbSink) {
  Build(CameraType(kFourCCMjpg, 64, 48, 64 * 48 * 3));
  // The source offers only MJPG and the sink takes only RGB24, so success means that a converter
  // was put between them.
  ASSERT_EQ(graph_->Connect(source_->Port(), sink_->Port()), com::S_OK);
  ComPtr<dshow::IBaseFilter> decoder;
  ASSERT_EQ(graph_->FindFilterByName(kDecompressorFilterName, decoder.ReleaseAndGetAddressOf()),
            com::S_OK);

  const dshow::VideoInfoHeader* vih = sink_->Type().VideoInfo();
  ASSERT_NE(vih, nullptr);
  EXPECT_EQ(vih->bmiHeader.biCompression, dshow::BI_RGB);
  EXPECT_EQ(vih->bmiHeader.biBitCount, 24);
  EXPECT_EQ(vih->bmiHeader.biWidth, 64);
  EXPECT_EQ(vih->bmiHeader.biHeight, 48);
  // 64 pixels * 3 bytes = 192 bytes a row, already a multiple of four, times 48 rows = 9216.
  EXPECT_EQ(vih->bmiHeader.biSizeImage, 9216u);
  EXPECT_EQ(vih->AvgTimePerFrame, 333333);

  // Pausing is enough for the filters to take samples; the graph is never set running.
  ASSERT_EQ(Control()->Pause(), com::S_OK);
  const Bytes jpeg = testing::PatternJpeg(64, 48);
  ASSERT_EQ(source_->Send(jpeg), com::S_OK);
  ASSERT_EQ(sink_->frames.size(), 1u);
  ASSERT_EQ(sink_->frames[0].size(), 9216u);
  // Pixel (4,4) lies in the top left quadrant. Were the rows stored the wrong way up, the colour
  // of the bottom left one would be found here.
  EXPECT_LE(testing::Distance(testing::PixelAt(sink_->frames[0], 192, 48, 4, 4),
                              testing::PatternPixel(4, 4, 64, 48)),
            12)
      << "top left, bottom-up rows";

  // A damaged frame is dropped, the stream goes on and marks the gap.
  ASSERT_EQ(source_->Send(Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2)), com::S_OK);
  // The send of half a JPEG still returned S_OK, so the source would not stop, yet no new frame
  // reached the sink.
  EXPECT_EQ(sink_->frames.size(), 1u);
  ASSERT_EQ(source_->Send(jpeg), com::S_OK);
  ASSERT_EQ(sink_->frames.size(), 2u);
  // JPEG frames do not depend on each other, so after the dropped one the same input gives the
  // same bytes.
  EXPECT_EQ(sink_->frames[1], sink_->frames[0]);
  EXPECT_TRUE(sink_->discontinuities[1]);
}

TEST_F(DecompressorFilterTest, AnInputFormatChangeMidStreamIsDecodedToTheSameOutput) {
  const std::size_t size = YuvDecompressor::FrameSize(YuvLayout::kI420, 8, 4);
  Build(CameraType(kFourCCMjpg, 8, 4, 4096));
  ASSERT_EQ(graph_->Connect(source_->Port(), sink_->Port()), com::S_OK);
  ASSERT_EQ(Control()->Pause(), com::S_OK);
  const dshow::MediaType i420 = CameraType(kFourCCI420, 8, 4, static_cast<std::uint32_t>(size));
  // An 8x4 I420 frame is 32 luma bytes followed by two chroma planes of 8, 48 in total. Chroma 128
  // is neutral and luma 16 is video black.
  Bytes black(size, 128);
  std::fill(black.begin(), black.begin() + 32, 16);
  ASSERT_EQ(source_->Send(black, &i420), com::S_OK);
  // No type comes with this frame, so it decodes properly only if the filter kept the I420 format
  // from the one before.
  ASSERT_EQ(source_->Send(black), com::S_OK);
  ASSERT_EQ(sink_->frames.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(sink_->typed[i]) << "the output type did not change";
    // 8 pixels * 3 bytes * 4 rows = 96, the RGB24 size agreed for the MJPG input.
    ASSERT_EQ(sink_->frames[i].size(), 96u);
    EXPECT_LE(
        testing::Distance(testing::PixelAt(sink_->frames[i], 24, 4, 2, 1), testing::Bgr{0, 0, 0}),
        3);
  }
}

TEST_F(DecompressorFilterTest, DecodesYuy2) {
  const std::size_t size = YuvDecompressor::FrameSize(YuvLayout::kYuy2, 8, 4);
  Build(CameraType(kFourCCYuy2, 8, 4, static_cast<std::uint32_t>(size)));
  ASSERT_EQ(graph_->Connect(source_->Port(), sink_->Port()), com::S_OK);
  ASSERT_EQ(Control()->Pause(), com::S_OK);
  Bytes white(size);
  // YUY2 alternates luma and chroma bytes: even offsets get 235, video white, and odd ones the
  // neutral 128.
  for (std::size_t i = 0; i < size; i += 2) white[i] = 235, white[i + 1] = 128;
  ASSERT_EQ(source_->Send(white), com::S_OK);
  ASSERT_EQ(sink_->frames.size(), 1u);
  ASSERT_EQ(sink_->frames[0].size(), 96u);
  // (7,3) is the last pixel of the last picture row, so a conversion that stops short of the edge
  // is noticed.
  EXPECT_LE(testing::Distance(testing::PixelAt(sink_->frames[0], 24, 4, 7, 3),
                              testing::Bgr{255, 255, 255}),
            3);
}

TEST_F(DecompressorFilterTest, NoConnectionForFormatsNoCodecReads) {
  Build(CameraType(MakeFourCC('I', 'V', '5', '0'), 64, 48, 9216));
  EXPECT_EQ(graph_->Connect(source_->Port(), sink_->Port()), dshow::VFW_E_CANNOT_CONNECT);
  ComPtr<dshow::IBaseFilter> decoder;
  // A failed connection must leave the graph as it was, without the decoder that was tried on the
  // way.
  EXPECT_NE(graph_->FindFilterByName(kDecompressorFilterName, decoder.ReleaseAndGetAddressOf()),
            com::S_OK)
      << "the tried converter leaves the graph again";
}

TEST_F(DecompressorFilterTest, OffersOneOutputTypeAndRefusesUncompressedInput) {
  Build(CameraType(kFourCCMjpg, 64, 48, 9216));
  auto filter = DecompressorFilter::Create();
  // filter keeps the reference; decoder is a plain pointer to the same object, used to reach the
  // methods of the concrete class.
  auto* decoder = static_cast<DecompressorFilter*>(filter.Get());
  dshow::MediaType type;
  // The output type is derived from the input's, so there is none to offer until the input pin is
  // connected.
  EXPECT_EQ(decoder->GetMediaType(0, &type), com::E_UNEXPECTED) << "input not connected";

  dshow::VideoInfoHeader rgb;
  rgb.bmiHeader.biWidth = 64;
  rgb.bmiHeader.biHeight = 48;
  rgb.bmiHeader.biBitCount = 24;
  EXPECT_EQ(decoder->CheckInputType(dshow::MakeVideoType(rgb)), dshow::VFW_E_TYPE_NOT_ACCEPTED);
  // The subtype is right but there is no format block, hence no picture size to work with.
  dshow::MediaType no_format(dshow::MEDIATYPE_Video, dshow::MEDIASUBTYPE_MJPG);
  EXPECT_EQ(decoder->CheckInputType(no_format), dshow::VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(decoder->CheckInputType(CameraType(kFourCCMjpg, 64, 48, 9216)), com::S_OK);

  ASSERT_EQ(graph_->AddFilter(filter.Get(), "decoder"), com::S_OK);
  ComPtr<dshow::IPin> in;
  ASSERT_EQ(filter->FindPin("In", in.ReleaseAndGetAddressOf()), com::S_OK);
  // ConnectDirect joins just these two pins and tries no converters, so the decoder under test is
  // the one that gets connected.
  ASSERT_EQ(graph_->ConnectDirect(source_->Port(), in.Get(), nullptr), com::S_OK);
  ASSERT_EQ(decoder->GetMediaType(0, &type), com::S_OK);
  EXPECT_TRUE(type.subtype == dshow::MEDIASUBTYPE_RGB24);
  EXPECT_EQ(type.sample_size, 9216u);
  EXPECT_TRUE(type.fixed_size_samples);
  EXPECT_FALSE(type.temporal_compression);
  // These two calls must leave type as it was, because its format block is copied right after
  // them.
  EXPECT_EQ(decoder->GetMediaType(1, &type), dshow::VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(decoder->GetMediaType(-1, &type), com::E_INVALIDARG);

  // The top-down form of the output is accepted too, other sizes are not.
  dshow::VideoInfoHeader out = *type.VideoInfo();
  out.bmiHeader.biHeight = -48;
  EXPECT_EQ(
      decoder->CheckTransform(CameraType(kFourCCMjpg, 64, 48, 9216), dshow::MakeVideoType(out)),
      com::S_OK);
  // 40 rows against the input's 48: the filter decodes but does not scale or crop.
  out.bmiHeader.biHeight = 40;
  EXPECT_EQ(
      decoder->CheckTransform(CameraType(kFourCCMjpg, 64, 48, 9216), dshow::MakeVideoType(out)),
      dshow::VFW_E_TYPE_NOT_ACCEPTED);
}

}  // namespace
}  // namespace vidane::vfw
