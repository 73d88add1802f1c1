/*
 * Streams a camera's frames into the filter graph through memory-mapped V4L2 buffers. Match picks
 * a listed format, Apply sets it on the device, and current_ keeps it under lock_. Active maps and
 * queues the buffers and starts the camera; Step then dequeues a filled buffer and DeliverFrame
 * sends it on as a FrameSample. A used buffer's index goes to the returned list in MappedBuffers,
 * often from another thread, and Requeue gives it back to the camera at a later Step. Inactive
 * ends the streaming thread before it drops the buffers.
 */
#include "drivers/v4l2/video_pin.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drivers/v4l2/camera_filter.h"
#include "dshow/media_guids.h"
#include "dshow/source_filter.h"
#include "dshow/status.h"
#include "platform/log.h"

namespace vidane::drivers::v4l2 {

using com::HRESULT;
using dshow::ReferenceTime;

namespace {
constexpr char kLog[] = "driver";
constexpr std::int64_t kUnitsPerSecond = 10'000'000;
}  // namespace

// The camera's mapped buffers of one stream; unmapped when the stream and every sample that
// points into them are done.
struct MappedBuffers {
  struct Map {
    void* address = nullptr;
    std::size_t length = 0;
  };
  explicit MappedBuffers(std::shared_ptr<DeviceFile> f) : file(std::move(f)) {}
  ~MappedBuffers() {
    for (const Map& m : maps) {
      if (m.address) file->Unmap(m.address, m.length);
    }
  }
  // Shared ownership keeps the device file open until the last mapping is undone, even when a
  // sample outlives the stream.
  const std::shared_ptr<DeviceFile> file;
  std::vector<Map> maps;  // fixed once the stream starts
  platform::Lock lock;
  // Filled by whichever thread releases a sample and by the streaming thread itself; emptied by
  // Requeue.
  std::vector<std::uint32_t> returned GUARDED_BY(lock);  // buffers to queue again
};

namespace {

// A frame handed downstream: it points into a mapped buffer (given back to the camera when the
// last reference goes) or owns converted bytes.
class FrameSample final : public dshow::IMediaSample {
 public:
  // The size given is the filled part of the buffer, not the mapping's length, so
  // SetActualDataLength cannot grow past the camera's bytes. A new sample starts with one
  // reference, which belongs to its creator.
  FrameSample(std::shared_ptr<MappedBuffers> buffers, std::uint32_t index, std::uint8_t* data,
              std::int32_t size)
      : buffers_(std::move(buffers)), index_(index), data_(data), size_(size), actual_(size) {}
  // Members are initialised in declaration order, so owned_ must stay declared above data_ and
  // size_, which read it here.
  explicit FrameSample(std::vector<std::uint8_t> owned)
      : owned_(std::move(owned)),
        data_(owned_.data()),
        size_(static_cast<std::int32_t>(owned_.size())),
        actual_(size_) {}

  HRESULT QueryInterface(const com::IID& iid, void** out) override {
    if (!out) return com::E_POINTER;
    if (iid == com::IUnknown::kIid || iid == dshow::IMediaSample::kIid) {
      *out = static_cast<dshow::IMediaSample*>(this);
      AddRef();
      return com::S_OK;
    }
    *out = nullptr;
    return com::E_NOINTERFACE;
  }
  com::ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  com::ULONG Release() override {
    // The acquire-release order makes the writes of other holders visible to the thread that drops
    // the last reference and deletes the sample.
    const com::ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      if (buffers_) {
        // The holder's scope must end before the delete below: deleting the sample may drop the
        // last reference to MappedBuffers and destroy this very lock.
        platform::LockHolder h(buffers_->lock);
        buffers_->returned.push_back(index_);
      }
      delete this;
    }
    return left;
  }

