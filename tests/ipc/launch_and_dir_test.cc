// The runtime directory rules and the parsing of a registered server command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ipc/server_launch.h"
#include "ipc/socket_dir.h"

namespace vidane::ipc {
namespace {

// Gives each test a fresh directory and puts back the two environment variables afterwards,
// because the environment belongs to the whole process and a change would leak into later tests.
class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vidane-dir-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    for (const char* name : {"VIDANE_HOME", "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(name);
      // nullopt records that the variable was unset, which TearDown must tell from one set to an
      // empty string.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [name, v] : saved_) {
      if (v)
        ::setenv(name, v->c_str(), 1);
      else
        ::unsetenv(name);
    }
    std::filesystem::remove_all(base_);
  }
  std::string base_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// VIDANE_HOME wins over XDG_RUNTIME_DIR, which wins over a directory in /tmp named after the
// effective user. With user id 1000 the last gives /tmp/vidane-1000 and the socket
// /tmp/vidane-1000/vidanes.sock.
TEST_F(RuntimeDirTest, EnvironmentChoosesTheDirectory) {
  ::setenv("VIDANE_HOME", base_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  auto dir = RuntimeDirectory();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir.value(), base_ + "/run");

  ::unsetenv("VIDANE_HOME");
  ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  dir = RuntimeDirectory();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir.value(), base_ + "/vidane");

  ::unsetenv("XDG_RUNTIME_DIR");
  dir = RuntimeDirectory();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir.value(), "/tmp/vidane-" + std::to_string(::geteuid()));
  EXPECT_EQ(SocketPath(dir.value()), dir.value() + "/vidanes.sock");
}

TEST_F(RuntimeDirTest, CreatesPrivateDirectory) {
  auto dir = PrepareRuntimeDirectory(base_ + "/run");
  ASSERT_TRUE(dir) << dir.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(PrepareRuntimeDirectory(base_ + "/run"));  // existing and fine
}

TEST_F(RuntimeDirTest, RefusesUnsafeDirectories) {
  std::string writable = base_ + "/writable";
  ASSERT_EQ(::mkdir(writable.c_str(), 0700), 0);
  // mkdir's mode is filtered by the umask, so chmod sets the exact bits. 0770 lets the group
  // write, and 0703 below lets others write.
  ASSERT_EQ(::chmod(writable.c_str(), 0770), 0);
  EXPECT_FALSE(PrepareRuntimeDirectory(writable));
  ASSERT_EQ(::chmod(writable.c_str(), 0703), 0);
  EXPECT_FALSE(PrepareRuntimeDirectory(writable));
  ASSERT_EQ(::chmod(writable.c_str(), 0755), 0);  // readable by others, not writable: usable
  EXPECT_TRUE(PrepareRuntimeDirectory(writable));

  // The link's target has just been accepted, so a refusal here can only come from the link
  // itself.
  std::string link = base_ + "/link";
  ASSERT_EQ(::symlink(writable.c_str(), link.c_str()), 0);
  EXPECT_FALSE(PrepareRuntimeDirectory(link));

  std::string file = base_ + "/file";
  ::close(::creat(file.c_str(), 0600));
  EXPECT_FALSE(PrepareRuntimeDirectory(file));
  EXPECT_FALSE(PrepareRuntimeDirectory("relative/dir"));
  // Only the last component may be missing: base_/run is created in the test above, but a path
  // whose parent is absent is refused.
  EXPECT_FALSE(PrepareRuntimeDirectory(base_ + "/missing/parent"));

  // Giving a directory away needs root, so other users skip this part. The mode is 0700, which
  // leaves the owner as the only ground for refusal.
  if (::geteuid() == 0) {
    std::string foreign = base_ + "/foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = PrepareRuntimeDirectory(foreign);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("another user"), std::string::npos);
  }
}

// Blanks around the value are dropped and quotes allow spaces inside the path. Arguments, a
// missing closing quote, an empty value and a relative path are all refused.
TEST(LocalServerCommandTest, AcceptsOneAbsolutePath) {
  struct Case {
    const char* value;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"\"/usr/lib/vidane/vidanes\"", "/usr/lib/vidane/vidanes"},
      {"  \"/opt/My Server/vidanes\"  ", "/opt/My Server/vidanes"},
      {"/usr/bin/vidanes", "/usr/bin/vidanes"},
      {"\t/usr/bin/vidanes ", "/usr/bin/vidanes"},
      {"", nullptr},
      {"\"\"", nullptr},
      {"\"vidanes\"", nullptr},
      {"vidanes", nullptr},
      {"\"/usr/bin/vidanes", nullptr},
      {"\"/usr/bin/vidanes\" -Embedding", nullptr},
      {"/usr/bin/vidanes; rm -rf /", nullptr},
      {"/usr/bin/vidanes -x", nullptr},
  };
  for (const Case& c : cases) {
    auto r = ParseLocalServerCommand(c.value);
    if (c.path) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message;
      EXPECT_EQ(r.value(), c.path);
    } else {
      EXPECT_FALSE(r) << c.value;
    }
  }
}

}  // namespace
}  // namespace vidane::ipc
