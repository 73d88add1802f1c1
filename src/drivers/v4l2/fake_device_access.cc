/*
 * Plays V4L2 cameras from recorded text files, behind the same DeviceAccess interface as real
 * ones. Load parses each ".camera" file into a FakeCamera; Open and OpenInput then hand out files
 * that name their camera and look it up again on each use. One lock guards the state of all
 * cameras, and changes wake waiting readers through changed_ and generation_. No thread makes
 * frames: a client sets a format, requests, maps and queues buffers and turns the stream on, and a
 * queued buffer is filled when Poll or VIDIOC_DQBUF finds its frame due.
 */
#include "drivers/v4l2/fake_device_access.h"

#include <linux/input-event-codes.h>
#include <linux/videodev2.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "drivers/frame_encoder.h"
#include "drivers/scene.h"
#include "drivers/sim_config.h"

namespace vidane::drivers::v4l2 {

namespace {

using Clock = std::chrono::steady_clock;

struct FakeSize {
  std::uint32_t width = 0, height = 0;
  std::vector<v4l2_fract> intervals;
};

struct FakeFormat {
  std::uint32_t fourcc = 0;
  bool compressed = false;
  std::string description;
  std::vector<FakeSize> sizes;
};

// A recorded control. The query is handed out as it stands by VIDIOC_QUERYCTRL, value is what
// VIDIOC_S_CTRL last settled on, and menu maps an index to its text and may have gaps.
struct FakeControl {
  v4l2_queryctrl query{};
  std::int32_t value = 0;
  std::map<std::uint32_t, std::string> menu;
};

// Packs the first four characters with the first in the lowest byte, as V4L2 does: "YUYV" gives
// 0x56595559. A shorter code is filled up with spaces, so "Y16" becomes "Y16 ".
std::uint32_t Fourcc(const std::string& text) {
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    code |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(i < text.size() ? text[i] : ' '))
            << (8 * i);
  }
  return code;
}

// The rest of the line without its leading blanks, for values that may hold spaces themselves,
// such as a card name.
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

// Copies at most size - 1 bytes, so the text ends in a NUL even when cut: a 32-byte field takes 31
// characters. size must not be 0, since size - 1 would wrap.
void CopyText(std::uint8_t* to, std::size_t size, const std::string& text) {
  std::memset(to, 0, size);
  std::memcpy(to, text.data(), std::min(size - 1, text.size()));
}

// The buffer size for one frame without row padding. 640x480 takes 614400 bytes in YUYV and 460800
// in NV12. The 4:2:0 chroma planes round odd sides up: 5x3 needs 15 + 2 * 3 * 2 = 27 bytes.
std::uint32_t FrameBytes(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
      return width * height * 2;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420:
      return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return width * height * 3;
    default:  // compressed: room for any frame, as UVC cameras report
      return width * height * 2;
  }
}

// A frame interval in nanoseconds, rounded down: 1/30 gives 33333333. A zero denominator stands
// for 1/30 too, which avoids a division by zero.
std::int64_t NanosOf(const v4l2_fract& f) {
  return f.denominator ? std::int64_t{f.numerator} * 1'000'000'000 / f.denominator : 33'333'333;
}

}  // namespace

// One recorded camera: what its file said and what clients have done to it since. Once it is in
// cameras_, it is used under the access's lock_. Format, controls and buffers belong to the camera
// and not to an open file, so files opened on the same node share them, as with a real device.
struct FakeCamera {
  // Recorded answers.
  std::string devnode, syspath, usb_syspath, card, driver, bus;
  std::uint16_t vendor = 0, product = 0;
  std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<FakeFormat> formats;
  std::vector<FakeControl> controls;
  std::string meta_devnode, meta_syspath;
  std::string button_devnode;

  // State.
  bool present = true, busy = false, stalled = false;
  // Counts unplugs: files opened before one stay dead after the replug, as the kernel's do.
  int unplugs = 0;
  // How many of the coming frames are still to be flagged as erroneous; Produce counts it down.
  int erroneous = 0;
  // Set through Settle, so on a camera with formats it names a recorded size and CurrentSize can
  // find it.
  v4l2_pix_format pix{};
  v4l2_fract interval{1, 30};
  struct Buffer {
    // Shared with the mappings, which keep it until they are unmapped, as the kernel does.
    std::shared_ptr<std::vector<std::uint8_t>> memory;
    v4l2_buffer info{};
  };
  // A buffer's place here is its V4L2 index, which queued and done refer to. Whoever clears the
  // buffers must clear both queues as well, or Produce would index past the end.
  std::vector<Buffer> buffers;
  void* buffer_owner = nullptr;  // the file that requested them
  bool streaming = false;
  std::deque<std::uint32_t> queued;  // indices, in order
  // Filled and waiting for VIDIOC_DQBUF, oldest first.
  std::deque<std::uint32_t> done;
  // When the next frame is due. VIDIOC_STREAMON sets it, and Produce moves it on.
  Clock::time_point next_frame{};
  // Runs on from one stream to the next, and its parity picks the picture.
  std::uint32_t sequence = 0;
  // Frames written to buffers so far, the erroneous ones included.
  std::int64_t delivered = 0;
  int open_files = 0;
  std::deque<InputEvent> input;  // pending button events
  // Frame content, made once per format and size (two pictures, so that frames differ).
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>,
           std::array<std::vector<std::uint8_t>, 2>>
      pictures;

