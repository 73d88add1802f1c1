/*
 * Drives ReadAheadBuffer over real Unix socket pairs and checks that a byte stream comes out as
 * the frames that went in. A test writes encoded frames to one end, and FrameReader pumps the
 * other end without blocking, keeping a half-read frame between calls, so one reader must serve a
 * stream from its start. The frames it yields are compared with the sent ones by order, payload
 * and attached descriptor. A 64-byte buffer makes some payloads larger than the buffer itself. The
 * last test uses the buffer directly, with blocking reads.
 */
#include "ipc/read_ahead_buffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "ipc/ipc_test_util.h"
#include "ipc/wire_format.h"

namespace vidane::ipc {
namespace {

using testing::Flatten;

// Both ends are blocking sockets, so a write larger than the socket buffer returns only while
// someone reads the other end.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    writer = UniqueFd(fds[0]);
    reader = UniqueFd(fds[1]);
  }
  void Write(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(::send(writer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  UniqueFd writer, reader;
};

// A pipe whose read end travels as a descriptor; Same tells whether a received one is it.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  // A descriptor received over a socket has a new number, so the two are compared by inode and
  // device, which name the same open pipe.
  bool Same(const UniqueFd& fd) const {
    struct stat a {
    }, b{};
    return fd.valid() && ::fstat(fd.get(), &a) == 0 && ::fstat(read_end.get(), &b) == 0 &&
           a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  }
  UniqueFd read_end, write_end;
};

struct Received {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
  UniqueFd descriptor;
};

// Reads frames the way both ends of a connection do: a header from the buffer, then the payload
// through Take, without waiting, keeping a frame that is not all there for the next call.
class FrameReader {
 public:
  explicit FrameReader(std::size_t capacity)
      : buffer_(ReadAheadBuffer::Descriptors::kKeep, capacity) {}

  // Appends the whole frames that have arrived; returns how the reading stopped.
  ReadOutcome Pump(int fd, std::vector<Received>* out) {
    for (;;) {
      if (!have_header_) {
        // One fill may bring only part of a header. Those bytes stay in the buffer when it would
        // block, and the next Pump goes on from there.
        while (buffer_.size() < kFrameHeaderSize) {
          ReadOutcome r = buffer_.Fill(fd, MSG_DONTWAIT);
          if (r != ReadOutcome::kOk) return r;
        }
        // The frame's place in the stream must be noted before Consume moves the position past the
        // header, because the descriptor is looked up by it.
        start_ = buffer_.position();
        if (ParseFrameHeader(buffer_.bytes(), &frame_.header) != ParseStatus::kFrame)
          return ReadOutcome::kError;
        buffer_.Consume(kFrameHeaderSize);
        // An empty payload still goes through Take, which has nothing to read and succeeds at
        // once, so a bare header completes its frame.
        frame_.payload.assign(frame_.header.length, 0);
        got_ = 0;
        have_header_ = true;
      }
      // got_ counts the payload bytes already stored. It survives a return with kWouldBlock, so
      // the next call resumes in the middle of the payload.
      ReadOutcome r =
          buffer_.Take(fd, frame_.payload.data(), frame_.payload.size(), &got_, MSG_DONTWAIT);
      if (r != ReadOutcome::kOk) return r;
      // Asks for a descriptor that arrived within this frame's own stretch of the stream, header
      // included, so one belonging to a later frame already buffered is left for that frame.
      frame_.descriptor =
          buffer_.TakeDescriptor(start_, start_ + kFrameHeaderSize + frame_.header.length);
      out->push_back(std::move(frame_));
      // The moved-from frame is replaced by a fresh one, so that nothing of it carries over to the
      // next.
      frame_ = Received{};
      have_header_ = false;
    }
  }

 private:
  ReadAheadBuffer buffer_;
  // While this is true, frame_.header, start_ and got_ describe the frame in progress; while it is
  // false, the next header is yet to be parsed.
  bool have_header_ = false;
  Received frame_;
  std::uint64_t start_ = 0;
  std::size_t got_ = 0;
};

// Steps of 13 repeat only after 256 bytes, so lost or shifted bytes show up. Pattern(5, 1) is 1,
// 14, 27, 40, 53.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

// Three frames around a 64-byte buffer: an empty payload, a small one, one larger than the buffer.
struct Stream {
  std::vector<std::vector<std::uint8_t>> records = {{}, Pattern(5, 1), Pattern(150, 7)};
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;  // where each frame ends
  Stream() {
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto f = Flatten(
          EncodeRecord(FrameType::kWindowPost, static_cast<std::uint32_t>(i + 1), records[i]));
      bytes.insert(bytes.end(), f.begin(), f.end());
      ends.push_back(bytes.size());
    }
  }
  // How many frames lie wholly within the first `n` bytes.
  std::size_t WholeFramesIn(std::size_t n) const {
    // With a header of H bytes the ends are H, 2H+5 and 3H+155, so n = 2H+4 holds one whole frame
    // and n = 2H+5 holds two.
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= n) ++whole;
    return whole;
  }
  void Check(const std::vector<Received>& got, std::size_t count) const {
    // A wrong count returns here, before the loop could index past the frames received.
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(got[i].header.request_id, i + 1);
      EXPECT_EQ(got[i].payload, records[i]);
      EXPECT_FALSE(got[i].descriptor.valid());
    }
  }
};
constexpr std::size_t kSmall = 64;

