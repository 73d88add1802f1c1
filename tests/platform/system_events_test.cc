// The system's device changes and sleep: a monitor that cannot reach its source says why, and
// one that runs ends promptly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/sleep_monitor.h"
#include "platform/udev_monitor.h"

namespace vidane::platform {
namespace {

TEST(SleepMonitorTest, WithoutASystemBusTheMonitorIsRefusedWithTheReason) {
  const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vidane-test-bus", 1);
  auto monitor = SleepMonitor::Start([](bool) {});
  if (before) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_FALSE(monitor.ok());
  EXPECT_NE(monitor.error().message.find("system bus"), std::string::npos)
      << monitor.error().message;
}

TEST(UdevMonitorTest, AMonitorEndsPromptlyWhenNoDeviceEverChanges) {
  auto monitor = UdevMonitor::Start({"video4linux", "sound"}, [] {});
  if (!monitor.ok()) GTEST_SKIP() << "no udev netlink here: " << monitor.error().message;
  const auto started = std::chrono::steady_clock::now();
  monitor.value().reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace vidane::platform
