/*
 * Checks named shared memory blocks: one object creates a block under a name, others open it by
 * that name, and each maps it for itself. The tests cover which names are accepted, that separate
 * mappings and processes see the same bytes, and how long the name lasts. The name belongs to the
 * creating object, can be moved to another, and disappears with its owner.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vidane::platform {
namespace {

// A name no other test run uses at the same time.
std::string UniqueName(const char* what) {
  // The process id keeps test runs that overlap from meeting on one name.
  return std::string("test-") + what + "-" + std::to_string(getpid());
}

TEST(SharedMemoryTest, BadNamesAreRefused) {
  struct Case {
    std::string name;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"a/b", "slash inside"},
      {"/leading", "leading slash"},
      {std::string("a\0b", 3), "NUL inside"},
      {std::string(kMaxSharedMemoryNameBytes + 1, 'n'), "too long"},
      {std::string(256, 'n'), "over 255 bytes"},
  };
  for (const Case& c : cases) {
    // Creating and opening must refuse the same names as the conversion does.
    EXPECT_EQ(SharedMemoryPosixName(c.name).error().code, EINVAL) << c.why;
    EXPECT_EQ(SharedMemory::Create(c.name, 4096).error().code, EINVAL) << c.why;
    EXPECT_EQ(SharedMemory::OpenForWrite(c.name).error().code, EINVAL) << c.why;
  }
  EXPECT_EQ(SharedMemoryPosixName("BrillStill").value(), "/vidane.BrillStill");
  // The longest accepted name still makes a valid POSIX name.
  const std::string longest(kMaxSharedMemoryNameBytes, 'n');
  auto shm = SharedMemory::Create(longest, 16);
  ASSERT_TRUE(shm.ok()) << shm.error().message;
}

TEST(SharedMemoryTest, TwoMappingsOfOneNameSeeTheSameBytes) {
  const std::string name = UniqueName("same");
  // 5000 bytes need more than one 4096-byte page, so the bytes at 4990 also test memory past the
  // first page.
  auto created = SharedMemory::Create(name, 5000);
  ASSERT_TRUE(created.ok()) << created.error().message;
  auto opened = SharedMemory::OpenForWrite(name);
  ASSERT_TRUE(opened.ok()) << opened.error().message;

  auto a = created->MapAll();
  auto b = opened->MapAll();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(b->size(), 5000u);  // the size the creator gave, not rounded to pages
  EXPECT_NE(a->data(), b->data());
  std::memcpy(b->data() + 4990, "BM", 2);
  EXPECT_EQ(std::memcmp(a->data() + 4990, "BM", 2), 0);

  // A mapping outlives the descriptor it came from.
  opened->Close();
  b->data()[0] = 0x42;
  EXPECT_EQ(a->data()[0], 0x42);

  // `created` still holds the name; closing `opened` did not give it up.
  EXPECT_EQ(SharedMemory::Create(name, 10).error().code, EEXIST);
  EXPECT_EQ(SharedMemory::Create(UniqueName("empty"), 0).error().code, EINVAL);
}

TEST(SharedMemoryTest, AnotherProcessWritesIntoTheClientsBlock) {
  const std::string name = UniqueName("process");
  auto created = SharedMemory::Create(name, 64);
  ASSERT_TRUE(created.ok());
  auto view = created->MapAll();
  ASSERT_TRUE(view.ok());

  pid_t pid = fork();
  // The exit codes 1 and 2 tell which step failed. _exit skips the destructor of the inherited
  // `created`, which would otherwise remove the name from within the child.
  if (pid == 0) {
    auto shm = SharedMemory::OpenForWrite(name);
    if (!shm) _exit(1);
    auto mapped = shm->MapAll();
    if (!mapped || mapped->size() != 64) _exit(2);
    std::memcpy(mapped->data(), "picture", 7);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's view was mapped before the fork and the child made its own by name, so the bytes
  // came through the shared block.
  EXPECT_EQ(std::memcmp(view->data(), "picture", 7), 0);
}

TEST(SharedMemoryTest, TheNameGoesWithItsCreator) {
  const std::string name = UniqueName("gone");
  EXPECT_EQ(SharedMemory::OpenForWrite(name).error().code, ENOENT);
  {
    auto created = SharedMemory::Create(name, 16);
    ASSERT_TRUE(created.ok());
    SharedMemory moved = std::move(*created);  // the moved-to object owns the name now
    // Closing the moved-from object must leave the name alone, as the next line checks.
    created->Close();
    EXPECT_TRUE(SharedMemory::OpenForWrite(name).ok());
  }
  EXPECT_EQ(SharedMemory::OpenForWrite(name).error().code, ENOENT);
  EXPECT_EQ(SharedMemory::Remove(name).error().code, ENOENT);
  // A default-constructed object has no descriptor to map.
  EXPECT_EQ(SharedMemory().MapAll().error().code, EBADF);
}

}  // namespace
}  // namespace vidane::platform
