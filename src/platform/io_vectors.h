// Gathered writes that may go out in parts: after a write (pwritev, sendmsg) of `done` bytes,
// the vectors still to be written.
//
// Threads: a pure function on the caller's vectors; any thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>

namespace vidane::platform {

// Drops the vectors the `done` bytes covered and starts the first partly written one after its
// written part; returns what is left (empty once everything is written). `done` never exceeds the
// bytes the vectors hold.
std::span<iovec> AdvanceIoVectors(std::span<iovec> vectors, std::size_t done);

}  // namespace vidane::platform
