// `vidanectl session`: a line-oriented driver for one VidaneCtrl object, for people and tests.
// Every input line gives exactly one output line, flushed at once:
//   send CMD SUB [in=HEX|in=null|in=@FILE] [in2=HEX|in2=@FILE] [size2=N]
//   query CMD SUB ...                 -> S_OK out2=HEX | S_FALSE out2=HEX | 0xXXXXXXXX out2=HEX
//   window [marker=N] [visible=0|1] [size=WxH]                -> window 0xXXXXXXXX
//   window-set HANDLE [marker=N] [visible=0|1] [size=WxH]     -> ok
//   window-close HANDLE                                       -> ok
//   wait CODE|any [timeout=MS] [window=HANDLE]  -> message HANDLE CODE WPARAM LPARAM | timeout
//   surface HANDLE FILE               -> ok (the window's surface as a 24-bit BMP file)
//   picture HANDLE [timeout=MS]       -> picture | timeout (a new picture presented?)
//   mapping NAME SIZE                 -> ok (a named shared-memory block kept by the session)
//   mapping-save NAME FILE [bytes=N]  -> ok (the block's first N bytes, or all, into FILE)
//   plug-post WPARAM LPARAM           -> ok
//   sleep MS                          -> ok
//   release                           -> ok
// Blank lines and lines starting with '#' answer "ok". A line that cannot be run answers
// "error: line N: what is wrong".
//
// Threads: one Session runs on one thread; the backend may receive messages on others.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/hresult.h"
#include "platform/result.h"

namespace vidane::vidanectl {

struct WindowMessage {
  std::uint32_t window = 0;
  std::uint32_t id = 0;
  std::uint32_t wparam = 0;
  std::int32_t lparam = 0;
};

// A copy of a window's surface: `height` rows, top row first, `stride` bytes apart, 4 bytes a
// pixel (blue, green, red, unused).
struct SurfaceImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::vector<std::uint8_t> pixels;
};

// What a session drives: the object, client windows and their messages.
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  // SendCommand (query false) or Query (query true) on the object.
  virtual com::HRESULT Call(bool query, std::int32_t command, std::int32_t sub,
                            const std::uint8_t* param, std::int32_t param_size,
                            std::uint8_t* param2, std::int32_t param2_size) = 0;
  virtual Result<std::uint32_t> CreateWindow(std::optional<std::int32_t> marker,
                                             std::optional<bool> visible) = 0;
  virtual Status SetWindow(std::uint32_t window, std::optional<std::int32_t> marker,
                           std::optional<bool> visible) = 0;
  virtual Status CloseWindow(std::uint32_t window) = 0;
  // Takes the first message not yet taken that matches (any code / any window when unset),
  // waiting up to `timeout_ms`.
  virtual std::optional<WindowMessage> WaitMessage(std::optional<std::uint32_t> code,
                                                   std::optional<std::uint32_t> window,
                                                   std::uint32_t timeout_ms) = 0;
  virtual Status PlugPost(std::uint32_t wparam, std::int32_t lparam) = 0;
  // Gives `window` a surface of width x height pixels; 0 x 0 takes it away.
  virtual Status SetSurface(std::uint32_t window, std::int32_t width, std::int32_t height) = 0;
  // A copy of the window's surface; fails when it has none.
  virtual Result<SurfaceImage> ReadSurface(std::uint32_t window) = 0;
  // Whether a picture was presented since the last call, waiting up to `timeout_ms` for one.
  virtual Result<bool> WaitPicture(std::uint32_t window, std::uint32_t timeout_ms) = 0;
  // Creates a named shared-memory block of `size` bytes that stays until the session ends (the
  // server writes stills into such blocks for command 12 subs 3 and 4).
  virtual Status CreateMapping(const std::string& name, std::size_t size) = 0;
  // A copy of the bytes of a block this session created.
  virtual Result<std::vector<std::uint8_t>> ReadMapping(const std::string& name) = 0;
  // Releases the object; later calls fail.
  virtual void Release() = 0;
};

// Runs one line (numbered `line_number` for error messages) and returns its answer line.
std::string RunSessionLine(SessionBackend& backend, std::string_view line, int line_number);

// Runs every line of `in`, writing one answer line each to `out`.
void RunSession(SessionBackend& backend, std::istream& in, std::ostream& out);

// Parsing helpers, also used by the other vidanectl commands.
std::optional<std::int64_t> ParseNumber(std::string_view text);  // decimal or 0x-hex
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);
std::string FormatHex(const std::uint8_t* data, std::size_t size);

// `image` as a 24-bit bottom-up BMP file: a 54-byte header, then the rows, each padded to 4 bytes.
std::vector<std::uint8_t> EncodeBmp24(const SurfaceImage& image);

}  // namespace vidane::vidanectl