  FakeControl* FindControl(std::uint32_t id) {
    for (FakeControl& c : controls) {
      if (c.query.id == id) return &c;
    }
    return nullptr;
  }
  const FakeFormat* FindFormat(std::uint32_t fourcc) const {
    for (const FakeFormat& f : formats) {
      if (f.fourcc == fourcc) return &f;
    }
    return nullptr;
  }

  // The format a UVC camera settles on for `want`.
  v4l2_pix_format Settle(const v4l2_pix_format& want) const {
    // An unknown pixel format falls back to the first recorded one instead of failing, as S_FMT
    // and TRY_FMT adjust a request rather than refuse it. The front() calls need a format with a
    // size; AddCamera refuses a capture camera without formats and any format without sizes.
    const FakeFormat* format = FindFormat(want.pixelformat);
    if (!format) format = &formats.front();
    const FakeSize* best = &format->sizes.front();
    std::int64_t best_d = INT64_MAX;
    for (const FakeSize& s : format->sizes) {
      // Distance is the sum of the differences in width and height, in 64 bits so that a larger
      // request does not wrap. 800x600 is 280 away from 640x480 and 600 from 1280x720, so 640x480
      // wins; on a tie the size listed first stays.
      const std::int64_t d = std::abs(std::int64_t{s.width} - want.width) +
                             std::abs(std::int64_t{s.height} - want.height);
      if (d < best_d) best_d = d, best = &s;
    }
    v4l2_pix_format p{};
    p.width = best->width;
    p.height = best->height;
    p.pixelformat = format->fourcc;
    p.field = V4L2_FIELD_NONE;
    // Bytes in a row of the first plane, so NV12 and YUV420 count luma alone. A compressed frame
    // has no rows, hence 0.
    p.bytesperline = format->compressed ? 0
                     : format->fourcc == V4L2_PIX_FMT_NV12 || format->fourcc == V4L2_PIX_FMT_YUV420
                         ? best->width
                     : format->fourcc == V4L2_PIX_FMT_RGB24 || format->fourcc == V4L2_PIX_FMT_BGR24
                         ? best->width * 3
                         : best->width * 2;
    p.sizeimage = FrameBytes(format->fourcc, best->width, best->height);
    p.colorspace = format->compressed ? V4L2_COLORSPACE_JPEG : V4L2_COLORSPACE_SRGB;
    return p;
  }

  // The recorded size that pix stands for, or null when the camera has no formats.
  const FakeSize* CurrentSize() const {
    const FakeFormat* f = FindFormat(pix.pixelformat);
    if (!f) return nullptr;
    for (const FakeSize& s : f->sizes) {
      if (s.width == pix.width && s.height == pix.height) return &s;
    }
    return nullptr;
  }

  // The picture for frame n in the current format: even and odd frames get different ones. Each is
  // rendered on first use, with the lock held, and kept; a non-empty vector marks it as made. The
  // reference stays good while other formats are added, since a std::map does not move its
  // elements.
  const std::vector<std::uint8_t>& Picture(std::uint32_t n) {
    auto& pair = pictures[{pix.pixelformat, pix.width, pix.height}];
    std::vector<std::uint8_t>& out = pair[n % 2];
    if (!out.empty()) return out;
    const auto w = static_cast<std::int32_t>(pix.width), h = static_cast<std::int32_t>(pix.height);
    std::vector<std::uint8_t> rgb(dshow::DibStride(w, 24) * pix.height);
    SceneRenderer scene;
    scene.Render(SimScene::kMoving, n % 2 == 0 ? 0 : 15, w, h, rgb);
    // Starts as a full frame of 0x80. That is neutral chroma for the planar formats below, and it
    // still gives a frame with content if the encoder fails.
    out.assign(pix.sizeimage, 0x80);
    SimFormat format;
    format.width = w;
    format.height = h;
    if (pix.pixelformat == V4L2_PIX_FMT_YUYV || pix.pixelformat == V4L2_PIX_FMT_MJPEG) {
      format.compression = pix.pixelformat == V4L2_PIX_FMT_YUYV ? kFourccYuy2 : kFourccMjpg;
      FrameEncoder encoder;
      auto written = encoder.Encode(format, rgb, out);
      // The encoder may write less than sizeimage, as with MJPEG; the shorter length later becomes
      // bytesused.
      if (written.ok()) out.resize(written.value());
    } else if (pix.pixelformat == V4L2_PIX_FMT_BGR24 || pix.pixelformat == V4L2_PIX_FMT_RGB24) {
      // Top-down rows, as the kernel delivers them.
      const std::uint32_t stride = dshow::DibStride(w, 24);
      // The rendered rows run bottom-up and are padded to four bytes, while the frame is top-down
      // and packed. At width 5 a row moves from a 16-byte stride to 15 bytes.
      for (std::uint32_t y = 0; y < pix.height; ++y) {
        std::memcpy(out.data() + y * pix.width * 3, rgb.data() + (pix.height - 1 - y) * stride,
                    pix.width * 3);
      }
    } else {  // NV12 and the rest: a luma ramp over grey chroma
      for (std::uint32_t y = 0; y < pix.height; ++y) {
        for (std::uint32_t x = 0; x < pix.width; ++x) {
          // The ramp shifts by 8 for odd n, so that the two pictures differ. Bytes past width *
          // height keep their 0x80.
          out[y * pix.width + x] = static_cast<std::uint8_t>((x + y + n * 8) & 0xFF);
        }
      }
    }
    return out;
  }
};

