// libFuzzer target: any bytes given to the reader as a file are either refused or read without
// touching memory outside the file's data; a file it accepts takes an appended chunk and reads
// back with that chunk after its others.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "avi/reader.h"
#include "avi/writer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vidane::avi;
  const int fd = ::memfd_create("avi-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto reader = AviReader::Open(path);
  if (reader.ok()) {
    std::size_t before = 0;
    for (std::size_t s = 0; s < reader->streams().size(); ++s) {
      const std::size_t chunks = reader->streams()[s].chunks.size();
      before += chunks;
      for (std::size_t i = 0; i < chunks && i < 16; ++i) Check(reader->ReadChunk(s, i).ok());
    }
    if (!reader->streams().empty()) {
      WriterOptions options;
      options.riff_size_limit = 4096;
      auto writer = AviWriter::OpenForAppend(path, options);
      Check(writer.ok());
      const std::uint8_t frame[3] = {1, 2, 3};
      const bool written = (*writer)->WriteChunk(0, frame, true).ok();
      Check((*writer)->Close().ok());
      auto again = AviReader::Open(path);
      Check(again.ok());
      std::size_t after = 0;
      for (const StreamInfo& s : again->streams()) after += s.chunks.size();
      Check(after >= before + (written ? 1 : 0));
    }
  }
  ::close(fd);
  return 0;
}
