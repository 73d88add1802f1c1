/*
 * Drives a simulated camera through the DirectShow-style interfaces a capture program would use,
 * and compares the answers with the device's own state. The fixture builds one device with one
 * filter on it, and a test that needs other options replaces both in mid-test. Requests reach the
 * device by two routes, the filter's property set and the kernel-streaming handle found through
 * the capture pin, and both are expected to show the same values. The tests run from properties
 * and pin layout through format negotiation to malformed requests, device memory and events.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/ks_sets.h"
#include "drivers/sim_camera_device.h"
#include "drivers/sim_camera_filter.h"
#include "dshow/capture_graph_builder.h"
#include "dshow/ks_event_handles.h"
#include "dshow/media_guids.h"
#include "dshow/pin_utils.h"
#include "platform/event.h"
#include "platform/waitable.h"

namespace vidane::drivers {
namespace {

using com::ComPtr;
using com::HRESULT;

// Options are applied in the order given, on top of the default camera. A refused option is
// recorded as a test failure, but the loop goes on and the configuration is still returned.
SimCameraConfig Camera(std::vector<std::string> options = {}) {
  SimCameraConfig config = DefaultCamera("Test Cam");
  for (const std::string& option : options) {
    Status s = ApplyCameraOption(&config, option);
    EXPECT_TRUE(s.ok()) << option;
  }
  return config;
}

// A property request as the device layer lays it out: set, id, flags, then eight bytes (of which
// the memory read uses the last four for the address).
std::vector<std::uint8_t> PropertyRequest(const com::Guid& set, std::uint32_t id,
                                          std::uint32_t flags, std::uint32_t address = 0) {
  // The zero fill matters: the four bytes between the flags and the address are not written below,
  // so they go out as zero. The set takes bytes 0 to 15, the id 16 to 19 and the flags 20 to 23.
  std::vector<std::uint8_t> bytes(kPropertyRequestBytes, 0);
  std::memcpy(bytes.data(), &set, sizeof set);
  std::memcpy(bytes.data() + 16, &id, 4);
  std::memcpy(bytes.data() + 20, &flags, 4);
  std::memcpy(bytes.data() + kMemoryAddressOffset, &address, 4);
  return bytes;
}

// Holds the device and the filter under test, with helpers for each way of talking to them. The
// helpers look up their interface on every call, so they follow the current filter after Make has
// run again.
class SimCameraTest : public ::testing::Test {
 protected:
  // Can be called again inside a test to change cameras. Interface pointers that the test took
  // earlier keep their reference to the earlier filter and do not move to the new one, so they
  // must be fetched again when the new camera is meant.
  void Make(SimCameraConfig config) {
    device_ = std::make_shared<SimCameraDevice>(std::move(config));
    filter_ = SimCameraFilter::Create(device_, &camera_);
  }
  void SetUp() override { Make(Camera()); }

  // The kernel-streaming handle the way the device layer finds it: IKsObject on the capture pin.
  dshow::IKsHandle* Handle() {
    // The search is repeated on each call, so after Make it finds the new filter's capture pin.
    // The object found is stored in the fixture because the returned handle is a plain pointer,
    // and the stored reference is what holds its source.
    auto builder = dshow::CaptureGraphBuilder::Create();
    HRESULT hr =
        builder->FindInterface(&dshow::PIN_CATEGORY_CAPTURE, filter_.Get(), dshow::IKsObject::kIid,
                               ks_object_.ReleaseAndGetVoidAddressOf());
    EXPECT_EQ(hr, com::S_OK);
    return ks_object_ ? ks_object_->KsGetObjectHandle() : nullptr;
  }
  // Reads one 32-bit property through the handle, with the full 32-byte request and a 4-byte value
  // buffer. The returned byte count is checked only on success, so a caller can also use this to
  // look at a failure code.
  HRESULT GetValue(std::uint32_t id, std::uint32_t* value) {
    auto request = PropertyRequest(kCameraPropertySet, id, dshow::KSPROPERTY_TYPE_GET);
    std::uint32_t returned = 0;
    HRESULT hr =
        Handle()->KsRequest(dshow::IOCTL_KS_PROPERTY, request.data(), 32, value, 4, &returned);
    if (hr == com::S_OK) {
      EXPECT_EQ(returned, 4u);
    }
    return hr;
  }
  // The value buffer is the by-value parameter itself, so its address is good only for the
  // duration of this call. No byte count is asked for.
  HRESULT SetValue(std::uint32_t id, std::uint32_t value) {
    auto request = PropertyRequest(kCameraPropertySet, id, dshow::KSPROPERTY_TYPE_SET);
    return Handle()->KsRequest(dshow::IOCTL_KS_PROPERTY, request.data(), 32, &value, 4, nullptr);
  }
  // The handle to signal travels in the buffer that sits in the output position, after the request
  // proper. Its stated size is a parameter of its own so that a test can claim a shorter buffer
  // than the one really passed.
  HRESULT EnableEvent(std::uint32_t event, std::uint32_t handle, std::uint32_t out_size = 16) {
    dshow::KsEvent request{kCameraEventSet, event, dshow::KSEVENT_TYPE_ENABLE};
    dshow::KsEventData data{dshow::KSEVENTF_EVENT_HANDLE, handle, 0};
    return Handle()->KsRequest(dshow::IOCTL_KS_ENABLE_EVENT, &request, sizeof request, &data,
                               out_size, nullptr);
  }
  // Reads one property through the filter instead of the handle. The value starts as 0xDEADBEEF so
  // that a Get which reports success without writing anything does not look like a real 0. Reading
  // is not free of effects for each property: a button press is used up by the read.
  std::uint32_t FilterProperty(std::uint32_t id) {
    auto props = filter_.As<dshow::IKsPropertySet>();
    std::uint8_t instance[400] = {};
    std::uint32_t value = 0xDEADBEEF, returned = 0;
    EXPECT_EQ(props->Get(kCameraPropertySet, id, instance, sizeof instance, &value, 4, &returned),
              com::S_OK);
    EXPECT_EQ(returned, 4u);
    return value;
  }

  // Shared with the filter, so a test can change properties or fire events behind the filter's
  // back, or put a second filter on the same device.
  std::shared_ptr<SimCameraDevice> device_;
  ComPtr<dshow::IBaseFilter> filter_;
  // A plain pointer to the object behind filter_, for calls that are not on the COM interface.
  // Make sets both together, and filter_ holds the reference.
  SimCameraFilter* camera_ = nullptr;
  ComPtr<dshow::IKsObject> ks_object_;
};

// A write is tried by both routes, the filter's property set and the handle, and the value is read
// again afterwards, so a write that returns an error yet still changes the id would be caught.
TEST_F(SimCameraTest, ProductIdIsPropertyFortyFiveAndReadOnly) {
  EXPECT_EQ(FilterProperty(kPropProductId), kDefaultProductId);
  auto props = filter_.As<dshow::IKsPropertySet>();
  std::uint32_t value = 0x1234;
  EXPECT_EQ(props->Set(kCameraPropertySet, kPropProductId, nullptr, 0, &value, 4),
            com::E_ACCESSDENIED);
  EXPECT_NE(SetValue(kPropProductId, value), com::S_OK);
  EXPECT_EQ(FilterProperty(kPropProductId), kDefaultProductId);

  Make(Camera({"pid=0x0C0E"}));
  EXPECT_EQ(FilterProperty(kPropProductId), 0x0C0Eu);
  std::uint32_t support = 0;
  // The property-set pointer was taken before Make, so the checks from here on go to the first
  // camera's filter. That makes no difference to them, as they concern support flags, an unknown
  // set and a short buffer rather than the product id.
  ASSERT_EQ(props->QuerySupported(kCameraPropertySet, 8, &support), com::S_OK);
  EXPECT_EQ(support, dshow::KSPROPERTY_SUPPORT_GET | dshow::KSPROPERTY_SUPPORT_SET);
  EXPECT_EQ(props->Get(dshow::AMPROPSETID_Pin, 0, nullptr, 0, &value, 4, nullptr),
            com::E_PROP_SET_UNSUPPORTED);
  // Three bytes cannot hold the 4-byte value, and the request is refused instead of being cut
  // short.
  EXPECT_EQ(props->Get(kCameraPropertySet, 8, nullptr, 0, &value, 3, nullptr), com::E_INVALIDARG);
}

// The order in which the option names the pins does not decide their order on the filter. For
// example "still,capture" gives capture first and still second.
TEST_F(SimCameraTest, PinsAnswerTheirCategories) {
  struct Case {
    const char* pins;
    std::vector<dshow::Guid> categories;
  };
  for (const Case& c : std::vector<Case>{
           {"capture,preview,still",
            {dshow::PIN_CATEGORY_CAPTURE, dshow::PIN_CATEGORY_PREVIEW, dshow::PIN_CATEGORY_STILL}},
           {"preview", {dshow::PIN_CATEGORY_PREVIEW}},
           {"still,capture", {dshow::PIN_CATEGORY_CAPTURE, dshow::PIN_CATEGORY_STILL}}}) {
    Make(Camera({std::string("pins=") + c.pins}));
    auto pins = dshow::PinsOf(filter_.Get());
    // Has to stop the test on a mismatch, because the loop below indexes the expected categories
    // by pin number.
    ASSERT_EQ(pins.size(), c.categories.size()) << c.pins;
    for (std::size_t i = 0; i < pins.size(); ++i) {
      dshow::Guid category;
      ASSERT_EQ(dshow::GetPinCategory(pins[i].Get(), &category), com::S_OK);
      EXPECT_EQ(category, c.categories[i]) << c.pins << " pin " << i;
      EXPECT_EQ(dshow::DirectionOf(pins[i].Get()), dshow::PINDIR_OUTPUT);
    }
  }
}

// A null category puts no limit on which pin may answer, while a category narrows the search to
// matching pins. Both forms must find the video control interface, and stream configuration must
// be reachable on the still pin as well as on the capture pin.
TEST_F(SimCameraTest, GraphBuilderFindsTheControlInterfaces) {
  auto builder = dshow::CaptureGraphBuilder::Create();
  ComPtr<dshow::IAMVideoControl> control;
  EXPECT_EQ(builder->FindInterface(nullptr, filter_.Get(), dshow::IAMVideoControl::kIid,
                                   control.ReleaseAndGetVoidAddressOf()),
            com::S_OK);
  EXPECT_EQ(
      builder->FindInterface(&dshow::PIN_CATEGORY_CAPTURE, filter_.Get(),
                             dshow::IAMVideoControl::kIid, control.ReleaseAndGetVoidAddressOf()),
      com::S_OK);
  for (const dshow::Guid* category : {&dshow::PIN_CATEGORY_CAPTURE, &dshow::PIN_CATEGORY_STILL}) {
    ComPtr<dshow::IAMStreamConfig> config;
    EXPECT_EQ(builder->FindInterface(category, filter_.Get(), dshow::IAMStreamConfig::kIid,
                                     config.ReleaseAndGetVoidAddressOf()),
              com::S_OK);
  }
  ASSERT_NE(Handle(), nullptr);
}

// Each entry of the formats option becomes one capability, at the index of its place in the list.
TEST_F(SimCameraTest, StreamCapsListEveryFormat) {
  Make(Camera({"formats=160x120:RGB24,640x480:MJPG@15,320x240:YUY2"}));
  auto config =
      ComPtr<dshow::IPin>(camera_->PinWithRole(SimPinRole::kCapture)).As<dshow::IAMStreamConfig>();
  std::int32_t count = 0, size = 0;
  ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), com::S_OK);
  ASSERT_EQ(count, 3);
  // The caps buffers below are fixed at 128 bytes, so a larger reported size must end the test
  // before GetStreamCaps writes into them.
  ASSERT_EQ(size, 128);
  struct Want {
    int width, height;
    dshow::Guid subtype;
    std::uint16_t bits;
    dshow::ReferenceTime interval;
  };
  // A rate after "@" becomes a frame interval in 100 ns units: 15 frames a second gives 10,000,000
  // / 15 = 666,666 after truncation. Entries without a rate get the default interval. MJPG reports
  // 24 bits per pixel although its data is compressed.
  const Want want[] = {{160, 120, dshow::MEDIASUBTYPE_RGB24, 24, kDefaultFrameInterval},
                       {640, 480, dshow::MEDIASUBTYPE_MJPG, 24, dshow::kUnitsPerSecond / 15},
                       {320, 240, dshow::MEDIASUBTYPE_YUY2, 16, kDefaultFrameInterval}};
  for (int i = 0; i < count; ++i) {
    dshow::MediaType type;
    std::uint8_t caps[128];
    ASSERT_EQ(config->GetStreamCaps(i, &type, caps), com::S_OK);
    const dshow::VideoInfoHeader* vih = type.VideoInfo();
    ASSERT_NE(vih, nullptr);
    EXPECT_EQ(type.major_type, dshow::MEDIATYPE_Video);
    EXPECT_EQ(type.subtype, want[i].subtype);
    EXPECT_EQ(vih->bmiHeader.biWidth, want[i].width);
    EXPECT_EQ(vih->bmiHeader.biHeight, want[i].height);
    EXPECT_EQ(vih->bmiHeader.biBitCount, want[i].bits);
    EXPECT_EQ(vih->AvgTimePerFrame, want[i].interval);
    // Copied out instead of cast in place, since a byte array has no guarantee of the structure's
    // alignment.
    dshow::VideoStreamConfigCaps c;
    std::memcpy(&c, caps, sizeof c);
    EXPECT_EQ(c.guid, dshow::FORMAT_VideoInfo);
    EXPECT_EQ(c.InputSize.cx, want[i].width);
    EXPECT_EQ(c.MaxOutputSize.cy, want[i].height);
    EXPECT_EQ(c.MinFrameInterval, want[i].interval);
  }
  dshow::MediaType type;
  std::uint8_t caps[128];
  // The first index past the end is the normal end of the list, so it gives S_FALSE, which is not
  // a failure code. A negative index is an argument error.
  EXPECT_EQ(config->GetStreamCaps(3, &type, caps), com::S_FALSE);
  EXPECT_EQ(config->GetStreamCaps(-1, &type, caps), com::E_INVALIDARG);
}

// Builds a video type from the few header fields the format checks look at. An interval of 0
// leaves the choice of rate to the camera, which then uses the one it lists.
dshow::MediaType VideoType(int width, int height, std::uint32_t compression, std::uint16_t bits,
                           dshow::ReferenceTime interval = 0) {
  dshow::VideoInfoHeader vih;
  vih.AvgTimePerFrame = interval;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = bits;
  vih.bmiHeader.biCompression = compression;
  return dshow::MakeVideoType(vih);
}

TEST_F(SimCameraTest, SetFormatTakesListedSizesAsRgbAndRefusesOthers) {
  auto config =
      ComPtr<dshow::IPin>(camera_->PinWithRole(SimPinRole::kCapture)).As<dshow::IAMStreamConfig>();
  struct Case {
    dshow::MediaType type;
    bool accepted;
  };
  // The default camera gives 24-bit RGB at each size it lists, in whatever compression, but gives
  // a compressed format only where that very pair is listed. Hence 1280x720 passes as RGB and
  // 160x120 fails as MJPG. A negative height, the mark of a top-down picture, is refused too.
  const Case cases[] = {
      {VideoType(160, 120, dshow::BI_RGB, 24), true},
      {VideoType(640, 480, dshow::BI_RGB, 24), true},
      {VideoType(1280, 720, dshow::BI_RGB, 24), true},  // listed as MJPG only
      {VideoType(640, 480, kFourccMjpg, 24), true},
      {VideoType(640, 480, kFourccYuy2, 16), true},
      {VideoType(800, 600, dshow::BI_RGB, 24), false},
      {VideoType(160, 120, kFourccMjpg, 24), false},  // not listed in that compression
      {VideoType(320, 240, dshow::BI_RGB, 32), false},
      {VideoType(320, -240, dshow::BI_RGB, 24), false},
      {dshow::MakeAudioType(dshow::WaveFormatEx{}), false},
  };
  for (const Case& c : cases) {
    // Taken before the call so that a refused type can be shown to leave the current format as it
    // was. The rows share one pin, so this is whatever the last accepted row set.
    const dshow::MediaType before = [&] {
      dshow::MediaType t;
      config->GetFormat(&t);
      return t;
    }();
    HRESULT hr = config->SetFormat(&c.type);
    dshow::MediaType now;
    ASSERT_EQ(config->GetFormat(&now), com::S_OK);
    // Read only in the accepted branch, because the audio row carries no video header.
    const dshow::VideoInfoHeader* asked = c.type.VideoInfo();
    if (c.accepted) {
      EXPECT_EQ(hr, com::S_OK) << asked->bmiHeader.biWidth << "x" << asked->bmiHeader.biHeight;
      EXPECT_EQ(now.VideoInfo()->bmiHeader.biWidth, asked->bmiHeader.biWidth);
      EXPECT_EQ(now.VideoInfo()->bmiHeader.biCompression, asked->bmiHeader.biCompression);
      EXPECT_EQ(now.VideoInfo()->AvgTimePerFrame, kDefaultFrameInterval);  // 0 asks for the listed
    } else {
      EXPECT_EQ(hr, com::VFW_E_INVALIDMEDIATYPE);
      EXPECT_EQ(now, before);
    }
  }
  // Frame intervals are kept within 1/120 s .. 1 s.
  for (auto [asked, kept] : {std::pair<dshow::ReferenceTime, dshow::ReferenceTime>{1, 83333},
                             {660000, 660000},
                             {50000000, dshow::kUnitsPerSecond}}) {
    // At 10,000,000 units a second, an interval of 1 is raised to 10,000,000 / 120 = 83,333, and
    // 50,000,000, which is five seconds, is lowered to one second. The 660,000 in between is kept
    // exactly, without being rounded to a whole frame rate.
    dshow::MediaType t = VideoType(320, 240, dshow::BI_RGB, 24, asked);
    ASSERT_EQ(config->SetFormat(&t), com::S_OK);
    dshow::MediaType now;
    config->GetFormat(&now);
    EXPECT_EQ(now.VideoInfo()->AvgTimePerFrame, kept) << asked;
  }
  EXPECT_EQ(config->SetFormat(nullptr), com::E_POINTER);

  // A host that rewrites the format block of the current MJPG type to 24-bit RGB, leaving the
  // subtype alone, gets RGB.
  dshow::MediaType mjpg = VideoType(640, 480, kFourccMjpg, 24);
  ASSERT_EQ(config->SetFormat(&mjpg), com::S_OK);
  dshow::MediaType edited;
  ASSERT_EQ(config->GetFormat(&edited), com::S_OK);
  dshow::VideoInfoHeader* vih = edited.VideoInfo();
  vih->bmiHeader.biCompression = dshow::BI_RGB;
  // The stride is rounded up to four bytes, as bitmaps need: 640 * 3 = 1920 is already a multiple,
  // so the picture takes 1920 * 480 = 921,600 bytes.
  vih->bmiHeader.biSizeImage = dshow::DibStride(640, 24) * 480;
  // Makes sure that the header and the subtype now really disagree; without that the check would
  // prove nothing. The header's compression wins, and the subtype read back afterwards has been
  // brought into line with it.
  ASSERT_EQ(edited.subtype, dshow::MEDIASUBTYPE_MJPG);
  ASSERT_EQ(config->SetFormat(&edited), com::S_OK);
  dshow::MediaType now;
  ASSERT_EQ(config->GetFormat(&now), com::S_OK);
  EXPECT_EQ(now.subtype, dshow::MEDIASUBTYPE_RGB24);
  EXPECT_EQ(now.VideoInfo()->bmiHeader.biCompression, dshow::BI_RGB);
}

// A camera that converts only the sizes it lists as RGB24, and offers 32- and 16-bit RGB; its
// preview pin keeps its own format whatever is set on the capture pin.
TEST_F(SimCameraTest, EachPinTakesItsListedRgbLayoutsAndKeepsItsOwnFormat) {
  Make(Camera({"rgb24=listed", "formats=320x240:RGB24,640x480:RGB32,160x120:RGB555,"
               "176x144:RGB565"}));
  auto capture =
      ComPtr<dshow::IPin>(camera_->PinWithRole(SimPinRole::kCapture)).As<dshow::IAMStreamConfig>();
  auto preview =
      ComPtr<dshow::IPin>(camera_->PinWithRole(SimPinRole::kPreview)).As<dshow::IAMStreamConfig>();
  struct Case {
    dshow::MediaType type;
    bool accepted;
  };
  // The two 16-bit layouts differ only in the compression field: BI_RGB means 5-5-5 and
  // BI_BITFIELDS stands for 5-6-5 here. So 160x120, listed as RGB555, refuses the bit-field form
  // although the depth matches.
  const Case cases[] = {
      {VideoType(320, 240, dshow::BI_RGB, 24), true},
      {VideoType(640, 480, dshow::BI_RGB, 24), false},  // no conversion at this size
      {VideoType(640, 480, dshow::BI_RGB, 32), true},
      {VideoType(160, 120, dshow::BI_RGB, 16), true},
      {VideoType(160, 120, dshow::BI_BITFIELDS, 16), false},
      {VideoType(176, 144, dshow::BI_BITFIELDS, 16), true},
      {VideoType(176, 144, dshow::BI_RGB, 24), false},
  };
  for (const Case& c : cases) {
    const dshow::BitmapInfoHeader& asked = c.type.VideoInfo()->bmiHeader;
    SCOPED_TRACE(::testing::Message() << asked.biWidth << "x" << asked.biHeight << " "
                                      << asked.biBitCount);
    EXPECT_EQ(capture->SetFormat(&c.type) == com::S_OK, c.accepted);
    dshow::MediaType now;
    ASSERT_EQ(capture->GetFormat(&now), com::S_OK);
    if (c.accepted) {
      EXPECT_EQ(now.VideoInfo()->bmiHeader.biBitCount, asked.biBitCount);
      EXPECT_EQ(now.VideoInfo()->bmiHeader.biCompression, asked.biCompression);
    }
    dshow::MediaType own;
    ASSERT_EQ(preview->GetFormat(&own), com::S_OK);
    // 320 is the width of the first listed format. It must hold after each row, including those
    // that have just moved the capture pin to another size.
    EXPECT_EQ(own.VideoInfo()->bmiHeader.biWidth, 320);
  }
  // Four of the seven rows are accepted, and only those count as changes, including the first,
  // which asks for the first listed format. The last row is refused, so the 176x144 RGB565 format
  // of the row before it is still in force.
  EXPECT_EQ(device_->StreamReport(), "capture 176x144:RGB565 changes=4\n");
}

// Values live in the device and not in a filter, so a value written through the handle can be read
// through the filter, and from a second filter as well.
TEST_F(SimCameraTest, PropertiesRoundTripThroughTheHandleAndTheFilter) {
  std::uint32_t value = 0;
  ASSERT_EQ(GetValue(kPropProductId, &value), com::S_OK);
  EXPECT_EQ(value, kDefaultProductId);
  ASSERT_EQ(SetValue(8, 1234), com::S_OK);
  ASSERT_EQ(GetValue(8, &value), com::S_OK);
  EXPECT_EQ(value, 1234u);
  EXPECT_EQ(FilterProperty(8), 1234u);
  // Any id is kept, and a second filter on the same device sees the same values.
  ASSERT_EQ(SetValue(97, 0xFFFFFFFF), com::S_OK);
  SimCameraFilter* other = nullptr;
  auto second = SimCameraFilter::Create(device_, &other);
  std::uint32_t returned = 0;
  ASSERT_EQ(second.As<dshow::IKsPropertySet>()->Get(kCameraPropertySet, 97, nullptr, 0, &value, 4,
                                                    &returned),
            com::S_OK);
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST_F(SimCameraTest, MalformedRequestsAreRefusedWithinTheirBuffers) {
  dshow::IKsHandle* handle = Handle();
  // A well-formed read of property 8. Rows that use it are wrong in just one respect, so the error
  // can be put down to that.
  auto get = PropertyRequest(kCameraPropertySet, 8, dshow::KSPROPERTY_TYPE_GET);
  std::uint8_t out[8];
  std::memset(out, 0xAB, sizeof out);
  struct Case {
    const char* what;
    std::uint32_t code;
    std::vector<std::uint8_t> in;
    std::uint32_t in_size;
    std::uint32_t out_size;
    HRESULT want;
  };
  // In the raw flags 1 is get, 2 is set and 3 is both. A request cut to 28 bytes ends right before
  // the address. The read past the end starts on the last byte and asks for two. With address
  // 0xFFFFFFFF and length 2, a 32-bit sum wraps to 1, so a bounds check on that sum alone would
  // let it through.
  const Case cases[] = {
      {"short request", dshow::IOCTL_KS_PROPERTY, get, 23, 4, com::E_INVALIDARG},
      {"short value", dshow::IOCTL_KS_PROPERTY, get, 32, 3, com::E_INVALIDARG},
      {"both flags", dshow::IOCTL_KS_PROPERTY, PropertyRequest(kCameraPropertySet, 8, 3), 32, 4,
       com::E_INVALIDARG},
      {"unknown set", dshow::IOCTL_KS_PROPERTY, PropertyRequest(dshow::AMPROPSETID_Pin, 0, 1), 32,
       4, com::E_PROP_SET_UNSUPPORTED},
      {"memory without address", dshow::IOCTL_KS_PROPERTY,
       PropertyRequest(kRegisterPropertySet, 1, 1, 0), 28, 1, com::E_INVALIDARG},
      {"memory past the end", dshow::IOCTL_KS_PROPERTY,
       PropertyRequest(kRegisterPropertySet, 1, 1, kDeviceMemoryBytes - 1), 32, 2,
       com::E_INVALIDARG},
      {"memory address wraps", dshow::IOCTL_KS_PROPERTY,
       PropertyRequest(kRegisterPropertySet, 1, 1, 0xFFFFFFFF), 32, 2, com::E_INVALIDARG},
      {"memory write", dshow::IOCTL_KS_PROPERTY, PropertyRequest(kRegisterPropertySet, 1, 2, 0), 32,
       1, com::E_INVALIDARG},
      {"other register", dshow::IOCTL_KS_PROPERTY, PropertyRequest(kRegisterPropertySet, 2, 1, 0),
       32, 1, com::E_PROP_ID_UNSUPPORTED},
      {"unknown request", dshow::IOCTL_KS_METHOD, get, 32, 4, com::E_NOTIMPL},
  };
  for (const Case& c : cases) {
    // The buffers are exactly the sizes given, so a read or write past them trips the sanitizer.
    std::vector<std::uint8_t> in(c.in.begin(), c.in.begin() + c.in_size);
    std::vector<std::uint8_t> value(c.out_size, 0xAB);
    // Starts at a value no case would return, so the check below proves that a refused request
    // sets the count to 0. In the same way the 0xAB fill proves that the output was left alone.
    std::uint32_t returned = 99;
    EXPECT_EQ(handle->KsRequest(c.code, in.data(), c.in_size, value.data(), c.out_size, &returned),
              c.want)
        << c.what;
    EXPECT_EQ(returned, 0u) << c.what;
    EXPECT_EQ(value, std::vector<std::uint8_t>(c.out_size, 0xAB)) << c.what;
  }
}

TEST_F(SimCameraTest, DeviceMemoryReadsAtAnAddress) {
  auto request = PropertyRequest(kRegisterPropertySet, kRegisterMemoryRead,
                                 dshow::KSPROPERTY_TYPE_GET, kModeByteAddress);
  std::uint8_t byte = 0;
  std::uint32_t returned = 0;
  ASSERT_EQ(Handle()->KsRequest(dshow::IOCTL_KS_PROPERTY, request.data(), 32, &byte, 1, &returned),
            com::S_OK);
  EXPECT_EQ(byte, kModeByteValue);
  EXPECT_EQ(returned, 1u);
  // The mode byte is the camera's own.
  Make(Camera({"mode=0x01"}));
  // The request bytes do not depend on the camera and are used again, but Handle() must be called
  // afresh to reach the one just made.
  ASSERT_EQ(Handle()->KsRequest(dshow::IOCTL_KS_PROPERTY, request.data(), 32, &byte, 1, &returned),
            com::S_OK);
  EXPECT_EQ(byte, 0x01);

  // A longer read returns the same bytes as the device's own view.
  request = PropertyRequest(kRegisterPropertySet, 1, 1, kDeviceMemoryBytes - 16);
  // Sixteen bytes from kDeviceMemoryBytes - 16 end exactly at the end of the memory, the last
  // position where a read of this length is still allowed.
  std::uint8_t bytes[16], expected[16];
  ASSERT_EQ(Handle()->KsRequest(dshow::IOCTL_KS_PROPERTY, request.data(), 32, bytes, 16, &returned),
            com::S_OK);
  ASSERT_EQ(device_->ReadMemory(kDeviceMemoryBytes - 16, expected), com::S_OK);
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
}

TEST_F(SimCameraTest, EnabledEventsAreSignalledWhenFired) {
  // Auto-reset, so each successful wait also clears the event. The later checks that it is not set
  // depend on this.
  auto event = platform::Event::Create(platform::EventReset::kAuto, false);
  dshow::ScopedKsEventHandle handle(event);
  EXPECT_FALSE(device_->PressButton());  // nothing enabled yet
  ASSERT_EQ(EnableEvent(kEventButton, handle.handle()), com::S_OK);
  EXPECT_TRUE(device_->EventEnabled(kEventButton));
  EXPECT_FALSE(device_->EventEnabled(kEventPower));

  // Puts the property at a known 0, so the 1 read below must come from the press that follows.
  device_->SetProperty(kPropButtonPressed, 0);
  ASSERT_TRUE(device_->PressButton());
  EXPECT_TRUE(platform::WaitOne(*event, 1000).signalled());
  // A press is read once; the event without a press reads 0.
  EXPECT_EQ(FilterProperty(kPropButtonPressed), 1u);
  EXPECT_EQ(FilterProperty(kPropButtonPressed), 0u);
  ASSERT_TRUE(device_->PressButton());
  std::uint32_t value = 7;
  ASSERT_EQ(GetValue(kPropButtonPressed, &value), com::S_OK);
  EXPECT_EQ(value, 1u);
  // A press with value 0 still signals the event but leaves 0 to be read. This press and the one
  // before it set the same auto-reset event with no wait between them, so they add up to one
  // signal. The single wait below clears it, as the loop further down requires.
  ASSERT_TRUE(device_->PressButton(0));
  EXPECT_EQ(FilterProperty(kPropButtonPressed), 0u);
  EXPECT_TRUE(platform::WaitOne(*event, 1000).signalled());

  // Each event kind sets the properties that describe it.
  struct Case {
    // The event to enable, the call that fires it, and the property ids with the values they must
    // hold afterwards.
    std::uint32_t event;
    std::function<bool()> fire;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> properties;
  };
  const Case cases[] = {
      {kEventVideoButton, [&] { return device_->VideoButton(5); }, {{kPropVideoButton, 5}}},
      {kEventVideoSignal, [&] { return device_->VideoSignal(2); }, {{kPropVideoSignal, 2}}},
      {kEventPower,
       [&] { return device_->PowerEvent(3, 4); },
       {{kPropPowerFirst, 3}, {kPropPowerSecond, 4}}},
  };
  for (const Case& c : cases) {
    // Each kind gets an event of its own, so a signal sent to the wrong registration shows up as
    // this one staying clear or the button's event being set.
    auto own = platform::Event::Create(platform::EventReset::kAuto, false);
    dshow::ScopedKsEventHandle own_handle(own);
    ASSERT_EQ(EnableEvent(c.event, own_handle.handle()), com::S_OK) << c.event;
    ASSERT_TRUE(c.fire()) << c.event;
    EXPECT_TRUE(platform::WaitOne(*own, 1000).signalled()) << c.event;
    EXPECT_FALSE(event->IsSet()) << c.event;  // only the event it belongs to
    for (auto [id, value] : c.properties) EXPECT_EQ(FilterProperty(id), value) << id;
  }

  // Disabling by handle, and an event that has gone, stop the signals.
  dshow::KsEventData data{dshow::KSEVENTF_EVENT_HANDLE, handle.handle(), 0};
  ASSERT_EQ(
      Handle()->KsRequest(dshow::IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0, nullptr),
      com::S_OK);
  EXPECT_FALSE(device_->PressButton());
  EXPECT_FALSE(event->IsSet());
  {
    auto brief = platform::Event::Create(platform::EventReset::kAuto, false);
    dshow::ScopedKsEventHandle brief_handle(brief);
    ASSERT_EQ(EnableEvent(kEventButton, brief_handle.handle()), com::S_OK);
  }
  // No disable request was sent: the end of the block took away the handle and the event, and that
  // alone must end the registration.
  EXPECT_FALSE(device_->EventEnabled(kEventButton));
  EXPECT_FALSE(device_->PressButton());
}

TEST_F(SimCameraTest, BadEventRequestsAreRefused) {
  auto event = platform::Event::Create(platform::EventReset::kAuto, false);
  dshow::ScopedKsEventHandle handle(event);
  // Id 2 is not an event of this set. The lines after it try a handle that was not given out, a
  // zero handle, and event data stated as 15 bytes, one fewer than the 16 that work.
  EXPECT_EQ(EnableEvent(2, handle.handle()), com::E_PROP_ID_UNSUPPORTED);
  EXPECT_EQ(EnableEvent(kEventButton, handle.handle() + 1000), com::E_INVALIDARG);
  EXPECT_EQ(EnableEvent(kEventButton, 0), com::E_INVALIDARG);
  EXPECT_EQ(EnableEvent(kEventButton, handle.handle(), 15), com::E_INVALIDARG);
  // A valid event id under the property set's GUID, so it is the set that must be refused and not
  // the id.
  dshow::KsEvent other{kCameraPropertySet, kEventButton, dshow::KSEVENT_TYPE_ENABLE};
  dshow::KsEventData data{dshow::KSEVENTF_EVENT_HANDLE, handle.handle(), 0};
  EXPECT_EQ(Handle()->KsRequest(dshow::IOCTL_KS_ENABLE_EVENT, &other, sizeof other, &data,
                                sizeof data, nullptr),
            com::E_PROP_SET_UNSUPPORTED);
  dshow::KsEvent ok{kCameraEventSet, kEventButton, dshow::KSEVENT_TYPE_ENABLE};
  data.NotificationType = 2;
  EXPECT_EQ(Handle()->KsRequest(dshow::IOCTL_KS_ENABLE_EVENT, &ok, sizeof ok, &data, sizeof data,
                                nullptr),
            com::E_INVALIDARG);
  EXPECT_EQ(Handle()->KsRequest(dshow::IOCTL_KS_ENABLE_EVENT, &ok, sizeof ok - 1, &data,
                                sizeof data, nullptr),
            com::E_INVALIDARG);
  // None of the refused requests may leave a registration behind, even where the event id itself
  // was valid.
  EXPECT_FALSE(device_->EventEnabled(kEventButton));
}

}  // namespace
}  // namespace vidane::drivers
