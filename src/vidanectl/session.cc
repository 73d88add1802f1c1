/*
 * Turns text lines into calls on a SessionBackend and the results back into text. RunSession reads
 * lines and hands each to RunSessionLine, which splits it into words and lets Run pick the verb,
 * check the arguments and call the backend. A bad argument or a backend failure travels as a
 * thrown LineError to RunSessionLine, which turns it into an error answer, so the session goes on
 * with the next line. Words and option values are views into the line, so the line must outlive
 * them. Windows, messages and mappings live in the backend; a verb carries nothing over to the
 * next one here.
 */
#include "vidanectl/session.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/byte_order.h"

namespace vidane::vidanectl {

namespace {

constexpr std::uint32_t kDefaultWaitMs = 5000;
// Largest block a session line may ask for.
constexpr std::int64_t kMaxBlockSize = 16 << 20;

// Splits at runs of blanks, so no word is ever empty and a blank line gives an empty list.
// Counting '\r' as a blank keeps lines with CRLF endings from carrying it in their last word.
// There is no quoting: a file name with a space becomes two words.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A failed line: its message.
struct LineError {
  std::string message;
};

// The longest result is "0x" plus 8 digits plus the terminator, 11 bytes, so it fits the buffer.
std::string Hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Both bounds are inclusive. Callers narrow the result with a cast, so the range they pass is what
// keeps that cast within 32 bits.
std::int64_t NumberOr(std::string_view text, std::string_view what, std::int64_t min,
                      std::int64_t max) {
  auto n = ParseNumber(text);
  if (!n || *n < min || *n > max) {
    throw LineError{std::string("bad ") + std::string(what) + " \"" + std::string(text) + "\""};
  }
  return *n;
}

// Reads the whole file whatever its length; RunCall compares the size with kMaxBlockSize
// afterwards.
std::vector<std::uint8_t> ReadFileBytes(std::string_view path) {
  std::ifstream f{std::string(path), std::ios::binary};
  if (!f) throw LineError{"cannot read file \"" + std::string(path) + "\""};
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(std::string_view path, const std::uint8_t* data, std::size_t size) {
  std::ofstream f{std::string(path), std::ios::binary | std::ios::trunc};
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffered bytes, so a failed flush is seen by the check below. That one
  // check also covers a file that could not be opened, as the stream stays failed.
  f.close();
  if (!f) throw LineError{"cannot write file \"" + std::string(path) + "\""};
}

// An empty value is valid and gives an empty block, which RunCall keeps apart from an absent one.
std::vector<std::uint8_t> BlockValue(std::string_view value, std::string_view option) {
  if (!value.empty() && value[0] == '@') return ReadFileBytes(value.substr(1));
  auto bytes = ParseHex(value);
  if (!bytes) {
    throw LineError{"bad " + std::string(option) + " \"" + std::string(value) +
                    "\" (even count of hex digits, or @FILE)"};
  }
  return *bytes;
}

// key=value options after the positional words.
struct Options {
  // Kept in the order given, with keys unique because Parse refuses a repeat.
  std::vector<std::pair<std::string_view, std::string_view>> items;

  static Options Parse(const std::vector<std::string_view>& words, std::size_t first,
                       std::initializer_list<std::string_view> allowed) {
    Options o;
    for (std::size_t i = first; i < words.size(); ++i) {
      // Splits at the first '=', so a value may itself contain '='. With "in=" the value is empty
      // but the option still counts as given.
      auto eq = words[i].find('=');
      if (eq == std::string_view::npos) {
        throw LineError{"unexpected word \"" + std::string(words[i]) + "\""};
      }
      std::string_view key = words[i].substr(0, eq);
      bool known = false;
      for (std::string_view a : allowed) known = known || a == key;
      if (!known) throw LineError{"unknown option \"" + std::string(key) + "\""};
      for (auto& [k, v] : o.items) {
        if (k == key) throw LineError{"option \"" + std::string(key) + "\" given twice"};
      }
      o.items.emplace_back(key, words[i].substr(eq + 1));
    }
    return o;
  }

  std::optional<std::string_view> Get(std::string_view key) const {
    for (auto& [k, v] : items) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
};

// The second block goes both ways: it is filled from in2, handed to the backend as a writable
// buffer, and printed whole as out2 whatever the call returned.
std::string RunCall(SessionBackend& backend, bool query, const std::vector<std::string_view>& w) {
  if (w.size() < 3) throw LineError{std::string(w[0]) + " needs CMD and SUB"};
  // The range spans signed and unsigned 32-bit values, so a code can be typed either way:
  // 0xFFFFFFFF and -1 both become -1.
  auto command = static_cast<std::int32_t>(NumberOr(w[1], "CMD", INT32_MIN, UINT32_MAX));
  auto sub = static_cast<std::int32_t>(NumberOr(w[2], "SUB", INT32_MIN, UINT32_MAX));
  Options o = Options::Parse(w, 3, {"in", "in2", "size2"});

  std::optional<std::vector<std::uint8_t>> in;  // absent: null
  // "in=null" and no "in" at all mean the same: a null pointer with size 0.
  if (auto v = o.Get("in"); v && *v != "null") in = BlockValue(*v, "in");

  std::optional<std::vector<std::uint8_t>> in2;
  if (auto v = o.Get("in2")) in2 = BlockValue(*v, "in2");
  std::optional<std::int64_t> size2;
  if (auto v = o.Get("size2")) size2 = NumberOr(*v, "size2", 0, kMaxBlockSize);

  std::vector<std::uint8_t> block2;
  // size2 alone is enough for a second block, and size2=0 still makes it present, though empty.
  bool have2 = in2 || size2;
  if (in2) block2 = *in2;
  if (size2) {
    if (in2 && static_cast<std::int64_t>(in2->size()) > *size2) {
      throw LineError{"in2 is longer than size2"};
    }
    // Pads in2 with zeros up to size2: in2=0102 with size2=4 sends 01 02 00 00. The check above
    // means this never cuts in2 short.
    block2.resize(static_cast<std::size_t>(*size2), 0);
  }
  if (in && static_cast<std::int64_t>(in->size()) > kMaxBlockSize) throw LineError{"in too large"};
  if (static_cast<std::int64_t>(block2.size()) > kMaxBlockSize) throw LineError{"in2 too large"};

  // An empty but present block must still be a non-null pointer.
  static std::uint8_t empty_block[1];
  const std::uint8_t* p1 = in ? (in->empty() ? empty_block : in->data()) : nullptr;
  std::uint8_t* p2 = have2 ? (block2.empty() ? empty_block : block2.data()) : nullptr;
  com::HRESULT hr =
      backend.Call(query, command, sub, p1, in ? static_cast<std::int32_t>(in->size()) : 0, p2,
                   static_cast<std::int32_t>(block2.size()));
  // A failing HRESULT is a normal answer and not a line error: 0x80004005 is printed as that code,
  // still followed by out2.
  std::string status = hr == com::S_OK      ? "S_OK"
                       : hr == com::S_FALSE ? "S_FALSE"
                                            : Hex32(static_cast<std::uint32_t>(hr));
  return status + " out2=" + FormatHex(block2.data(), block2.size());
}

// A field left unset means the option was not given, which differs from marker=0 or visible=0.
struct WindowFields {
  std::optional<std::int32_t> marker;
  std::optional<bool> visible;
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
};

WindowFields WindowOptions(const std::vector<std::string_view>& w, std::size_t first) {
  Options o = Options::Parse(w, first, {"marker", "visible", "size"});
  WindowFields f;
  if (auto v = o.Get("marker")) {
    f.marker = static_cast<std::int32_t>(NumberOr(*v, "marker", INT32_MIN, UINT32_MAX));
  }
  if (auto v = o.Get("visible")) f.visible = NumberOr(*v, "visible", 0, 1) == 1;
  if (auto v = o.Get("size")) {
    // Cuts at the first 'x', so the width has to be decimal: 320x240 gives 320 and 240, while
    // 0x10x20 gives width 0 and the bad height "10x20".
    auto x = v->find('x');
    if (x == std::string_view::npos) throw LineError{"bad size \"" + std::string(*v) + "\" (WxH)"};
    f.size = {static_cast<std::int32_t>(NumberOr(v->substr(0, x), "width", 0, INT32_MAX)),
              static_cast<std::int32_t>(NumberOr(v->substr(x + 1), "height", 0, INT32_MAX))};
  }
  return f;
}

std::uint32_t TimeoutOption(const Options& o) {
  if (auto v = o.Get("timeout")) {
    return static_cast<std::uint32_t>(NumberOr(*v, "timeout", 0, UINT32_MAX));
  }
  return kDefaultWaitMs;
}

// Checks that the word exists before reading it, so verbs can call this before they look at their
// word count. Handle 0 is refused.
std::uint32_t HandleArg(const std::vector<std::string_view>& w, std::size_t i) {
  if (i >= w.size()) throw LineError{std::string(w[0]) + " needs a window HANDLE"};
  return static_cast<std::uint32_t>(NumberOr(w[i], "HANDLE", 1, UINT32_MAX));
}

void Check(const Status& s) {
  if (!s.ok()) throw LineError{s.error().message};
}

// Returns the answer line without its newline, or throws LineError. Each verb checks its words
// before its first backend call, so a mistyped line changes nothing.
std::string Run(SessionBackend& backend, const std::vector<std::string_view>& w) {
  std::string_view verb = w[0];
  if (verb == "send" || verb == "query") return RunCall(backend, verb == "query", w);
  if (verb == "window") {
    WindowFields f = WindowOptions(w, 1);
    auto handle = backend.CreateWindow(f.marker, f.visible);
    if (!handle.ok()) throw LineError{handle.error().message};
    // The window exists by now, but its handle is printed only on success; if the surface fails,
    // the window has to be closed here because the session's user never learns its handle.
    if (f.size) {
      Status s = backend.SetSurface(*handle, f.size->first, f.size->second);
      if (!s.ok()) {
        (void)backend.CloseWindow(*handle);  // all or nothing
        throw LineError{s.error().message};
      }
    }
    return "window " + Hex32(*handle);
  }
  if (verb == "window-set") {
    std::uint32_t h = HandleArg(w, 1);
    WindowFields f = WindowOptions(w, 2);
    // With no options at all SetWindow is still called, so the handle reaches the backend; with
    // only a size it is skipped and SetSurface alone uses the handle.
    if (f.marker || f.visible || !f.size) Check(backend.SetWindow(h, f.marker, f.visible));
    if (f.size) Check(backend.SetSurface(h, f.size->first, f.size->second));
    return "ok";
  }
  if (verb == "surface") {
    std::uint32_t h = HandleArg(w, 1);
    if (w.size() != 3) throw LineError{"surface needs HANDLE and FILE"};
    auto image = backend.ReadSurface(h);
    if (!image.ok()) throw LineError{image.error().message};
    const std::vector<std::uint8_t> bmp = EncodeBmp24(*image);
    WriteFileBytes(w[2], bmp.data(), bmp.size());
    return "ok";
  }
  if (verb == "picture") {
    std::uint32_t h = HandleArg(w, 1);
    Options o = Options::Parse(w, 2, {"timeout"});
    auto fresh = backend.WaitPicture(h, TimeoutOption(o));
    if (!fresh.ok()) throw LineError{fresh.error().message};
    // Running out of time is a normal answer; only a failed wait becomes an error.
    return *fresh ? "picture" : "timeout";
  }
  if (verb == "mapping") {
    if (w.size() != 3) throw LineError{"mapping needs NAME and SIZE"};
    const auto size = NumberOr(w[2], "SIZE", 1, kMaxBlockSize);
    Check(backend.CreateMapping(std::string(w[1]), static_cast<std::size_t>(size)));
    return "ok";
  }
  if (verb == "mapping-save") {
    if (w.size() < 3) throw LineError{"mapping-save needs NAME and FILE"};
    Options o = Options::Parse(w, 3, {"bytes"});
    auto bytes = backend.ReadMapping(std::string(w[1]));
    if (!bytes.ok()) throw LineError{bytes.error().message};
    // Without the option the whole block is saved. bytes=0 writes an empty file, and a count
    // beyond the block is refused before the file is touched.
    std::size_t count = bytes->size();
    if (auto v = o.Get("bytes")) {
      count = static_cast<std::size_t>(NumberOr(*v, "bytes", 0, kMaxBlockSize));
      if (count > bytes->size()) throw LineError{"the block is smaller than bytes"};
    }
    WriteFileBytes(w[2], bytes->data(), count);
    return "ok";
  }
  if (verb == "window-close") {
    std::uint32_t h = HandleArg(w, 1);
    if (w.size() > 2) throw LineError{"unexpected word \"" + std::string(w[2]) + "\""};
    Check(backend.CloseWindow(h));
    return "ok";
  }
  if (verb == "wait") {
    if (w.size() < 2) throw LineError{"wait needs CODE or any"};
    std::optional<std::uint32_t> code;
    // "any" leaves the code unset, which matches every message. The code must come before the
    // options: in "wait timeout=5" the second word is read as a bad CODE.
    if (w[1] != "any") code = static_cast<std::uint32_t>(NumberOr(w[1], "CODE", 0, UINT32_MAX));
    Options o = Options::Parse(w, 2, {"timeout", "window"});
    const std::uint32_t timeout = TimeoutOption(o);
    std::optional<std::uint32_t> window;
    if (auto v = o.Get("window")) {
      window = static_cast<std::uint32_t>(NumberOr(*v, "window", 1, UINT32_MAX));
    }
    auto m = backend.WaitMessage(code, window, timeout);
    if (!m) return "timeout";
    // The handle is printed in the same hex form as the "window" answer, so the two can be
    // compared as text; the other fields are decimal, and lparam may be negative.
    return "message " + Hex32(m->window) + " " + std::to_string(m->id) + " " +
           std::to_string(m->wparam) + " " + std::to_string(m->lparam);
  }
  if (verb == "plug-post") {
    if (w.size() != 3) throw LineError{"plug-post needs WPARAM and LPARAM"};
    auto wparam = static_cast<std::uint32_t>(NumberOr(w[1], "WPARAM", 0, UINT32_MAX));
    auto lparam = static_cast<std::int32_t>(NumberOr(w[2], "LPARAM", INT32_MIN, UINT32_MAX));
    Check(backend.PlugPost(wparam, lparam));
    return "ok";
  }
  if (verb == "sleep") {
    if (w.size() != 2) throw LineError{"sleep needs MS"};
    // At most one hour. The wait blocks the session's thread, so no further line is read until it
    // ends.
    auto ms = NumberOr(w[1], "MS", 0, 3600000);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return "ok";
  }
  if (verb == "release") {
    if (w.size() != 1) throw LineError{"release takes nothing"};
    // The session itself goes on: later lines are still read and answered.
    backend.Release();
    return "ok";
  }
  throw LineError{"unknown verb \"" + std::string(verb) + "\""};
}

}  // namespace

// Takes an optional '-', then decimal or 0x digits, and the whole text must be used: "-0x10" gives
// -16, while "12a", "0x" and "--5" give nothing.
std::optional<std::int64_t> ParseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // The 2^40 limit leaves room for every 32-bit range the callers check and lets the value be cast
  // to signed and negated without overflow.
  if (ec != std::errc() || end != text.data() + text.size() || v > (1ull << 40))
    return std::nullopt;
  auto n = static_cast<std::int64_t>(v);
  return negative ? -n : n;
}

// Two digits a byte, in either case, without prefix or separators: "0aFF" gives 0A FF. Empty text
// gives an empty vector, not a failure.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, v, 16);
    // from_chars stops at the first character that is no hex digit and still reports success, so
    // the end must be checked too: "1g" would otherwise pass as 1.
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

std::string FormatHex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    s[2 * i] = kDigits[data[i] >> 4];
    s[2 * i + 1] = kDigits[data[i] & 15];
  }
  return s;
}