// An open video node.
class FakeFile final : public DeviceFile {
 public:
  // Keeps the camera's name and its unplug count at opening, not a pointer, so that each use can
  // tell whether this is still the device that was opened. The shared access keeps the lock and
  // the cameras alive as long as the file.
  FakeFile(std::shared_ptr<FakeDeviceAccess> access, std::string camera, int unplugs)
      : access_(std::move(access)), camera_(std::move(camera)), unplugs_(unplugs) {}
  ~FakeFile() override {
    platform::LockHolder h(access_->lock_);
    FakeCamera* c = access_->FindLocked(camera_);
    if (!c) return;
    --c->open_files;
    // Only the file that requested the buffers ends the stream; closing another file on the node,
    // say one that just read controls, leaves it running. buffer_owner is compared as an address
    // and not followed.
    if (c->buffer_owner == this) {
      c->streaming = false;
      c->buffers.clear();
      c->queued.clear();
      c->done.clear();
      c->buffer_owner = nullptr;
    }
  }

  // Returns 0 or the errno value itself, not -1 with errno set. After an unplug it gives ENODEV
  // for good, even once the camera is plugged in again.
  int Ioctl(unsigned long request, void* arg) override {
    platform::LockHolder h(access_->lock_);
    FakeCamera* c = Live();
    if (!c) return ENODEV;
    return Handle(*c, request, arg);
  }

  // Finds the buffer by the offset VIDIOC_QUERYBUF reported. The file keeps a share of the memory,
  // so the address stays valid until Unmap or the file's end even if an unplug or a new
  // VIDIOC_REQBUFS drops the buffer.
  void* Map(std::size_t length, std::uint32_t offset) override {
    platform::LockHolder h(access_->lock_);
    FakeCamera* c = Live();
    if (!c) return nullptr;
    for (FakeCamera::Buffer& b : c->buffers) {
      if (b.info.m.offset == offset && b.memory->size() >= length) {
        mapped_[b.memory->data()] = b.memory;
        return b.memory->data();
      }
    }
    return nullptr;
  }
  void Unmap(void* address, std::size_t) override {
    platform::LockHolder h(access_->lock_);
    mapped_.erase(address);
  }

  // Waits for a filled buffer and makes the frame itself when it falls due. The camera is looked
  // up again on each turn, because another thread may have unplugged or changed it during the
  // wait. The deadline is checked after Produce, so a timeout of 0 still finds a frame that is due
  // now.
  PollResult Poll(int timeout_ms) override {
    platform::LockHolder h(access_->lock_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      FakeCamera* c = Live();
      if (!c) return PollResult::kError;
      Produce(*c);
      if (!c->done.empty()) return PollResult::kReady;
      auto wake = deadline;
      // Sleeps no longer than until the next frame. With no stream, a stall or no queued buffer
      // there is no frame to expect, and only the deadline or a change ends the wait.
      if (c->streaming && !c->stalled && !c->queued.empty()) wake = std::min(wake, c->next_frame);
      if (Clock::now() >= deadline) return PollResult::kTimeout;
      // Read under the lock, after the state was checked, so a change from here on moves
      // generation_ away from it and is not missed.
      const std::uint64_t seen = access_->generation_;
      platform::WaitUntil(access_->changed_, access_->lock_, wake,
                          [&]() REQUIRES(access_->lock_) { return access_->generation_ != seen; });
    }
  }

 private:
  // The camera, while this file's device is plugged in.
  FakeCamera* Live() REQUIRES(access_->lock_) {
    // The count tells an old file from a new one: opened at 0, it finds 1 after an unplug and
    // replug and stays dead, while a file opened after the replug matches.
    FakeCamera* c = access_->FindLocked(camera_);
    return c && c->present && c->unplugs == unplugs_ ? c : nullptr;
  }

  // Fills the oldest queued buffer when its frame is due.
  void Produce(FakeCamera& c) REQUIRES(access_->lock_) {
    // Makes at most one frame per call. With no buffer queued nothing is made and the sequence
    // number does not move.
    if (!c.streaming || c.stalled || c.queued.empty() || Clock::now() < c.next_frame) return;
    const std::uint32_t index = c.queued.front();
    c.queued.pop_front();
    FakeCamera::Buffer& b = c.buffers[index];
    const std::vector<std::uint8_t>& picture = c.Picture(c.sequence);
    // The picture may be shorter than the page-rounded buffer; bytesused tells the reader where
    // the frame ends.
    const std::size_t n = std::min(picture.size(), b.memory->size());
    std::memcpy(b.memory->data(), picture.data(), n);
    b.info.bytesused = static_cast<std::uint32_t>(n);
    b.info.sequence = c.sequence++;
    b.info.flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    if (c.erroneous > 0) {
      --c.erroneous;
      // An erroneous frame still carries its picture and takes a sequence number; the flag alone
      // marks it.
      b.info.flags |= V4L2_BUF_FLAG_ERROR;
    }
    // V4L2 clients compare this with their own CLOCK_MONOTONIC readings, as the
    // TIMESTAMP_MONOTONIC flag above promises.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    b.info.timestamp.tv_sec = now.tv_sec;
    b.info.timestamp.tv_usec = now.tv_nsec / 1000;
    c.done.push_back(index);
    ++c.delivered;
    // Adds to the due time rather than to the present, so small delays in reading do not slow the
    // frame rate.
    c.next_frame += std::chrono::nanoseconds(NanosOf(c.interval));
    // A reader that fell behind gets the next frame one interval from now, not a burst.
    if (c.next_frame < Clock::now()) c.next_frame = Clock::now();
  }

