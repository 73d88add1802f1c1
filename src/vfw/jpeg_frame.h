// The marker structure of one JPEG frame as cameras send it in a Motion JPEG stream: where the
// frame ends inside a (possibly larger) buffer, and whether it carries its own Huffman tables.
// Many cameras leave the tables out and rely on the standard ones; AddDefaultHuffmanTables puts
// them back. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vidane::vfw {

struct JpegFrameLayout {
  std::size_t length = 0;  // bytes from the start-of-image through the end-of-image marker
  bool needs_huffman_tables = false;  // Huffman coded, with no table before the first scan
};

// Walks the segments and the entropy-coded data of the frame at the start of `data`. Nothing when
// the bytes are not a whole frame: no start-of-image marker, a segment running past the end, a
// scan before the frame header, or no end-of-image marker (a truncated frame).
std::optional<JpegFrameLayout> ScanJpegFrame(std::span<const std::uint8_t> data);

// The standard Huffman tables for 8-bit images (luminance and chrominance, DC and AC) as one
// table segment, marker included.
std::span<const std::uint8_t> DefaultHuffmanTableSegment();

// `frame` (a whole frame, as ScanJpegFrame measured it) with DefaultHuffmanTableSegment placed
// right after its start-of-image marker, written to `out`.
void AddDefaultHuffmanTables(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out);

}  // namespace vidane::vfw