std::vector<std::uint8_t> EncodeBmp24(const SurfaceImage& image) {
  const auto width = static_cast<std::size_t>(std::max(image.width, 0));
  const auto height = static_cast<std::size_t>(std::max(image.height, 0));
  // Rounds the row up to a multiple of 4 bytes: width 5 needs 15 bytes and takes 16. The padding
  // stays zero from the vector's fill.
  const std::size_t row = (width * 3 + 3) & ~std::size_t{3};
  // A 14-byte file header and the 40-byte info header come before the pixels: a 2 x 2 image has
  // 8-byte rows and takes 54 + 16 = 70 bytes.
  const std::size_t size = 54 + row * height;
  std::vector<std::uint8_t> out(size, 0);
  std::uint8_t* h = out.data();
  h[0] = 'B';
  h[1] = 'M';
  platform::PutU32(h + 2, static_cast<std::uint32_t>(size));
  platform::PutU32(h + 10, 54);  // where the pixels start
  platform::PutU32(h + 14, 40);  // the info header's size
  platform::PutU32(h + 18, static_cast<std::uint32_t>(width));
  platform::PutU32(h + 22, static_cast<std::uint32_t>(height));  // positive: bottom-up
  platform::PutU16(h + 26, 1);                                   // planes
  platform::PutU16(h + 28, 24);                                  // bits a pixel
  platform::PutU32(h + 34, static_cast<std::uint32_t>(row * height));
  platform::PutU32(h + 38, 2835);  // 72 dpi, in pixels a metre
  platform::PutU32(h + 42, 2835);
  // The copy below reads width * 4 bytes from each of height rows. If the stride or the buffer is
  // too small for that, the file keeps its size and header with zeroed pixels, and nothing is read
  // past the end.
  const auto stride = static_cast<std::size_t>(std::max(image.stride, 0));
  if (stride < width * 4 || image.pixels.size() < stride * height) return out;  // black
  for (std::size_t y = 0; y < height; ++y) {
    // The surface has its top row first and the file its bottom row first, so file row 0 comes
    // from surface row height - 1.
    const std::uint8_t* src = image.pixels.data() + (height - 1 - y) * stride;
    std::uint8_t* dst = out.data() + 54 + y * row;
    for (std::size_t x = 0; x < width; ++x) {
      // Both sides store blue, green, red in that order, so three bytes are copied as they are and
      // the fourth is dropped.
      dst[3 * x] = src[4 * x];
      dst[3 * x + 1] = src[4 * x + 1];
      dst[3 * x + 2] = src[4 * x + 2];
    }
  }
  return out;
}

std::string RunSessionLine(SessionBackend& backend, std::string_view line, int line_number) {
  std::vector<std::string_view> words = Words(line);
  // The word list is tested first because words[0] needs an entry. '#' counts only at the start of
  // the first word: in "release # done" it is an ordinary extra word and the line fails.
  if (words.empty() || words[0][0] == '#') return "ok";
  try {
    return Run(backend, words);
  } catch (const LineError& e) {
    return "error: line " + std::to_string(line_number) + ": " + e.message;
  }
}

void RunSession(SessionBackend& backend, std::istream& in, std::ostream& out) {
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Every line read is counted, blank and comment lines too, so the number in an error matches
    // the line's place in the input.
    out << RunSessionLine(backend, line, ++n) << std::endl;  // flushed: a driver reads each answer
  }
}

}  // namespace vidane::vidanectl