  HRESULT GetPointer(std::uint8_t** buffer) override {
    if (!buffer) return com::E_POINTER;
    *buffer = data_;
    return com::S_OK;
  }
  std::int32_t GetSize() override { return size_; }
  HRESULT GetTime(ReferenceTime* start, ReferenceTime* stop) override {
    if (!start || !stop) return com::E_POINTER;
    *start = start_;
    *stop = stop_;
    return com::S_OK;
  }
  HRESULT SetTime(const ReferenceTime* start, const ReferenceTime* stop) override {
    if (start) start_ = *start;
    if (stop) stop_ = *stop;
    return com::S_OK;
  }
  HRESULT IsSyncPoint() override { return com::S_OK; }
  HRESULT SetSyncPoint(bool) override { return com::S_OK; }
  HRESULT IsPreroll() override { return com::S_FALSE; }
  HRESULT SetPreroll(bool) override { return com::S_OK; }
  std::int32_t GetActualDataLength() override { return actual_; }
  HRESULT SetActualDataLength(std::int32_t length) override {
    // The length may shrink and grow again, but only within 0 to size_.
    if (length < 0 || length > size_) return dshow::VFW_E_BUFFER_OVERFLOW;
    actual_ = length;
    return com::S_OK;
  }
  // S_FALSE says that the format has not changed with this sample.
  HRESULT GetMediaType(dshow::MediaType*) override { return com::S_FALSE; }
  HRESULT SetMediaType(const dshow::MediaType*) override { return com::E_NOTIMPL; }
  HRESULT IsDiscontinuity() override { return discontinuity_ ? com::S_OK : com::S_FALSE; }
  HRESULT SetDiscontinuity(bool d) override {
    discontinuity_ = d;
    return com::S_OK;
  }
  HRESULT GetMediaTime(std::int64_t* start, std::int64_t* stop) override {
    // The media time counts frames and each spans one: frame 41 reports 41 to 42. That is why
    // SetMediaTime ignores its stop value.
    if (!start || !stop) return com::E_POINTER;
    *start = media_start_;
    *stop = media_start_ + 1;
    return com::S_OK;
  }
  HRESULT SetMediaTime(const std::int64_t* start, const std::int64_t*) override {
    if (start) media_start_ = *start;
    return com::S_OK;
  }

 private:
  // Private, so that a sample cannot be put on the stack or deleted directly; it ends through
  // Release.
  ~FrameSample() = default;

  const std::shared_ptr<MappedBuffers> buffers_;
  const std::uint32_t index_ = 0;
  std::vector<std::uint8_t> owned_;
  std::uint8_t* const data_;
  const std::int32_t size_;
  std::int32_t actual_;
  std::atomic<com::ULONG> refs_{1};
  ReferenceTime start_ = 0;
  ReferenceTime stop_ = 0;
  std::int64_t media_start_ = 0;
  bool discontinuity_ = false;
};

}  // namespace

V4l2VideoPin::V4l2VideoPin(V4l2CameraFilter* filter, std::shared_ptr<V4l2Camera> camera)
    : LiveStream(filter, "Capture"),
      camera_(std::move(camera)),
      handle_(V4l2KsHandle::Create(camera_)) {
  // The camera's present format when it is a listed one, else the first listed.
  const std::vector<CameraFormat>& formats = camera_->Formats();
  // The camera must list at least one format, each with at least one interval, for these front()
  // calls to be valid.
  Chosen chosen{formats.front(), formats.front().intervals.front()};
  v4l2_format now{};
  now.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // When the query fails or names an unlisted format, the first listed one stays. VIDIOC_G_FMT
  // carries no frame rate, so a match takes its fastest interval.
  if (camera_->File()->Ioctl(VIDIOC_G_FMT, &now) == 0) {
    for (const CameraFormat& f : formats) {
      if (f.pixel_format == now.fmt.pix.pixelformat && f.width == now.fmt.pix.width &&
          f.height == now.fmt.pix.height) {
        chosen = {f, f.intervals.front()};
        break;
      }
    }
  }
  platform::LockHolder h(lock_);
  current_ = chosen;
}

V4l2VideoPin::~V4l2VideoPin() = default;

HRESULT V4l2VideoPin::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IAMStreamConfig::kIid) {
    *out = static_cast<dshow::IAMStreamConfig*>(this);
  } else if (iid == dshow::IKsObject::kIid) {
    *out = static_cast<dshow::IKsObject*>(this);
  } else {
    return LiveStream::NonDelegatingQueryInterface(iid, out);
  }
  NonDelegatingAddRef();
  return com::S_OK;
}

const dshow::Guid& V4l2VideoPin::Category() const { return dshow::PIN_CATEGORY_CAPTURE; }