  // Answers one request on a camera that Live has just vouched for. Stream and buffer requests are
  // checked against buffer_owner, while formats and controls are open to each file on the node.
  int Handle(FakeCamera& c, unsigned long request, void* arg) REQUIRES(access_->lock_) {
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        *cap = {};
        CopyText(cap->driver, sizeof cap->driver, c.driver);
        CopyText(cap->card, sizeof cap->card, c.card);
        CopyText(cap->bus_info, sizeof cap->bus_info, c.bus);
        cap->version = 0x060100;
        cap->device_caps = c.caps;
        // The DEVICE_CAPS flag tells the client that device_caps is filled in and describes this
        // node.
        cap->capabilities = c.caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last index is how V4L2 ends an enumeration; the cases below do the same.
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !(c.caps & V4L2_CAP_VIDEO_CAPTURE) ||
            f->index >= c.formats.size()) {
          return EINVAL;
        }
        const FakeFormat& format = c.formats[f->index];
        f->pixelformat = format.fourcc;
        f->flags = format.compressed ? V4L2_FMT_FLAG_COMPRESSED : 0;
        CopyText(f->description, sizeof f->description, format.description);
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        const FakeFormat* format = c.FindFormat(s->pixel_format);
        if (!format || s->index >= format->sizes.size()) return EINVAL;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete.width = format->sizes[s->index].width;
        s->discrete.height = format->sizes[s->index].height;
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* i = static_cast<v4l2_frmivalenum*>(arg);
        const FakeFormat* format = c.FindFormat(i->pixel_format);
        if (!format) return EINVAL;
        for (const FakeSize& s : format->sizes) {
          // The client must name a recorded size exactly; there is no rounding to the nearest one
          // here.
          if (s.width != i->width || s.height != i->height) continue;
          if (i->index >= s.intervals.size()) return EINVAL;
          i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          i->discrete = s.intervals[i->index];
          return 0;
        }
        return EINVAL;
      }
      case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        f->fmt.pix = c.pix;
        return 0;
      }
      case VIDIOC_TRY_FMT:
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        // The format is fixed while buffers exist, since their length was derived from it.
        // VIDIOC_TRY_FMT changes nothing and is answered even then.
        if (request == VIDIOC_S_FMT && (c.busy || !c.buffers.empty())) return EBUSY;
        f->fmt.pix = c.Settle(f->fmt.pix);
        if (request == VIDIOC_S_FMT) {
          c.pix = f->fmt.pix;
          // Intervals belong to a size, so the old one is matched again, after pix has changed:
          // CurrentSize must find the new size.
          SettleInterval(c, c.interval);
        }
        return 0;
      }
      case VIDIOC_G_PARM:
      case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        if (request == VIDIOC_S_PARM) {
          if (c.busy || c.streaming) return EBUSY;
          // Must come before the reply is cleared below, as the wanted interval sits in the same
          // struct. The client then reads back what was chosen.
          SettleInterval(c, p->parm.capture.timeperframe);
        }
        p->parm.capture = {};
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe = c.interval;
        p->parm.capture.readbuffers = 0;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return EINVAL;
        // The first file to request buffers holds the stream until it frees them, closes or the
        // camera is unplugged. Another file gets EBUSY meanwhile.
        if (c.busy || (c.buffer_owner && c.buffer_owner != this)) return EBUSY;
        if (c.streaming) return EBUSY;
        c.buffers.clear();
        c.queued.clear();
        c.done.clear();
        // A count of 0 frees the buffers and gives up ownership, after which the format can be set
        // again.
        c.buffer_owner = r->count ? this : nullptr;
        r->count = std::min<std::uint32_t>(r->count, 32);
        const std::uint32_t page = 4096;
        // Rounded up to whole pages, as mmap needs: 460800 bytes are 112.5 pages and become 113,
        // or 462848 bytes.
        const std::uint32_t length = (c.pix.sizeimage + page - 1) / page * page;
        for (std::uint32_t i = 0; i < r->count; ++i) {
          FakeCamera::Buffer b;
          b.memory = std::make_shared<std::vector<std::uint8_t>>(length, 0);
          b.info.index = i;
          b.info.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
          b.info.memory = V4L2_MEMORY_MMAP;
          b.info.length = length;
          // The offset is just a key for Map, different for each buffer: 0, 462848, 925696 and so
          // on in that example.
          b.info.m.offset = i * length;
          c.buffers.push_back(std::move(b));
        }
        r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= c.buffers.size() || c.buffer_owner != this) return EINVAL;
        *b = c.buffers[b->index].info;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= c.buffers.size() || c.buffer_owner != this) return EINVAL;
        // An index queued twice would be filled twice from one request, so the second is refused.
        if (std::find(c.queued.begin(), c.queued.end(), b->index) != c.queued.end()) return EINVAL;
        c.queued.push_back(b->index);
        // A Poll that went to sleep with an empty queue has to wake and work out when the next
        // frame is due.
        access_->NotifyLocked();
        return 0;
      }
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (c.buffer_owner != this) return EINVAL;
        // Lets a client that does not call Poll get a frame that is due. The call does not block:
        // with nothing filled it gives EAGAIN.
        Produce(c);
        if (c.done.empty()) return EAGAIN;
        const std::uint32_t index = c.done.front();
        c.done.pop_front();
        *b = c.buffers[index].info;
        return 0;
      }
      case VIDIOC_STREAMON:
        if (c.busy) return EBUSY;
        if (c.buffer_owner != this) return EINVAL;
        // The first frame comes one interval after the start. A repeated VIDIOC_STREAMON succeeds
        // without putting off the frame that is already scheduled.
        if (!c.streaming) {
          c.streaming = true;
          c.next_frame = Clock::now() + std::chrono::nanoseconds(NanosOf(c.interval));
        }
        access_->NotifyLocked();
        return 0;
      case VIDIOC_STREAMOFF:
        if (c.buffer_owner != this) return EINVAL;
        c.streaming = false;
        // Filled frames not yet taken are dropped too. The buffers stay allocated, but the client
        // has to queue them again before the next start.
        c.queued.clear();
        c.done.clear();
        return 0;
      case VIDIOC_QUERYCTRL: {
        auto* q = static_cast<v4l2_queryctrl*>(arg);
        // The flags travel in the id itself and are masked off to get the last id seen. The search
        // takes the smallest id above it, so the file may list controls in any order: with 9, 3
        // and 5 a walk from 0 meets 3, 5, 9 and then EINVAL.
        if (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) {
          const std::uint32_t after =
              q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
          const FakeControl* next = nullptr;
          for (const FakeControl& ctl : c.controls) {
            if (ctl.query.id > after && (!next || ctl.query.id < next->query.id)) next = &ctl;
          }
          if (!next) return EINVAL;
          *q = next->query;
          return 0;
        }
        const FakeControl* ctl = c.FindControl(q->id);
        if (!ctl) return EINVAL;
        *q = ctl->query;
        return 0;
      }
      case VIDIOC_QUERYMENU: {
        auto* m = static_cast<v4l2_querymenu*>(arg);
        const FakeControl* ctl = c.FindControl(m->id);
        if (!ctl) return EINVAL;
        auto it = ctl->menu.find(m->index);
        // A gap in the menu gives EINVAL, so a client has to go on to the control's maximum and
        // not stop at the first failure.
        if (it == ctl->menu.end()) return EINVAL;
        CopyText(m->name, sizeof m->name, it->second);
        return 0;
      }
      case VIDIOC_G_CTRL: {
        auto* v = static_cast<v4l2_control*>(arg);
        const FakeControl* ctl = c.FindControl(v->id);
        if (!ctl) return EINVAL;
        v->value = ctl->value;
        return 0;
      }
      case VIDIOC_S_CTRL: {
        auto* v = static_cast<v4l2_control*>(arg);
        FakeControl* ctl = c.FindControl(v->id);
        if (!ctl) return EINVAL;
        const v4l2_queryctrl& q = ctl->query;
        // A menu takes only the indices that were recorded; other controls are brought into range
        // instead of refused.
        if (ctl->query.type == V4L2_CTRL_TYPE_MENU && !ctl->menu.count(v->value)) return EINVAL;
        std::int32_t value = std::clamp(v->value, q.minimum, q.maximum);
        // Rounds to the nearest step counted from the minimum. With range 0 to 255 and step 10, 47
        // becomes (47 + 5) / 10 * 10 = 50, and 255 becomes 260, which the next line brings back to
        // 255.
        if (q.step > 1) value = q.minimum + (value - q.minimum + q.step / 2) / q.step * q.step;
        ctl->value = std::min(value, q.maximum);
        v->value = ctl->value;
        return 0;
      }
      default:
        return ENOTTY;
    }
  }

  // Picks the recorded interval nearest to want in time: 1/25 is 40 ms, so of 1/30 and 1/15 it
  // takes 1/30. A zero denominator counts as 0 ns and so gets the shortest interval, not the 1/30
  // that NanosOf would make of it. A size recorded without intervals leaves the current one alone.
  static void SettleInterval(FakeCamera& c, v4l2_fract want) {
    const FakeSize* size = c.CurrentSize();
    if (!size || size->intervals.empty()) return;
    const std::int64_t wanted = want.denominator ? NanosOf(want) : 0;
    v4l2_fract best = size->intervals.front();
    std::int64_t best_d = INT64_MAX;
    for (const v4l2_fract& f : size->intervals) {
      const std::int64_t d = std::abs(NanosOf(f) - wanted);
      if (d < best_d) best_d = d, best = f;
    }
    c.interval = best;
  }

  const std::shared_ptr<FakeDeviceAccess> access_;
  const std::string camera_;
  const int unplugs_;
  std::map<void*, std::shared_ptr<std::vector<std::uint8_t>>> mapped_;  // under access_->lock_
};

