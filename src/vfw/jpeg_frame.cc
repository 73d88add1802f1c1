/*
 * Finds the extent of one JPEG frame by walking its markers, without decoding any picture data,
 * and can insert the standard Huffman tables where a frame has none. ScanJpegFrame steps from
 * segment to segment by their length fields and hands each scan's data to SkipEntropyCodedData,
 * which has no length field and must be searched for the next marker. Its result tells the caller
 * where to cut the buffer and whether to call AddDefaultHuffmanTables on the cut frame. The table
 * segment is assembled at compile time, so there is no shared state that changes.
 */
#include "vfw/jpeg_frame.h"

#include <array>
#include <cstring>

#include "platform/byte_order.h"

namespace vidane::vfw {
namespace {

constexpr std::uint8_t kMarkerPrefix = 0xFF;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kDht = 0xC4;
constexpr std::uint8_t kTem = 0x01;

bool IsRestart(std::uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// Start-of-frame markers are C0..CF except C4 (tables), C8 (reserved) and CC (arithmetic
// conditioning); from C9 on the frame is arithmetic coded and needs no Huffman tables.
bool IsStartOfFrame(std::uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != kDht && m != 0xC8 && m != 0xCC;
}
// Leaves C0 to C3 and C5 to C7.
bool IsHuffmanFrame(std::uint8_t m) { return IsStartOfFrame(m) && m < 0xC8; }

// The standard tables: for each, the class and id byte, the 16 counts of codes per length, and
// the symbols.
constexpr std::array<std::uint8_t, 420> kDefaultHuffmanSegment = [] {
  constexpr std::uint8_t dc_luma_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  constexpr std::uint8_t dc_chroma_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  constexpr std::uint8_t dc_symbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  constexpr std::uint8_t ac_luma_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
  constexpr std::uint8_t ac_luma_symbols[162] = {
      0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
      0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
      0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
      0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
      0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
      0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
      0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
      0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
      0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
      0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
      0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
  constexpr std::uint8_t ac_chroma_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
  constexpr std::uint8_t ac_chroma_symbols[162] = {
      0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
      0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
      0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
      0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
      0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
      0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
      0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
      0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
      0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
      0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
      0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

  // The size is 2 marker bytes, 2 length bytes, four tables with 1 + 16 bytes of header each, and
  // 12 + 162 + 12 + 162 symbols: 4 + 68 + 348 = 420. The length field therefore holds 418.
  std::array<std::uint8_t, 420> seg{};
  std::size_t n = 0;
  seg[n++] = kMarkerPrefix;
  seg[n++] = kDht;
  // The length counts itself, not the marker.
  platform::PutBigEndianU16(&seg[n], static_cast<std::uint16_t>(seg.size() - 2));
  n += 2;
  // Appends one table at n. The 16 counts must add up to symbol_count, because a decoder uses
  // their sum to find where the next table begins.
  auto table = [&](std::uint8_t class_and_id, const std::uint8_t* counts,
                   const std::uint8_t* symbols, std::size_t symbol_count) {
    seg[n++] = class_and_id;
    for (int i = 0; i < 16; ++i) seg[n++] = counts[i];
    for (std::size_t i = 0; i < symbol_count; ++i) seg[n++] = symbols[i];
  };
  // The high half of the byte is the class (0 for DC, 1 for AC) and the low half the table id (0
  // for luminance, 1 for chrominance).
  table(0x00, dc_luma_counts, dc_symbols, sizeof dc_symbols);
  table(0x10, ac_luma_counts, ac_luma_symbols, sizeof ac_luma_symbols);
  table(0x01, dc_chroma_counts, dc_symbols, sizeof dc_symbols);
  table(0x11, ac_chroma_counts, ac_chroma_symbols, sizeof ac_chroma_symbols);
  if (n != seg.size()) throw "table segment size";  // stops the constant evaluation
  return seg;
}();

// Entropy-coded data runs until a 0xFF that is neither a stuffed zero nor a restart marker.
// Returns the offset of that 0xFF, or nothing when the data ends first.
std::optional<std::size_t> SkipEntropyCodedData(std::span<const std::uint8_t> data,
                                                std::size_t pos) {
  const std::size_t n = data.size();
  while (pos < n) {
    const void* hit = std::memchr(data.data() + pos, kMarkerPrefix, n - pos);
    if (hit == nullptr) return std::nullopt;
    pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
    // A 0xFF in the last byte cannot be classified without its successor, so the data counts as
    // cut off.
    if (pos + 1 >= n) return std::nullopt;
    std::uint8_t next = data[pos + 1];
    // Both bytes belong to the scan. In 12 FF 00 34 FF D9 the search stops at offset 1, skips the
    // stuffed pair, resumes at 3 and returns 4.
    if (next == 0x00 || IsRestart(next)) {
      pos += 2;
    } else if (next == kMarkerPrefix) {
      // Advances by one byte only, since the second 0xFF may itself be the prefix of the marker.
      pos += 1;  // fill byte before a marker
    } else {
      return pos;
    }
  }
  return std::nullopt;
}

}  // namespace

// Every pass of the loop moves pos forward or returns, so the walk ends on any input. At the top
// of each pass pos must stand on a marker's 0xFF prefix.
std::optional<JpegFrameLayout> ScanJpegFrame(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n < 4 || data[0] != kMarkerPrefix || data[1] != kSoi) return std::nullopt;
  std::size_t pos = 2;
  bool seen_frame_header = false;
  bool seen_scan = false;
  bool huffman = false;
  bool tables_before_scan = false;
  for (;;) {
    if (pos >= n || data[pos] != kMarkerPrefix) return std::nullopt;
    while (pos < n && data[pos] == kMarkerPrefix) ++pos;
    // The loop above also steps over fill bytes, since a marker may be preceded by any number of
    // 0xFF bytes.
    if (pos >= n) return std::nullopt;
    const std::uint8_t marker = data[pos++];
    if (marker == kEoi) {
      if (!seen_scan) return std::nullopt;
      // pos is already past the end marker, so it equals the frame length; bytes after it in the
      // buffer are ignored. An arithmetic-coded frame never asks for Huffman tables.
      return JpegFrameLayout{pos, huffman && !tables_before_scan};
    }
    // These markers stand alone; reading a length after them would misinterpret the following
    // bytes.
    if (IsRestart(marker) || marker == kTem) continue;
    if (marker == 0x00 || marker == kSoi) return std::nullopt;
    if (n - pos < 2) return std::nullopt;
    const std::size_t length = platform::GetBigEndianU16(&data[pos]);
    // The length includes its own two bytes, so less than 2 is malformed. Comparing with n - pos,
    // which cannot underflow because pos never exceeds n, keeps the next step inside the data.
    if (length < 2 || length > n - pos) return std::nullopt;
    pos += length;
    if (IsStartOfFrame(marker)) {
      seen_frame_header = true;
      huffman = IsHuffmanFrame(marker);
    } else if (marker == kDht && !seen_scan) {
      // Only tables ahead of the first scan count, as later ones come too late for it. A single
      // table segment sets the flag; which tables it defines is not examined.
      tables_before_scan = true;
    } else if (marker == kSos) {
      if (!seen_frame_header) return std::nullopt;
      seen_scan = true;
      std::optional<std::size_t> end = SkipEntropyCodedData(data, pos);
      if (!end) return std::nullopt;
      // The returned offset is that of the next 0xFF prefix, as the loop expects. Frames with
      // several scans simply come round again.
      pos = *end;
    }
  }
}

std::span<const std::uint8_t> DefaultHuffmanTableSegment() { return kDefaultHuffmanSegment; }

// `frame` must hold at least the two bytes of the start marker and must not view `out`, which is
// cleared before the copy. The result is 420 bytes longer than the frame, and its tables precede
// every scan.
void AddDefaultHuffmanTables(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(frame.size() + kDefaultHuffmanSegment.size());
  out.insert(out.end(), frame.begin(), frame.begin() + 2);
  out.insert(out.end(), kDefaultHuffmanSegment.begin(), kDefaultHuffmanSegment.end());
  out.insert(out.end(), frame.begin() + 2, frame.end());
}

}  // namespace vidane::vfw