// Finds the listed format that a media type describes, or nothing; the device is not touched.
// Size, compression and bit count must agree exactly, so a negative (top-down) height never
// matches. When two pixel formats share a code, as MJPG and JPEG do, the one listed first wins.
std::optional<V4l2VideoPin::Chosen> V4l2VideoPin::Match(const dshow::MediaType& type) const {
  if (!(type.major_type == dshow::MEDIATYPE_Video)) return std::nullopt;
  const dshow::VideoInfoHeader* vih = type.VideoInfo();
  if (!vih) return std::nullopt;
  const dshow::BitmapInfoHeader& h = vih->bmiHeader;
  for (const CameraFormat& f : camera_->Formats()) {
    const DibCode code = f.Code();
    if (std::int64_t{f.width} != h.biWidth || std::int64_t{f.height} != h.biHeight ||
        code.compression != h.biCompression || code.bit_count != h.biBitCount) {
      continue;
    }
    // The listed interval nearest the one asked for; none asked takes the fastest.
    std::int64_t interval = f.intervals.front();
    if (vih->AvgTimePerFrame > 0) {
      for (std::int64_t i : f.intervals) {
        // With 333,333 and 666,666 listed, a request for 400,000 is 66,667 from the first and
        // 266,666 from the second, so 333,333 stays. The strict comparison leaves a tie with the
        // faster one.
        if (std::abs(i - vih->AvgTimePerFrame) < std::abs(interval - vih->AvgTimePerFrame)) {
          interval = i;
        }
      }
    }
    return Chosen{f, interval};
  }
  return std::nullopt;
}

// Sets the format and then the interval on the camera, without touching current_; callers record
// the choice after success. A failed format gives `refusal`, so each caller answers with the code
// its own interface expects.
HRESULT V4l2VideoPin::Apply(const Chosen& chosen, HRESULT refusal) {
  DeviceFile& file = *camera_->File();
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = chosen.format.width;
  format.fmt.pix.height = chosen.format.height;
  format.fmt.pix.pixelformat = chosen.format.pixel_format;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  int e = file.Ioctl(VIDIOC_S_FMT, &format);
  if (e == EBUSY) {
    VIDANE_LOG_WARNING(kLog, "%s: the camera is in use by another program (EBUSY)",
                       camera_->Who().c_str());
    return refusal;
  }
  if (e != 0) {
    VIDANE_LOG_WARNING(kLog, "%s: S_FMT %s %ux%u failed: %s", camera_->Who().c_str(),
                       FourccText(chosen.format.pixel_format).c_str(), chosen.format.width,
                       chosen.format.height, std::strerror(e));
    return refusal;
  }
  // S_FMT succeeds even when the driver has adjusted the request to something it supports. The
  // values written back must be compared, or frames would be read with the wrong size or layout.
  if (format.fmt.pix.pixelformat != chosen.format.pixel_format ||
      format.fmt.pix.width != chosen.format.width ||
      format.fmt.pix.height != chosen.format.height) {
    VIDANE_LOG_WARNING(kLog, "%s: asked for %s %ux%u, the camera took %s %ux%u",
                       camera_->Who().c_str(), FourccText(chosen.format.pixel_format).c_str(),
                       chosen.format.width, chosen.format.height,
                       FourccText(format.fmt.pix.pixelformat).c_str(), format.fmt.pix.width,
                       format.fmt.pix.height);
    return refusal;
  }
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The interval is already in 100 ns units, so it serves as numerator over 10,000,000: 333,333 /
  // 10,000,000 s is about 1/30 s.
  parm.parm.capture.timeperframe.numerator = static_cast<std::uint32_t>(chosen.interval);
  parm.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(kUnitsPerSecond);
  e = file.Ioctl(VIDIOC_S_PARM, &parm);
  // ENOTTY means that the device does not know the request, which is not worth a log line.
  if (e != 0 && e != ENOTTY) {
    // The camera keeps its own rate; the picture is what matters.
    VIDANE_LOG_INFO(kLog, "%s: S_PARM failed: %s", camera_->Who().c_str(), std::strerror(e));
  }
  return com::S_OK;
}

// Position 0 is the current format, so a connecting peer is offered the chosen one first.
// Positions from 1 on are the listed formats at their fastest interval: with 3 formats, position 3
// is formats[2] and position 4 ends the list. The current format therefore can appear twice.
HRESULT V4l2VideoPin::GetMediaType(int position, dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  if (position < 0) return com::E_INVALIDARG;
  if (position == 0) {
    platform::LockHolder h(lock_);
    *type = current_.format.Type(current_.interval);
    return com::S_OK;
  }
  const auto& formats = camera_->Formats();
  if (static_cast<std::size_t>(position) > formats.size()) return dshow::VFW_S_NO_MORE_ITEMS;
  *type = formats[static_cast<std::size_t>(position) - 1].Type();
  return com::S_OK;
}