// An open button device. It reads the camera's pending events, which belong to the camera, so an
// event read through one file is gone for the others.
class FakeInput final : public InputFile {
 public:
  FakeInput(std::shared_ptr<FakeDeviceAccess> access, std::string camera)
      : access_(std::move(access)), camera_(std::move(camera)) {}

  // Waits until there are events, the camera goes or the time is up, then takes all that is
  // pending. A timeout gives an empty list and not an error.
  Result<std::vector<InputEvent>> Read(int timeout_ms) override {
    platform::LockHolder h(access_->lock_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<InputEvent> events;
    platform::WaitUntil(access_->changed_, access_->lock_, deadline,
                        [&]() REQUIRES(access_->lock_) {
                          FakeCamera* c = access_->FindLocked(camera_);
                          return !c || !c->present || !c->input.empty();
                        });
    // Looked up afresh, as the camera may have been unplugged during the wait.
    FakeCamera* c = access_->FindLocked(camera_);
    if (!c || !c->present) return Error{ENODEV, "input device gone"};
    events.assign(c->input.begin(), c->input.end());
    c->input.clear();
    return events;
  }

 private:
  const std::shared_ptr<FakeDeviceAccess> access_;
  const std::string camera_;
};

FakeDeviceAccess::FakeDeviceAccess() = default;
FakeDeviceAccess::~FakeDeviceAccess() = default;

// Reads the folder's ".camera" files, each named for its camera, and stops at the first bad one. A
// folder without such files gives an access with no cameras.
Result<std::shared_ptr<FakeDeviceAccess>> FakeDeviceAccess::Load(
    const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".camera") files.push_back(entry.path());
  }
  // A folder that cannot be opened makes the loop above run zero times, so the error is looked at
  // here.
  if (ec) return Error{ec.value(), "fake cameras: " + folder.string() + ": " + ec.message()};
  // Directory order is unspecified; sorting makes the same file be reported first on each run when
  // several are bad.
  std::sort(files.begin(), files.end());
  // Held by shared_ptr from the start because Open and OpenInput call shared_from_this.
  auto access = std::make_shared<FakeDeviceAccess>();
  for (const auto& file : files) {
    Status s = access->AddCamera(file.stem().string(), file);
    if (!s.ok()) return s.error();
  }
  return access;
}