TEST(ReadAheadBufferTest, FramesSplitAtEveryByteComeWhole) {
  const Stream s;
  // Both extremes are included: at split 0 and at the full length one of the two writes is empty
  // and puts nothing in the stream.
  for (std::size_t split = 0; split <= s.bytes.size(); ++split) {
    SCOPED_TRACE(::testing::Message() << "split at " << split);
    SocketPair sp;
    FrameReader reader(kSmall);
    std::vector<Received> got;
    sp.Write(std::span(s.bytes).first(split));
    EXPECT_EQ(reader.Pump(sp.reader.get(), &got), ReadOutcome::kWouldBlock);
    ASSERT_EQ(got.size(), s.WholeFramesIn(split));
    sp.Write(std::span(s.bytes).subspan(split));
    EXPECT_EQ(reader.Pump(sp.reader.get(), &got), ReadOutcome::kWouldBlock);
    s.Check(got, s.records.size());
  }
}

TEST(ReadAheadBufferTest, PeerClosingMidFrameEndsAfterTheWholeFrames) {
  const Stream s;
  for (std::size_t cut = 0; cut <= s.bytes.size(); ++cut) {
    SCOPED_TRACE(::testing::Message() << "closed after " << cut);
    SocketPair sp;
    FrameReader reader(kSmall);
    std::vector<Received> got;
    sp.Write(std::span(s.bytes).first(cut));
    // Closing leaves the bytes already sent readable, so the whole frames must still come out
    // before the reader reports kClosed. A partial last frame is never delivered.
    sp.writer.Reset();
    EXPECT_EQ(reader.Pump(sp.reader.get(), &got), ReadOutcome::kClosed);
    s.Check(got, s.WholeFramesIn(cut));
  }
}