HRESULT V4l2VideoPin::CheckMediaType(const dshow::MediaType& type) {
  return Match(type) ? com::S_OK : com::S_FALSE;
}

// The device goes first, then the base class, then current_, so a refusal at either step leaves
// current_ as it was.
HRESULT V4l2VideoPin::SetMediaType(const dshow::MediaType& type) {
  std::optional<Chosen> chosen = Match(type);
  if (!chosen) return dshow::VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = Apply(*chosen, dshow::VFW_E_TYPE_NOT_ACCEPTED);
  if (com::Failed(hr)) return hr;
  hr = LiveStream::SetMediaType(type);
  if (com::Failed(hr)) return hr;
  // DeliverFrame and GetFormat read current_ from other threads; lock_ is taken only for the
  // assignment, not during the ioctls.
  platform::LockHolder h(lock_);
  current_ = *chosen;
  return com::S_OK;
}

HRESULT V4l2VideoPin::DecideBufferSize(dshow::IMemAllocator* allocator,
                                       dshow::AllocatorProperties* request) {
  // Frames travel in samples of the pin's own; the allocator only has to exist.
  dshow::AllocatorProperties want = *request;
  // Lifts unset or zero values to the least an allocator can be asked for: one buffer of one byte,
  // alignment 1.
  want.cBuffers = std::max(want.cBuffers, 1);
  want.cbBuffer = std::max(want.cbBuffer, 1);
  if (want.cbAlign <= 0) want.cbAlign = 1;
  dshow::AllocatorProperties got;
  return allocator->SetProperties(want, &got);
}

// Requests the buffers, maps and queues each one, switches the camera on and last starts the
// streaming thread. A failure at any step goes through `fail`, which undoes what was done, so a
// later start begins afresh.
HRESULT V4l2VideoPin::Active() {
  DeviceFile& file = *camera_->File();
  const std::string& who = camera_->Who();
  auto fail = [&](const char* what, int e) {
    if (e == EBUSY) {
      VIDANE_LOG_WARNING(kLog, "%s: %s: the camera is in use by another program (EBUSY)",
                         who.c_str(), what);
    } else {
      VIDANE_LOG_WARNING(kLog, "%s: %s failed: %s", who.c_str(), what, std::strerror(e));
    }
    // The mappings go before the request below. A count of 0 frees the kernel's buffers, which a
    // driver may refuse while they are still mapped.
    buffers_.reset();
    v4l2_requestbuffers none{};
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    file.Ioctl(VIDIOC_REQBUFS, &none);
    // An unplugged camera gets a code of its own, so the caller can tell it from other failures.
    return e == ENODEV ? com::VFW_E_NOT_FOUND : com::E_FAIL;
  };
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (int e = file.Ioctl(VIDIOC_REQBUFS, &request)) return fail("REQBUFS", e);
  // The driver writes back how many buffers it granted, which may differ from kBufferCount. The
  // loop below goes by that number, and none at all counts as out of memory.
  if (request.count == 0) return fail("REQBUFS", ENOMEM);
  buffers_ = std::make_shared<MappedBuffers>(camera_->File());
  for (std::uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer b{};
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (int e = file.Ioctl(VIDIOC_QUERYBUF, &b)) return fail("QUERYBUF", e);
    void* address = file.Map(b.length, b.m.offset);
    if (!address) return fail("mmap", ENOMEM);
    // Recorded before QBUF, so that `fail` also unmaps this buffer if queuing it fails. The place
    // in maps equals the buffer index, which DeliverFrame relies on.
    buffers_->maps.push_back({address, b.length});
    if (int e = file.Ioctl(VIDIOC_QBUF, &b)) return fail("QBUF", e);
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (int e = file.Ioctl(VIDIOC_STREAMON, &type)) return fail("STREAMON", e);
  // Both flags are reset before LiveStream::Active starts the thread, because Step and
  // DeliverFrame read them.
  first_frame_ = true;
  ended_.store(false);
  HRESULT hr = LiveStream::Active();
  if (com::Failed(hr)) {
    // The camera must stop first; buffers cannot be freed while it is streaming.
    file.Ioctl(VIDIOC_STREAMOFF, &type);
    return fail("start of the streaming thread", EIO);
  }
  return hr;
}

HRESULT V4l2VideoPin::Inactive() {
  const HRESULT hr = LiveStream::Inactive();  // the streaming thread has ended on return
  DeviceFile& file = *camera_->File();
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Also takes every queued buffer away from the driver, so none is being filled when the mappings
  // go.
  file.Ioctl(VIDIOC_STREAMOFF, &type);
  // Drops only the pin's share: samples still held downstream keep the mappings alive until their
  // release.
  buffers_.reset();
  v4l2_requestbuffers none{};
  none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  none.memory = V4L2_MEMORY_MMAP;
  file.Ioctl(VIDIOC_REQBUFS, &none);
  return hr;
}

void V4l2VideoPin::EndStream(const char* why, int error) {
  // The exchange lets only the first call log; the flag then keeps Step idle until Active clears
  // it. The thread itself goes on running.
  if (ended_.exchange(true)) return;
  VIDANE_LOG_WARNING(kLog, "%s: stream ended: %s%s%s", camera_->Who().c_str(), why,
                     error ? ": " : "", error ? std::strerror(error) : "");
}

void V4l2VideoPin::Requeue() {
  std::vector<std::uint32_t> returned;
  {
    platform::LockHolder h(buffers_->lock);
    // Swapping the list out keeps the lock short: threads that release samples need not wait for
    // the ioctls below.
    returned.swap(buffers_->returned);
  }
  for (std::uint32_t index : returned) {
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (int e = camera_->File()->Ioctl(VIDIOC_QBUF, &b)) {
      if (e == ENODEV) return EndStream("the camera was unplugged", 0);
      VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, kLog, "%s: QBUF %u failed: %s",
                              camera_->Who().c_str(), index, std::strerror(e));
    }
  }
}

