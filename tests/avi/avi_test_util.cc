/*
 * Builds test input for the AVI tests and reads the results back through ffprobe, independently of
 * the project's own reader. The Probe functions share RunCommand, which captures a command's
 * output, and parse that text line by line. Frames and stream setups are computed from their
 * arguments alone, so a test can rebuild an expected frame instead of keeping it.
 */
#include "avi_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>

namespace vidane::avi::testing {

std::vector<std::uint8_t> NumberedFrame(const BitmapInfoHeader& format, std::uint32_t number) {
  std::vector<std::uint8_t> frame(format.size_image);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // The factor 131 is odd, so numbers 0 to 255 all give different frames; 256 repeats frame 0.
    // Frame 1 starts 131, 138, 145. Without i >> 8 the pattern would repeat every 256 bytes,
    // hiding data displaced by that much.
    frame[i] = static_cast<std::uint8_t>((number * 131 + i * 7 + (i >> 8)) & 0xFF);
  }
  return frame;
}

StreamSetup VideoStream(std::int32_t width, std::int32_t height, std::uint32_t rate,
                        std::uint32_t scale) {
  const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(width, height);
  StreamSetup s;
  s.header.type = kStreamTypeVideo;
  s.header.scale = scale;
  s.header.rate = rate;
  s.header.suggested_buffer_size = format.size_image;
  s.header.frame_right = static_cast<std::int16_t>(width);
  s.header.frame_bottom = static_cast<std::int16_t>(height);
  s.format = format.Encode();
  return s;
}

// One sample for both channels takes 4 bytes, so 4410 * 4 bytes last a tenth of a second.
StreamSetup StereoSoundStream() {
  const WaveFormat format = WaveFormat::Pcm(44100, 2, 16);
  return StreamSetup{AudioStreamHeader(format), format.Encode()};
}

// Standard error is not captured. If the pipe can't be opened, the test is marked failed and
// `exit_code` stays as it was.
std::string RunCommand(const std::string& command, int* exit_code) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A shell that did not exit normally, for instance one ended by a signal, gives -1.
  if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& stream) {
  int rc = 0;
  const std::string out = RunCommand(
      "ffprobe -v error -count_packets -select_streams " + stream +
          " -show_entries stream=codec_name,width,height,pix_fmt,r_frame_rate,duration,"
          "nb_frames,nb_read_packets,sample_rate,channels -of default=noprint_wrappers=1 '" + path + "'",
      &rc);
  EXPECT_EQ(rc, 0) << "ffprobe failed on " << path << ": " << out;
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    // Splits at the first '='; a repeated key keeps its first value.
    if (eq != std::string::npos) values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return values;
}

// The exit code is not checked here: a failed run can yield an empty list, so compare the size
// before indexing.
std::vector<std::string> ProbePacketFlags(const std::string& path, const std::string& stream) {
  const std::string out =
      RunCommand("ffprobe -v error -select_streams " + stream +
                 " -show_entries packet=flags -of csv=p=0 '" + path + "'");
  std::vector<std::string> flags;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) flags.push_back(line);
  }
  return flags;
}

double ProbeEndSeconds(const std::string& path, const std::string& stream) {
  const std::string out =
      RunCommand("ffprobe -v error -select_streams " + stream +
                 " -show_entries packet=pts_time,duration_time -of csv=p=0 '" + path + "'");
  double end = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    double pts = 0, duration = 0;
    // Lines lacking either number are skipped, and the largest end wins whatever the packet order.
    // A last packet at 11.9 lasting 0.1 gives 12.
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) == 2) end = std::max(end, pts + duration);
  }
  return end;
}

// A file that can't be opened reads as empty.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vidane::avi::testing