// What the buffer relies on: a receive stops after the bytes of a send that carried descriptors,
// and those descriptors come with the receive that takes that send's first byte.
TEST(ReadAheadBufferTest, KernelHandsDescriptorsWithTheFirstByteOfTheirSendAndStopsThere) {
  SocketPair sp;
  Pipe pipe;
  const auto a = Flatten(EncodeRecord(FrameType::kWindowPost, 1, Pattern(10, 1)));
  const auto b_record = Pattern(20, 2);  // sent from where it lies
  const auto b = EncodeRecord(FrameType::kWindowPost, 2, b_record);
  const auto c = Flatten(EncodeRecord(FrameType::kWindowPost, 3, Pattern(30, 3)));
  sp.Write(a);
  ASSERT_TRUE(SendFrame(sp.writer.get(), b, pipe.read_end.get()).ok());
  sp.Write(c);

  std::vector<std::uint8_t> in(4096);
  std::vector<UniqueFd> fds;
  std::size_t got = 0;
  ASSERT_EQ(ReceiveSome(sp.reader.get(), in.data(), in.size(), 0, &got, &fds), ReadOutcome::kOk);
  // There is room for all three frames, yet the receive ends after b, the send that carried the
  // descriptor; c needs a receive of its own.
  EXPECT_EQ(got, a.size() + b.size());
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_TRUE(pipe.Same(fds[0]));
  fds.clear();
  ASSERT_EQ(ReceiveSome(sp.reader.get(), in.data(), in.size(), 0, &got, &fds), ReadOutcome::kOk);
  EXPECT_EQ(got, c.size());
  EXPECT_TRUE(fds.empty());
}

TEST(ReadAheadBufferTest, DescriptorsStayWithTheirFramesWhenFramesAreMerged) {
  for (std::size_t capacity : {kSmall, ReadAheadBuffer::kDefaultCapacity}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
    SocketPair sp;
    Pipe first, second;
    // Frames 2 and 4 carry descriptors; frame 4 is larger than the small buffer.
    const std::vector<std::size_t> sizes = {3, 40, 0, 200, 8};
    // Indexed from 0, so entry 1 belongs to frame 2 and entry 3 to frame 4.
    const std::vector<const Pipe*> carried = {nullptr, &first, nullptr, &second, nullptr};
    std::vector<std::vector<std::uint8_t>> records;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      records.push_back(Pattern(sizes[i], static_cast<std::uint8_t>(i)));
      ASSERT_TRUE(SendFrame(sp.writer.get(),
                            EncodeRecord(FrameType::kWindowPost, static_cast<std::uint32_t>(i + 1),
                                         records[i]),
                            carried[i] ? carried[i]->read_end.get() : -1)
                      .ok());
    }
    FrameReader reader(capacity);
    std::vector<Received> got;
    EXPECT_EQ(reader.Pump(sp.reader.get(), &got), ReadOutcome::kWouldBlock);
    ASSERT_EQ(got.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "frame " << i + 1);
      EXPECT_EQ(got[i].payload, records[i]);
      if (carried[i]) {
        EXPECT_TRUE(carried[i]->Same(got[i].descriptor));
      } else {
        // A plain frame read in the same fill as a neighbour's descriptor must not pick it up.
        EXPECT_FALSE(got[i].descriptor.valid());
      }
    }
  }
}

TEST(ReadAheadBufferTest, TakeReadsALargePayloadStraightPastTheBuffer) {
  SocketPair sp;
  const std::vector<std::uint8_t> bytes = Pattern(300000, 9);
  // The send may fill the socket buffer and block, so it runs on its own thread while this one
  // reads.
  std::thread writer([&] { sp.Write(bytes); });
  ReadAheadBuffer buffer(ReadAheadBuffer::Descriptors::kDrop, kSmall);
  ASSERT_EQ(buffer.Fill(sp.reader.get(), 0), ReadOutcome::kOk);
  EXPECT_LE(buffer.size(), kSmall);
  std::vector<std::uint8_t> out(bytes.size());
  std::size_t done = 0;
  // The bytes that Fill read ahead must come out first, followed by the rest from the socket.
  EXPECT_EQ(buffer.Take(sp.reader.get(), out.data(), out.size(), &done, 0), ReadOutcome::kOk);
  writer.join();
  EXPECT_EQ(done, bytes.size());
  EXPECT_EQ(out, bytes);
  EXPECT_TRUE(buffer.empty());
  // The position counts all bytes handed out, including those that never passed through the
  // 64-byte buffer.
  EXPECT_EQ(buffer.position(), bytes.size());
}

}  // namespace
}  // namespace vidane::ipc