// One round of the streaming thread: queue the returned buffers, wait for a frame, dequeue it and
// pass it on or give it back. A result of 0 asks for the next round at once; kIdleWait is returned
// when there is no stream or it has ended.
std::chrono::milliseconds V4l2VideoPin::Step() {
  if (ended_.load() || !buffers_) return kIdleWait;
  Requeue();
  // Requeue may just have found the camera unplugged, so the flag is tested again before polling.
  if (ended_.load()) return kIdleWait;
  DeviceFile& file = *camera_->File();
  // The wait is bounded, so buffers released in the meantime are queued at the next round even
  // when no frame arrives.
  switch (file.Poll(kPollWaitMs)) {
    case PollResult::kTimeout:
      return std::chrono::milliseconds(0);
    case PollResult::kError:
      EndStream("the camera reports an error (unplugged?)", 0);
      return kIdleWait;
    case PollResult::kReady:
      break;
  }
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  if (int e = file.Ioctl(VIDIOC_DQBUF, &b)) {
    // The file is non-blocking: EAGAIN means that no filled buffer was there after all, not that
    // the stream broke.
    if (e == EAGAIN) return std::chrono::milliseconds(0);
    EndStream(e == ENODEV ? "the camera was unplugged" : "DQBUF failed", e == ENODEV ? 0 : e);
    return kIdleWait;
  }
  // Puts the index on the returned list instead of queuing it here, so refilling goes through
  // Requeue at the next round.
  auto give_back = [&] {
    platform::LockHolder h(buffers_->lock);
    buffers_->returned.push_back(b.index);
  };
  // Guards the maps[index] accesses in DeliverFrame.
  if (b.index >= buffers_->maps.size()) return std::chrono::milliseconds(0);
  if (b.flags & V4L2_BUF_FLAG_ERROR) {
    const std::int64_t dropped = ++dropped_;
    VIDANE_LOG_RATE_LIMITED(log::Level::kInfo, kLog,
                            "%s: frame %u marked erroneous by the camera, dropped (%lld so far)",
                            camera_->Who().c_str(), b.sequence, static_cast<long long>(dropped));
    give_back();
    return std::chrono::milliseconds(0);
  }
  // Frames are dequeued while paused too; left alone, the camera would run out of empty buffers
  // and the first frame after the pause would be an old one.
  if (!IsRunning()) {
    give_back();  // paused: the camera keeps streaming, nothing goes on
    return std::chrono::milliseconds(0);
  }
  DeliverFrame(b.index, b);
  return std::chrono::milliseconds(0);
}

