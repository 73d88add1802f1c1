// camera_still [FILE]: lists the cameras of the Vidane server, opens the first one that is
// available and saves a 640 x 480 still as a BMP file (default still.bmp).
#include <cstdio>
#include <cstring>
#include <string>

#include <vidane/client.h>
#include <vidane/controller.h>
#include <vidane/protocol.h>

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : "still.bmp";

  auto client = vidane::libvidane::Client::Connect();  // starts the server when needed
  if (!client) {
    std::fprintf(stderr, "cannot reach the server: %s\n", client.error().message.c_str());
    return 1;
  }
  vidane::libvidane::Controller camera(*client.value()->ctrl());

  auto cameras = camera.Cameras();
  if (!cameras) {
    std::fprintf(stderr, "%s\n", cameras.error().message.c_str());
    return 1;
  }
  const vidane::protocol::DeviceRecord* chosen = nullptr;
  for (const vidane::protocol::DeviceRecord& record : cameras.value()) {
    const bool available = record.state == vidane::protocol::DeviceRecord::kStateAvailable;
    std::printf("%u  %s%s\n", record.list_position, record.friendly_name,
                available ? "" : "  (not available)");
    if (available && !chosen) chosen = &record;
  }
  if (!chosen) {
    std::fprintf(stderr, "no camera is available\n");
    return 1;
  }

  if (auto s = camera.OpenCamera(*chosen); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  vidane::Status saved = camera.SetVideoSize(640, 480);
  if (saved) saved = camera.SaveStill(file);
  (void)camera.CloseCamera();
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    return 1;
  }
  std::printf("still saved to %s\n", file.c_str());
  return 0;
}