// Parses one recording, a keyword and its values on each line. Some lines depend on those before:
// "size" adds to the latest "format" and "menu" to the latest "control". The camera is built aside
// and enters cameras_ only when complete, so a refused file leaves the access as it was.
Status FakeDeviceAccess::AddCamera(const std::string& name, const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return Error{ENOENT, "fake camera: cannot read " + file.string()};
  auto c = std::make_unique<FakeCamera>();
  std::string line;
  int number = 0;
  auto bad = [&](const std::string& why) {
    return Error{EINVAL, file.string() + ":" + std::to_string(number) + ": " + why};
  };
  while (std::getline(in, line)) {
    ++number;
    // A '#' starts a comment anywhere in the line, so a card or control name cannot contain one.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    if (key == "devnode") {
      words >> c->devnode;
    } else if (key == "syspath") {
      words >> c->syspath;
    } else if (key == "usb") {
      std::string v, p;
      words >> v >> p >> c->usb_syspath;
      c->vendor = static_cast<std::uint16_t>(std::stoul(v, nullptr, 16));
      c->product = static_cast<std::uint16_t>(std::stoul(p, nullptr, 16));
    } else if (key == "card") {
      c->card = Rest(words);
    } else if (key == "driver") {
      c->driver = Rest(words);
    } else if (key == "bus") {
      c->bus = Rest(words);
    } else if (key == "caps") {
      std::string hex;
      words >> hex;
      c->caps = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    } else if (key == "format") {
      FakeFormat f;
      std::string code;
      words >> code;
      f.fourcc = Fourcc(code);
      std::string rest = Rest(words);
      // "format MJPG compressed Motion-JPEG" marks the format and keeps "Motion-JPEG" as its
      // description; 11 is the length of the word with its space.
      if (rest.rfind("compressed ", 0) == 0) {
        f.compressed = true;
        rest.erase(0, 11);
      }
      f.description = rest;
      c->formats.push_back(std::move(f));
    } else if (key == "size") {
      if (c->formats.empty()) return bad("size before any format");
      FakeSize s;
      char x = 0;
      // "size 640x480 1/30 1/15" reads 640, the separator and 480, then the loop below takes the
      // fractions. A size may come without intervals.
      words >> s.width >> x >> s.height;
      std::string fraction;
      while (words >> fraction) {
        const auto slash = fraction.find('/');
        if (slash == std::string::npos) return bad("interval is not N/D");
        s.intervals.push_back({static_cast<std::uint32_t>(std::stoul(fraction.substr(0, slash))),
                               static_cast<std::uint32_t>(std::stoul(fraction.substr(slash + 1)))});
      }
      if (!s.width || !s.height) return bad("bad size");
      c->formats.back().sizes.push_back(std::move(s));
    } else if (key == "control") {
      FakeControl ctl;
      std::string id, type;
      words >> id >> type >> ctl.query.minimum >> ctl.query.maximum >> ctl.query.step >>
          ctl.query.default_value;
      ctl.query.id = static_cast<std::uint32_t>(std::stoul(id, nullptr, 16));
      // A type other than "menu" and "bool" is taken as an integer.
      ctl.query.type = type == "menu"   ? V4L2_CTRL_TYPE_MENU
                       : type == "bool" ? V4L2_CTRL_TYPE_BOOLEAN
                                        : V4L2_CTRL_TYPE_INTEGER;
      CopyText(ctl.query.name, sizeof ctl.query.name, Rest(words));
      ctl.value = ctl.query.default_value;
      c->controls.push_back(std::move(ctl));
    } else if (key == "menu") {
      if (c->controls.empty()) return bad("menu before any control");
      std::uint32_t index = 0;
      words >> index;
      c->controls.back().menu[index] = Rest(words);
    } else if (key == "metadata") {
      words >> c->meta_devnode >> c->meta_syspath;
    } else if (key == "button") {
      words >> c->button_devnode;
    } else {
      return bad("unknown keyword " + key);
    }
  }
  if (c->devnode.empty() || c->syspath.empty()) return bad("no devnode or syspath");
  if ((c->caps & V4L2_CAP_VIDEO_CAPTURE) && c->formats.empty()) return bad("no format");
  for (const FakeFormat& f : c->formats) {
    if (f.sizes.empty()) return bad("a format without sizes");
  }
  if (!c->formats.empty()) {
    // An all-zero wish matches no recorded format, so Settle takes the first one and, of its
    // sizes, the one nearest 0x0: of 1280x720 and 640x480 the camera starts at 640x480.
    v4l2_pix_format want{};
    c->pix = c->Settle(want);
    c->interval = c->formats.front().sizes.front().intervals.empty()
                      ? v4l2_fract{1, 30}
                      : c->formats.front().sizes.front().intervals.front();
  }
  // Taken only now, as parsing works on a camera that no other thread can see yet.
  platform::LockHolder h(lock_);
  cameras_[name] = std::move(c);
  return Status::Ok();
}

