/*
 * Checks how a level specification is parsed and applied, and what reaches the sink. The fixture
 * installs a sink that stores each line as "category|line" in `lines_`, which the tests then
 * inspect. The level choice outlives a test, so TearDown sets it back to "warning".
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vidane::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSinkForTesting([this](std::string_view category, Level, std::string_view line) {
      lines_.push_back(std::string(category) + "|" + std::string(line));
    });
  }
  void TearDown() override {
    // The sink captures `this`, so it must be gone before the fixture is destroyed.
    SetSinkForTesting({});
    ASSERT_TRUE(Configure("warning").ok());
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, SpecificationChoosesLevelsPerCategory) {
  struct Case {
    const char* levels;
    const char* category;
    Level level;
    bool enabled;
  };
  // A bare level covers the categories not named: under "error, ipc:info", ipc writes info while
  // video stops at error. With "device:debug" alone, ipc gets no info. A space after the comma is
  // accepted.
  const Case cases[] = {
      {"warning", "device", Level::kWarning, true},
      {"warning", "device", Level::kInfo, false},
      {"device:debug", "device", Level::kDebug, true},
      {"device:debug", "ipc", Level::kInfo, false},
      {"device:debug,info", "ipc", Level::kInfo, true},
      {"error, ipc:info", "ipc", Level::kInfo, true},
      {"error, ipc:info", "video", Level::kWarning, false},
      {"off", "video", Level::kError, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Configure(c.levels).ok()) << c.levels;
    EXPECT_EQ(Enabled(c.category, c.level), c.enabled) << c.levels << " " << c.category;
  }
}

TEST_F(LogTest, UnknownLevelIsRefusedAndKeepsTheChoice) {
  ASSERT_TRUE(Configure("ipc:debug").ok());
  // The category is valid and only the level is not. Debug must still be on for ipc afterwards, so
  // a refused text may not be applied in part.
  EXPECT_FALSE(Configure("ipc:loud").ok());
  EXPECT_TRUE(Enabled("ipc", Level::kDebug));
}

TEST_F(LogTest, LineCarriesLevelCategoryAndMessage) {
  VIDANE_LOG_ERROR("device", "open %s failed: %s", "/dev/video0", "Device or resource busy");
  VIDANE_LOG_DEBUG("device", "not written");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("error device: open /dev/video0 failed: Device or resource busy"),
            std::string::npos)
      << lines_[0];
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
  std::string long_text(2000, 'x');
  VIDANE_LOG_WARNING("ipc", "%s", long_text.c_str());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(long_text), std::string::npos);
}

TEST_F(LogTest, RateLimitedSiteWritesOnceASecond) {
  // One macro in a loop is a single site, so its five calls share one limit and only the first,
  // "frame 0", gets through.
  for (int i = 0; i < 5; ++i) VIDANE_LOG_RATE_LIMITED(Level::kWarning, "video", "frame %d", i);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("frame 0"), std::string::npos);
}

}  // namespace
}  // namespace vidane::log