void V4l2VideoPin::DeliverFrame(std::uint32_t index, const v4l2_buffer& b) {
  Chosen chosen;
  {
    // A copy is taken so that lock_ is not held during the conversion or during Deliver, which
    // runs code downstream.
    platform::LockHolder h(lock_);
    chosen = current_;
  }
  const CameraFormat& f = chosen.format;
  auto* data = static_cast<std::uint8_t*>(buffers_->maps[index].address);
  // The driver's byte count is capped at the mapping's length, so nothing is read beyond the
  // mapped memory.
  const std::size_t used = std::min<std::size_t>(b.bytesused, buffers_->maps[index].length);
  FrameSample* sample = nullptr;
  if (f.Code().compression == dshow::BI_RGB) {
    // Top-down rows of R, G, B (or B, G, R) become upright rows of B, G, R padded to 4 bytes.
    const std::uint32_t stride = dshow::DibStride(static_cast<std::int32_t>(f.width), 24);
    std::vector<std::uint8_t> dib(std::size_t{stride} * f.height, 0);
    const std::size_t row = std::size_t{f.width} * 3;
    const bool swap = f.pixel_format == V4L2_PIX_FMT_RGB24;
    // Stops at the first row that did not arrive in full; the rest of the picture stays zero,
    // which is black. At width 640 a row takes 1,920 bytes, so 3,000 bytes used yield one row.
    for (std::uint32_t y = 0; y < f.height && (y + 1) * row <= used; ++y) {
      const std::uint8_t* from = data + y * row;
      // The first camera row becomes the last one of the bottom-up picture: at height 480, y = 0
      // goes to row 479.
      std::uint8_t* to = dib.data() + std::size_t{f.height - 1 - y} * stride;
      if (!swap) {
        std::memcpy(to, from, row);
        continue;
      }
      for (std::uint32_t x = 0; x < f.width; ++x) {
        to[3 * x] = from[3 * x + 2];
        to[3 * x + 1] = from[3 * x + 1];
        to[3 * x + 2] = from[3 * x];
      }
    }
    sample = new FrameSample(std::move(dib));
    // The pixels have been copied, so the buffer can go back now rather than when the sample is
    // released.
    platform::LockHolder give(buffers_->lock);
    buffers_->returned.push_back(index);
  } else {
    // No copy is made: the buffer is away from the camera until the last reference goes. Samples
    // held downstream for long leave the camera fewer buffers to fill.
    sample = new FrameSample(buffers_, index, data, static_cast<std::int32_t>(used));
  }
  // Time stamps: the buffer's, counted from the first frame on the stream time.
  const std::int64_t stamp =
      std::int64_t{b.timestamp.tv_sec} * kUnitsPerSecond + std::int64_t{b.timestamp.tv_usec} * 10;
  // The first frame ties the camera's clock to the stream time. If its stamp is 50,000,000 at
  // stream time 2,000,000, a frame stamped 50,333,330 starts at 2,333,330 and, with an interval of
  // 333,333, stops at 2,666,663. The stream time can still be negative just before the start,
  // hence the floor of 0.
  if (first_frame_) {
    first_stamp_ = stamp;
    first_stream_time_ = std::max<ReferenceTime>(StreamNow(), 0);
  }
  ReferenceTime start = first_stream_time_ + (stamp - first_stamp_);
  ReferenceTime stop = start + chosen.interval;
  sample->SetTime(&start, &stop);
  // The camera's own frame counter, so dropped frames show up as gaps.
  const std::int64_t media = b.sequence;
  sample->SetMediaTime(&media, nullptr);
  // Reads and clears the flag in one step, so it must come after the test above. Only the first
  // frame after Active is marked as a discontinuity.
  sample->SetDiscontinuity(std::exchange(first_frame_, false));
  ++delivered_;
  Deliver(sample);
  // Gives up the creator's reference; the sample lives on if someone downstream has added one.
  sample->Release();
}