// The pointer is good only while lock_ is held; callers keep the name and ask again.
FakeCamera* FakeDeviceAccess::FindLocked(const std::string& name) {
  auto it = cameras_.find(name);
  return it == cameras_.end() ? nullptr : it->second.get();
}

FakeCamera* FakeDeviceAccess::FindByNodeLocked(const std::string& devnode) {
  for (auto& [name, c] : cameras_) {
    if (c->devnode == devnode) return c.get();
  }
  return nullptr;
}

// Lists plugged-in cameras. A metadata node follows its camera with the same USB ids and path, as
// one physical device shows several nodes.
std::vector<VideoNode> FakeDeviceAccess::VideoNodes() {
  platform::LockHolder h(lock_);
  std::vector<VideoNode> nodes;
  for (auto& [name, c] : cameras_) {
    if (!c->present) continue;
    nodes.push_back({c->syspath, c->devnode, c->vendor, c->product, c->usb_syspath});
    if (!c->meta_devnode.empty()) {
      nodes.push_back({c->meta_syspath, c->meta_devnode, c->vendor, c->product, c->usb_syspath});
    }
  }
  return nodes;
}

std::vector<InputNode> FakeDeviceAccess::InputNodes() {
  platform::LockHolder h(lock_);
  std::vector<InputNode> nodes;
  for (auto& [name, c] : cameras_) {
    if (c->present && !c->button_devnode.empty()) {
      // The USB path is the one VideoNodes reports, which lets a caller match the button to its
      // camera.
      nodes.push_back({c->button_devnode, c->usb_syspath});
    }
  }
  return nodes;
}

