// How the AVI multiplexer hands its file to the file writer downstream of it: the multiplexer
// decides what goes into the file and in which order (streams, interleaving, rates), the writer
// owns the file and writes it through the AVI layer. The multiplexer finds this interface on the
// filter its output pin is connected to.
// Threads: the multiplexer calls it under its own lock, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "avi/writer.h"
#include "com/unknown.h"

namespace vidane::filters {

struct IAviFileSink : com::IUnknown {
  static constexpr com::IID kIid = com::GuidLiteral("{3F0D8B52-91A7-4E66-A2C4-5B18E0D7C934}");
  // Creates (or empties) the named file with these streams. Fails without a file name.
  virtual com::HRESULT BeginFile(std::vector<avi::StreamSetup> streams) = 0;
  // The next chunk of `stream`. After a failed write the file takes nothing more (E_FAIL) and
  // keeps what it holds.
  virtual com::HRESULT WriteChunk(std::size_t stream, std::span<const std::uint8_t> data,
                                  bool key_frame) = 0;
  virtual com::HRESULT SetStreamRate(std::size_t stream, std::uint32_t scale,
                                     std::uint32_t rate) = 0;
  // Writes the indexes and final headers and closes the file; nothing when none is open.
  virtual com::HRESULT EndFile() = 0;
};

}  // namespace vidane::filters
