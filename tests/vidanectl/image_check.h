// Checks of BMP files with an independent reader (ImageMagick, from Debian) against the picture
// the simulated camera shows.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "drivers/scene.h"
#include "dshow/formats.h"

namespace vidane::e2e {

// Runs a shell command and returns its standard output.
inline std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> chunk;
    while (std::fgets(chunk.data(), chunk.size(), pipe)) out += chunk.data();
    ::pclose(pipe);
  }
  return out;
}

// What ImageMagick makes of a file: "FORMAT WIDTH HEIGHT" (e.g. "BMP3 320 240").
inline std::string IdentifyByImageMagick(const std::string& file) {
  return Output("/usr/bin/identify -format '%m %w %h' '" + file + "' 2>/dev/null");
}

// The pixel at (x, y) from the top-left as ImageMagick reads it: "#RRGGBB".
inline std::string PixelByImageMagick(const std::string& file, int x, int y) {
  const std::string text = Output("/usr/bin/convert '" + file + "' -crop 1x1+" + std::to_string(x) +
                                  "+" + std::to_string(y) + " -depth 8 txt:- 2>/dev/null");
  const auto hash = text.find('#', text.find('\n'));
  return hash == std::string::npos ? text : text.substr(hash, 7);
}

// The same pixel of the simulated scene (frame 0; only the square moves, never into a corner).
inline std::string PixelOfScene(int width, int height, int x, int y) {
  const std::size_t stride = dshow::DibStride(width, 24);
  std::vector<std::uint8_t> frame(stride * static_cast<std::size_t>(height));
  drivers::SceneRenderer renderer;
  if (!renderer.Render(drivers::SimScene::kMoving, 0, width, height, frame)) return "none";
  const std::uint8_t* p = frame.data() + static_cast<std::size_t>(height - 1 - y) * stride +
                          3 * static_cast<std::size_t>(x);
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", p[2], p[1], p[0]);
  return text;
}

}  // namespace vidane::e2e