// Finds the node under the lock but builds the file after letting it go. An unplug in between does
// no harm: the file carries the count read here, so its first use finds the device gone.
Result<std::unique_ptr<DeviceFile>> FakeDeviceAccess::Open(const std::string& devnode) {
  std::string name;
  int unplugs = 0;
  {
    platform::LockHolder h(lock_);
    for (auto& [n, c] : cameras_) {
      if (!c->present) continue;
      if (c->devnode == devnode) {
        name = n;
        unplugs = c->unplugs;
        // Counted here and taken back by ~FakeFile, so a file left on an unplugged camera still
        // counts until it is closed.
        ++c->open_files;
      } else if (c->meta_devnode == devnode) {
        // A metadata node answers QUERYCAP only, as a camera without video capture.
        name = n + "#meta";
      }
    }
  }
  if (name.empty()) return Error{ENOENT, "open " + devnode + ": No such file or directory"};
  if (name.ends_with("#meta")) {
    // Stands on its own, without a camera behind it: it is not counted in open_files and cannot
    // stream. Its capabilities lack VIDEO_CAPTURE, by which a client can tell it from the camera's
    // main node.
    class MetaFile final : public DeviceFile {
     public:
      int Ioctl(unsigned long request, void* arg) override {
        if (request != VIDIOC_QUERYCAP) return ENOTTY;
        auto* cap = static_cast<v4l2_capability*>(arg);
        *cap = {};
        cap->device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      void* Map(std::size_t, std::uint32_t) override { return nullptr; }
      void Unmap(void*, std::size_t) override {}
      PollResult Poll(int) override { return PollResult::kError; }
    };
    return std::unique_ptr<DeviceFile>(std::make_unique<MetaFile>());
  }
  return std::unique_ptr<DeviceFile>(std::make_unique<FakeFile>(shared_from_this(), name, unplugs));
}

// Opening does not clear older events, so presses made before it are read as well.
Result<std::unique_ptr<InputFile>> FakeDeviceAccess::OpenInput(const std::string& devnode) {
  platform::LockHolder h(lock_);
  for (auto& [n, c] : cameras_) {
    if (c->present && c->button_devnode == devnode) {
      return std::unique_ptr<InputFile>(std::make_unique<FakeInput>(shared_from_this(), n));
    }
  }
  return Error{ENOENT, "open " + devnode + ": No such file or directory"};
}

// Names the unplugged cameras too, unlike VideoNodes, so that they can be found and plugged in
// again.
std::vector<std::string> FakeDeviceAccess::Cameras() {
  platform::LockHolder h(lock_);
  std::vector<std::string> names;
  for (auto& [n, c] : cameras_) names.push_back(n);
  return names;
}

// Runs body under the lock with the camera as c, then wakes the waiting readers; an unknown camera
// gives false. A return inside body leaves the whole method without waking them. A comma in body
// must stand inside parentheses, or the preprocessor takes it for another argument.
#define VIDANE_FAKE_CHANGE(camera, body) \
  do {                                   \
    platform::LockHolder h(lock_);       \
    FakeCamera* c = FindLocked(camera);  \
    if (!c) return false;                \
    body;                                \
    NotifyLocked();                      \
    return true;                         \
  } while (0)

// Counts an unplug only when the camera was present, so a second one in a row adds nothing.
// Format, control values and the busy and stalled marks outlast it, while the stream, its buffers
// and pending button events do not.
bool FakeDeviceAccess::Plug(const std::string& camera, bool present) {
  VIDANE_FAKE_CHANGE(camera, {
    if (c->present && !present) ++c->unplugs;
    c->present = present;
    if (!present) {
      c->streaming = false;
      c->buffers.clear();
      c->queued.clear();
      c->done.clear();
      // Lets a file opened after the replug request buffers, even if the old file is still open.
      c->buffer_owner = nullptr;
      c->input.clear();
    }
  });
}

// Being busy turns away new settings, buffer requests and stream starts with EBUSY; a stream
// already running goes on.
bool FakeDeviceAccess::SetBusy(const std::string& camera, bool busy) {
  VIDANE_FAKE_CHANGE(camera, c->busy = busy);
}

// The stream stays on during a stall. Its due time passes meanwhile, so with a buffer queued the
// first frame after it comes at once.
bool FakeDeviceAccess::Stall(const std::string& camera, bool stalled) {
  VIDANE_FAKE_CHANGE(camera, c->stalled = stalled);
}

// Adds to what is left of an earlier call: 2 and then 3 mark the next five frames.
bool FakeDeviceAccess::MarkErroneous(const std::string& camera, int frames) {
  VIDANE_FAKE_CHANGE(camera, c->erroneous += frames);
}

// Queues a whole press and release, each closed by a sync event as evdev does, for the next Read.
// A camera recorded without a button gives false, as an unknown one does.
bool FakeDeviceAccess::PressButton(const std::string& camera) {
  VIDANE_FAKE_CHANGE(camera, {
    if (c->button_devnode.empty()) return false;
    c->input.push_back({EV_KEY, KEY_CAMERA, 1});
    c->input.push_back({EV_SYN, SYN_REPORT, 0});
    c->input.push_back({EV_KEY, KEY_CAMERA, 0});
    c->input.push_back({EV_SYN, SYN_REPORT, 0});
  });
}

#undef VIDANE_FAKE_CHANGE

// Reads the value as the camera holds it, after clamping and rounding, without opening a file. An
// unknown camera or control gives nullopt.
std::optional<std::int32_t> FakeDeviceAccess::Control(const std::string& camera, std::uint32_t id) {
  platform::LockHolder h(lock_);
  FakeCamera* c = FindLocked(camera);
  if (!c) return std::nullopt;
  const FakeControl* ctl = c->FindControl(id);
  if (!ctl) return std::nullopt;
  return ctl->value;
}

// Counts frames when they are filled, so those dropped by VIDIOC_STREAMOFF before being read are
// included. An unknown camera gives 0, the same as one that has not streamed.
std::int64_t FakeDeviceAccess::FramesDelivered(const std::string& camera) {
  platform::LockHolder h(lock_);
  FakeCamera* c = FindLocked(camera);
  return c ? c->delivered : 0;
}

int FakeDeviceAccess::OpenFiles(const std::string& camera) {
  platform::LockHolder h(lock_);
  FakeCamera* c = FindLocked(camera);
  return c ? c->open_files : 0;
}

}  // namespace vidane::drivers::v4l2
