// Helpers of the AVI tests: test frames and streams, and ffprobe as the independent reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "avi/headers.h"
#include "avi/writer.h"

namespace vidane::avi::testing {

// A bottom-up 24-bit frame whose bytes encode `number`, so that each frame read back can be told
// from the others.
std::vector<std::uint8_t> NumberedFrame(const BitmapInfoHeader& format, std::uint32_t number);

// An uncompressed video stream of `width` x `height` at rate / scale frames per second.
StreamSetup VideoStream(std::int32_t width, std::int32_t height, std::uint32_t rate,
                        std::uint32_t scale = 1);
// A 44.1 kHz 16-bit stereo PCM stream.
StreamSetup StereoSoundStream();

// Runs a shell command and returns its standard output; `exit_code` gets its status.
std::string RunCommand(const std::string& command, int* exit_code = nullptr);

// ffprobe's "key=value" lines for one stream ("v:0", "a:0") of `path`, frames counted by reading
// the whole file (nb_read_packets).
std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& stream);
// The flags of every packet of one stream as ffprobe reports them ("K_" for key frames).
std::vector<std::string> ProbePacketFlags(const std::string& path, const std::string& stream);

// Where the last packet of one stream ends, in seconds (ffprobe gives sound streams no duration).
double ProbeEndSeconds(const std::string& path, const std::string& stream);

std::vector<std::uint8_t> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace vidane::avi::testing