HRESULT V4l2VideoPin::SetFormat(const dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  // Held throughout, so the stopped state and the connection stay put while the format changes.
  // lock_ is taken inside it, only briefly.
  dshow::RecursiveLockHolder h(PinLock());
  if (!IsStopped()) return dshow::VFW_E_NOT_STOPPED;
  std::optional<Chosen> chosen = Match(*type);
  if (!chosen) return dshow::VFW_E_INVALIDMEDIATYPE;
  // Rebuilt from the match rather than taken from the caller, so the peer sees the listed interval
  // that will really be used.
  const dshow::MediaType wanted = chosen->format.Type(chosen->interval);
  const com::ComPtr<dshow::IPin> peer(GetConnected());
  if (!peer) {
    HRESULT hr = Apply(*chosen, dshow::VFW_E_INVALIDMEDIATYPE);
    if (com::Failed(hr)) return hr;
    platform::LockHolder lh(lock_);
    current_ = *chosen;
    return com::S_OK;
  }
  // Asked before anything is changed, so a format the peer rejects costs nothing.
  if (peer->QueryAccept(wanted) != com::S_OK) return dshow::VFW_E_INVALIDMEDIATYPE;
  Chosen previous;
  {
    platform::LockHolder lh(lock_);
    // Saved before the reconnection, because SetMediaType may overwrite current_ on the way.
    previous = current_;
  }
  // Marks media type enumerators handed out earlier as out of date, since position 0 is about to
  // change.
  IncrementTypeVersion();
  HRESULT hr = Filter()->ReconnectPin(this, &wanted);
  if (com::Failed(hr)) {
    // Put the old connection back, so a refused format leaves the graph as it was.
    const dshow::MediaType old = previous.format.Type(previous.interval);
    // Only needed when the attempt broke the old connection; otherwise it is still in place.
    if (!IsConnected()) Connect(peer.Get(), &old);
    return dshow::VFW_E_INVALIDMEDIATYPE;
  }
  return hr;
}

HRESULT V4l2VideoPin::GetFormat(dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  platform::LockHolder h(lock_);
  *type = current_.format.Type(current_.interval);
  return com::S_OK;
}

HRESULT V4l2VideoPin::GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) {
  if (!count || !size) return com::E_POINTER;
  *count = static_cast<std::int32_t>(camera_->Formats().size());
  *size = sizeof(dshow::VideoStreamConfigCaps);
  return com::S_OK;
}

// Counts from 0 straight into the camera's formats, unlike GetMediaType, where position 0 is the
// current one. `caps` must have room for a whole VideoStreamConfigCaps, the size that
// GetNumberOfCapabilities reports.
HRESULT V4l2VideoPin::GetStreamCaps(std::int32_t index, dshow::MediaType* type,
                                    std::uint8_t* caps) {
  if (!type || !caps) return com::E_POINTER;
  if (index < 0) return com::E_INVALIDARG;
  const auto& formats = camera_->Formats();
  if (static_cast<std::size_t>(index) >= formats.size()) return com::S_FALSE;
  const CameraFormat& f = formats[static_cast<std::size_t>(index)];
  *type = f.Type();
  dshow::VideoStreamConfigCaps c;
  c.guid = dshow::FORMAT_VideoInfo;
  const dshow::Size size{static_cast<std::int32_t>(f.width), static_cast<std::int32_t>(f.height)};
  // The camera neither crops nor scales, so the smallest and largest sizes are all the frame size
  // itself.
  c.InputSize = c.MinCroppingSize = c.MaxCroppingSize = size;
  c.MinOutputSize = c.MaxOutputSize = size;
  c.CropGranularityX = c.CropGranularityY = 1;
  c.OutputGranularityX = c.OutputGranularityY = 1;
  // Works because the intervals are sorted shortest first.
  c.MinFrameInterval = f.intervals.front();
  c.MaxFrameInterval = f.intervals.back();
  const std::int64_t bits = std::int64_t{f.MaxFrameBytes()} * 8;
  // The longest interval gives the lowest bit rate. The fields are signed 32-bit: 3840x2160 YUYV
  // at 30 frames per second needs about 3.98 billion bits, so it is capped at INT32_MAX.
  c.MinBitsPerSecond = static_cast<std::int32_t>(
      std::min<std::int64_t>(bits * kUnitsPerSecond / c.MaxFrameInterval, INT32_MAX));
  c.MaxBitsPerSecond = static_cast<std::int32_t>(
      std::min<std::int64_t>(bits * kUnitsPerSecond / c.MinFrameInterval, INT32_MAX));
  // `caps` is a plain byte pointer that may not be aligned for the structure, so the bytes are
  // copied.
  std::memcpy(caps, &c, sizeof c);
  return com::S_OK;
}

}  // namespace vidane::drivers::v4l2
