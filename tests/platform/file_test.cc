/*
 * Checks File and the path helpers FileSize, DeleteFile and FreeDiskBytes against a real temporary
 * folder. Each test makes its own TempDir. Failures are compared by errno value, so callers can
 * tell a missing path from a folder or a closed file.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace vidane::platform {
namespace {

TEST(FileTest, CreateReplacesAnExistingFileAndWritesReachIt) {
  testing::TempDir dir;
  const std::string path = dir / "still.bmp";
  {
    auto file = File::CreateAlways(path);
    ASSERT_TRUE(file.ok()) << file.error().message;
    ASSERT_TRUE(file->Write(std::vector<std::uint8_t>(100, 7)).ok());
    ASSERT_TRUE(file->Close().ok());
  }
  EXPECT_EQ(FileSize(path).value(), 100u);

  // The path now holds 100 bytes, so a size of 0 after this call can only come from truncation on
  // opening.
  auto file = File::CreateAlways(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(FileSize(path).value(), 0u);  // truncated at once, not at the first write
  ASSERT_TRUE(file->Write(std::vector<std::uint8_t>(10, 1)).ok());
  EXPECT_EQ(FileSize(path).value(), 10u);  // written through, visible before close
  ASSERT_TRUE(file->Close().ok());
  EXPECT_TRUE(file->Close().ok());  // a second close is harmless
  EXPECT_EQ(file->Write(std::vector<std::uint8_t>(1)).error().code, EBADF);

  // Moving hands the descriptor over.
  auto moved_from = File::CreateAlways(dir / "other");
  ASSERT_TRUE(moved_from.ok());
  File moved = std::move(*moved_from);
  EXPECT_FALSE(moved_from->is_open());
  EXPECT_TRUE(moved.Write(std::vector<std::uint8_t>(3)).ok());
  EXPECT_EQ(FileSize(dir / "other").value(), 3u);
}

TEST(FileTest, DeleteSizeAndFreeSpaceReportMissingPaths) {
  testing::TempDir dir;
  const std::string path = dir / "gone.bmp";
  // The returned File is a temporary that ends with this statement, so no File object for the path
  // remains when it is deleted.
  ASSERT_TRUE(File::CreateAlways(path).ok());
  ASSERT_TRUE(DeleteFile(path).ok());

  EXPECT_EQ(FileSize(path).error().code, ENOENT);
  EXPECT_EQ(DeleteFile(path).error().code, ENOENT);
  // The folder exists, so this must be told apart from ENOENT.
  EXPECT_EQ(FileSize(dir.path()).error().code, EISDIR);
  // A file in a missing folder cannot be created, and nothing is left behind.
  auto in_missing = File::CreateAlways(dir / "missing/still.bmp");
  ASSERT_FALSE(in_missing.ok());
  EXPECT_EQ(in_missing.error().code, ENOENT);
  // The message has to name the path, since the code alone does not say which file failed.
  EXPECT_NE(in_missing.error().message.find("missing/still.bmp"), std::string::npos);

  auto free_bytes = FreeDiskBytes(dir.path());
  ASSERT_TRUE(free_bytes.ok()) << free_bytes.error().message;
  EXPECT_GT(*free_bytes, 0u);
  EXPECT_EQ(FreeDiskBytes(dir / "missing").error().code, ENOENT);
}

}  // namespace
}  // namespace vidane::platform
