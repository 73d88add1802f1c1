/*
 * Exercises the registry store against real database files in a temporary directory. Keys are
 * created or opened by root and path, and the returned Key is then passed to the value calls, so
 * it has to stay usable after the store is reopened and has to fail once its key is deleted. Most
 * tests share a fixture with one open store. The tests with several processes close the fixture's
 * store before forking or open stores of their own, and count afterwards what reached the file.
 * The last tests open stores without the fixture, to check error reports and the choice of the
 * default location.
 */
#include "platform/registry_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_dir.h"

namespace vidane::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Key = RegistryStore::Key;

constexpr RegistryRoot kUser = RegistryRoot::kCurrentUser;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // Drops the old store first, so the file is really closed and what is read afterwards comes from
  // disk. Key values held by a test stay usable, since they refer to the stored key and not to the
  // connection.
  void Reopen() {
    store_.reset();
    auto opened = RegistryStore::Open(file_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store_ = std::move(*opened);
  }

  // A failure is recorded but does not stop the test; the caller then gets an empty Key.
  Key Create(std::string_view path, RegistryRoot root = kUser) {
    auto created = store_->CreateKey(root, path, "DEFAULT_CLASS");
    EXPECT_TRUE(created.ok()) << path << ": " << created.error().message;
    return created.ok() ? created->key : Key{};
  }

  std::vector<std::string> ValueNames(const Key& key) {
    auto values = store_->ListValues(key);
    EXPECT_TRUE(values.ok()) << values.error().message;
    std::vector<std::string> names;
    if (values.ok()) {
      for (const RegistryValue& v : *values) names.push_back(v.name);
    }
    return names;
  }

  std::vector<std::string> Subkeys(const Key& key) {
    auto names = store_->ListSubkeys(key);
    EXPECT_TRUE(names.ok()) << names.error().message;
    return names.ok() ? *names : std::vector<std::string>{};
  }

  // The order matters: file_ is built from dir_, and members are destroyed in reverse, so the
  // store is closed before the directory object goes.
  testing::TempDir dir_;
  std::string file_ = dir_ / "registry.db";
  std::unique_ptr<RegistryStore> store_;
};

TEST_F(RegistryStoreTest, CreateMakesEveryMissingParentAndOpensAnExistingKey) {
  auto first = store_->CreateKey(kUser, "Software\\Zentrava\\Video Server", "DEFAULT_CLASS");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first->created);
  auto again = store_->CreateKey(kUser, "Software\\Zentrava\\Video Server", "OTHER");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key.id, first->key.id);
  // An existing key keeps the class it was created with.
  EXPECT_EQ(store_->KeyClass(again->key).value(), "DEFAULT_CLASS");

  auto parent = store_->OpenKey(kUser, "Software\\Zentrava");
  ASSERT_TRUE(parent.ok()) << parent.error().message;
  EXPECT_THAT(Subkeys(*parent), ElementsAre("Video Server"));
  // The parent was made on the way to "Video Server" and took the class given for the whole path.
  EXPECT_EQ(store_->KeyClass(*parent).value(), "DEFAULT_CLASS");

  // The same path below another root is another key.
  EXPECT_EQ(store_->OpenKey(RegistryRoot::kLocalMachine, "Software\\Zentrava").error().code,
            kRegistryKeyNotFound);
}

TEST_F(RegistryStoreTest, TypedValuesAndTheDefaultValueRoundTrip) {
  Key key = Create("Software\\App");
  ASSERT_TRUE(store_->SetDword(key, "PCSmart", 0x11223344).ok());
  const std::vector<std::uint8_t> size = {0x40, 0x01, 0, 0, 0xF0, 0, 0, 0};
  ASSERT_TRUE(store_->SetBinary(key, "ImageSize_Width", size).ok());
  ASSERT_TRUE(store_->SetString(key, "TakePictureSound", "/snd/click.wav").ok());
  ASSERT_TRUE(store_->SetString(key, "", "VidaneCtrl Class").ok());
  // The type number is stored as given: 7 goes in through a cast and comes back as 7.
  ASSERT_TRUE(store_->SetValue(key, "Odd", static_cast<RegistryType>(7), Bytes("a\0b")).ok());

  auto dword = store_->GetValue(key, "PCSmart");
  ASSERT_TRUE(dword.ok());
  EXPECT_EQ(dword->type, RegistryType::kDword);
  EXPECT_THAT(dword->data, ElementsAre(0x44, 0x33, 0x22, 0x11));  // little-endian
  EXPECT_EQ(store_->GetDword(key, "PCSmart").value(), 0x11223344u);

  // The limit of 8 equals the size of the data; a limit is the largest size accepted, not one past
  // it.
  auto binary = store_->GetValue(key, "ImageSize_Width", 8);
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(binary->type, RegistryType::kBinary);
  EXPECT_EQ(binary->data, size);

  // Strings are stored with their terminator.
  auto text = store_->GetValue(key, "TakePictureSound");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->type, RegistryType::kString);
  // The path has 14 characters, and the terminator makes 15. GetString takes the terminator off
  // again.
  EXPECT_EQ(text->data.size(), 15u);
  EXPECT_EQ(text->data.back(), 0);
  EXPECT_EQ(store_->GetString(key, "TakePictureSound", 260).value(), "/snd/click.wav");

  EXPECT_EQ(store_->GetString(key, "", 260).value(), "VidaneCtrl Class");
  EXPECT_EQ(static_cast<std::uint32_t>(store_->GetValue(key, "Odd")->type), 7u);

  // Values survive the store being closed and opened again.
  Reopen();
  // `key` was obtained before the store was reopened, so this also shows that a key's id is
  // lasting.
  EXPECT_EQ(store_->GetDword(key, "PCSmart").value(), 0x11223344u);
  EXPECT_THAT(ValueNames(key),
              ElementsAre("", "ImageSize_Width", "Odd", "PCSmart", "TakePictureSound"));
}

TEST_F(RegistryStoreTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  Key key = Create("Software\\Zentrava\\Video Server");
  // Both the other spelling and the separator at the end are ignored, so this opens the existing
  // key instead of creating a second one.
  auto other = store_->CreateKey(kUser, "SOFTWARE\\zentrava\\VIDEO SERVER\\", "");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->created);
  EXPECT_EQ(other->key.id, key.id);

  ASSERT_TRUE(store_->SetDword(key, "MotionSensitivity", 166).ok());
  EXPECT_EQ(store_->GetDword(other->key, "motionsensitivity").value(), 166u);
  // Writing under another spelling replaces the data and keeps the stored name.
  ASSERT_TRUE(store_->SetDword(key, "MOTIONSENSITIVITY", 200).ok());
  EXPECT_THAT(ValueNames(key), ElementsAre("MotionSensitivity"));
  EXPECT_EQ(store_->GetDword(key, "MotionSensitivity").value(), 200u);

  Key software = store_->OpenKey(kUser, "software").value();
  // The second CreateKey spelled this component "zentrava"; the listing still gives the spelling
  // it was created with.
  EXPECT_THAT(Subkeys(software), ElementsAre("Zentrava"));
  ASSERT_TRUE(store_->DeleteValue(key, "motionSENSITIVITY").ok());
  EXPECT_THAT(ValueNames(key), ElementsAre());
}

TEST_F(RegistryStoreTest, AValueLargerThanTheBufferIsNotReadAndIsNotMissing) {
  Key key = Create("Software\\App");
  // The limit counts the stored terminator: 259 characters take 260 bytes and just fit a buffer of
  // 260, while 260 characters take 261 and do not.
  ASSERT_TRUE(store_->SetString(key, "Fits", std::string(259, 'x')).ok());
  ASSERT_TRUE(store_->SetString(key, "TooLong", std::string(260, 'x')).ok());
  ASSERT_TRUE(store_->SetBinary(key, "Nine", std::vector<std::uint8_t>(9, 1)).ok());
  ASSERT_TRUE(store_->SetBinary(key, "Two", std::vector<std::uint8_t>{0x34, 0x12}).ok());

  EXPECT_EQ(store_->GetString(key, "Fits", 260).value().size(), 259u);
  auto too_long = store_->GetString(key, "TooLong", 260);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().code, kRegistryMoreData);
  EXPECT_THAT(too_long.error().message, HasSubstr("TooLong"));
  EXPECT_EQ(store_->GetValue(key, "Nine", 8).error().code, kRegistryMoreData);
  EXPECT_TRUE(store_->GetValue(key, "Nine", 9).ok());
  // A DWORD read allows 4 bytes, so nine are reported as too many and not cut down to the first
  // four.
  EXPECT_EQ(store_->GetDword(key, "Nine").error().code, kRegistryMoreData);
  // Shorter data reads as a zero-extended number, as a 4-byte buffer cleared first would.
  EXPECT_EQ(store_->GetDword(key, "Two").value(), 0x1234u);
  // Callers tell "too large" from "not there" by the code alone, so the two must never share a
  // number.
  EXPECT_NE(kRegistryMoreData, kRegistryValueNotFound);
}

TEST_F(RegistryStoreTest, MissingKeyMissingValueAndDeletedKeyAreTold) {
  Key key = Create("Software\\App");
  // The calls run while the array is being filled, from top to bottom; the loop below only
  // compares the codes. An empty path names the root itself, which cannot be deleted, and a path
  // may not begin with a separator.
  struct Case {
    const char* what;
    int got;
    int want;
  } cases[] = {
      {"open missing key", store_->OpenKey(kUser, "Software\\Nope").error().code,
       kRegistryKeyNotFound},
      {"read missing value", store_->GetValue(key, "Nope").error().code, kRegistryValueNotFound},
      {"delete missing value", store_->DeleteValue(key, "Nope").error().code,
       kRegistryValueNotFound},
      {"delete missing key", store_->DeleteKeyTree(kUser, "Software\\Nope").error().code,
       kRegistryKeyNotFound},
      {"delete a root", store_->DeleteKeyTree(kUser, "").error().code, EINVAL},
      {"bad path", store_->CreateKey(kUser, "\\Software").error().code, EINVAL},
      {"NUL in value name", store_->SetDword(key, std::string("a\0b", 3), 1).error().code, EINVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  ASSERT_TRUE(store_->SetDword(key, "Value", 1).ok());
  ASSERT_TRUE(store_->DeleteKeyTree(kUser, "Software\\App").ok());
  // A key deleted behind an opened reference is reported as such, not as a missing value.
  EXPECT_EQ(store_->GetValue(key, "Value").error().code, kRegistryKeyDeleted);
  // Writing through the old reference must not bring the deleted key back.
  EXPECT_EQ(store_->SetDword(key, "Value", 2).error().code, kRegistryKeyDeleted);
  EXPECT_EQ(store_->ListValues(key).error().code, kRegistryKeyDeleted);
  // Re-creating the key gives a new, empty key.
  Key again = Create("Software\\App");
  // If the id were used again, the stale `key` would silently read and write the new key.
  EXPECT_NE(again.id, key.id);
  EXPECT_EQ(store_->GetValue(again, "Value").error().code, kRegistryValueNotFound);
}

TEST_F(RegistryStoreTest, DeleteKeyTreeTakesSubkeysAndValuesAndNothingElse) {
  Key b = Create("A\\B");
  Key c = Create("A\\B\\C\\D");
  Key bc = Create("A\\BC");  // shares the prefix "A\B" without being below it
  Key b2 = Create("A\\B]");  // ']' is the byte after the separator
  Key other = Create("X\\A\\B");
  for (const Key* k : {&b, &c, &bc, &b2, &other}) ASSERT_TRUE(store_->SetDword(*k, "v", 1).ok());

  // The path is given in lower case, so the tree is matched by folded name. Descendants begin with
  // "a\b\"; a match on "a\b" alone would also take BC, and a range that included its upper end
  // "a\b]" would take B].
  ASSERT_TRUE(store_->DeleteKeyTree(kUser, "a\\b").ok());
  // "A\B\C" was never created by name, only as the parent of D, and has to go as well.
  for (const char* gone : {"A\\B", "A\\B\\C", "A\\B\\C\\D"}) {
    EXPECT_EQ(store_->OpenKey(kUser, gone).error().code, kRegistryKeyNotFound) << gone;
  }
  for (const Key* kept : {&bc, &b2, &other}) {
    EXPECT_EQ(store_->GetDword(*kept, "v").value(), 1u) << kept->path;
  }
  // The order shows that folded names are compared: ']' (0x5D) comes before 'c' (0x63), but it
  // would come after a capital 'C' (0x43).
  EXPECT_THAT(Subkeys(store_->OpenKey(kUser, "A").value()), ElementsAre("B]", "BC"));
}

TEST_F(RegistryStoreTest, EnumerationIsOrderedByFoldedNameAndShowsDirectChildrenOnly) {
  // "Root" itself is made only as a parent. "Root\A\deep" is a grandchild and "Rooted" merely
  // shares the first letters, so neither may appear among the children of Root.
  for (const char* path : {"Root\\b", "Root\\A", "Root\\c", "Root\\A\\deep", "Rooted"}) {
    Create(path);
  }
  Key root = store_->OpenKey(kUser, "Root").value();
  // The keys were created as b, A, c, so the result cannot be creation order.
  EXPECT_THAT(Subkeys(root), ElementsAre("A", "b", "c"));
  for (const char* name : {"zeta", "Alpha", "beta"})
    ASSERT_TRUE(store_->SetDword(root, name, 0).ok());
  EXPECT_THAT(ValueNames(root), ElementsAre("Alpha", "beta", "zeta"));
  EXPECT_THAT(Subkeys(store_->OpenKey(kUser, "Root\\c").value()), ElementsAre());

  // The root key is a key like any other.
  Key user_root = store_->OpenKey(kUser, "").value();
  EXPECT_THAT(Subkeys(user_root), ElementsAre("Root", "Rooted"));
  ASSERT_TRUE(store_->SetDword(user_root, "AtRoot", 5).ok());
  EXPECT_EQ(store_->GetDword(store_->OpenKey(kUser, "").value(), "atroot").value(), 5u);
  // Each root has values of its own: what was set at the top of one is not seen at the top of
  // another.
  EXPECT_EQ(
      store_->GetValue(store_->OpenKey(RegistryRoot::kUsers, "").value(), "AtRoot").error().code,
      kRegistryValueNotFound);
}

TEST_F(RegistryStoreTest, QuotesPercentSignsAndSqlTextStayPlainNames) {
  // Holds quotes, LIKE wildcards, SQL statements, the byte that follows the separator, and bytes
  // that are not valid UTF-8.
  const std::string names[] = {
      "it's",         "say \"hi\"", "100%",     "%", "_", "a_c", "abc", "x'); DROP TABLE keys; --",
      "\" OR 1=1 --", "]",          "\xFF\xFE",
  };
  Key parent = Create("Hostile");
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // Every name is used as a key name, as a class and as a value name, so each of these ways into
    // the database is tried with it.
    auto key = store_->CreateKey(kUser, "Hostile\\" + names[i], names[i]);
    ASSERT_TRUE(key.ok()) << names[i] << ": " << key.error().message;
    ASSERT_TRUE(store_->SetDword(key->key, names[i], static_cast<std::uint32_t>(i)).ok());
    ASSERT_TRUE(store_->SetDword(parent, names[i], static_cast<std::uint32_t>(i)).ok());
  }
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto key = store_->OpenKey(kUser, "Hostile\\" + names[i]);
    ASSERT_TRUE(key.ok()) << names[i];
    EXPECT_EQ(store_->KeyClass(*key).value(), names[i]);
    EXPECT_THAT(ValueNames(*key), ElementsAre(names[i]));
    // The value is the name's index, so two names that were mixed up would show as a wrong number.
    EXPECT_EQ(store_->GetDword(parent, names[i]).value(), i) << names[i];
  }
  // Equal counts mean that no two names were taken for the same one.
  EXPECT_EQ(Subkeys(parent).size(), std::size(names));
  EXPECT_EQ(ValueNames(parent).size(), std::size(names));
  // Wildcard characters match nothing but themselves.
  ASSERT_TRUE(store_->DeleteKeyTree(kUser, "Hostile\\a_c").ok());
  // In a LIKE pattern '_' stands for any one character, so deleting "a_c" by pattern would have
  // taken "abc" along.
  EXPECT_TRUE(store_->OpenKey(kUser, "Hostile\\abc").ok());
  ASSERT_TRUE(store_->DeleteValue(parent, "%").ok());
  // Likewise '%' as a pattern would have matched "100%" and everything else.
  EXPECT_TRUE(store_->GetValue(parent, "100%").ok());
}

TEST_F(RegistryStoreTest, ThreadsShareOneStore) {
  Key key = Create("Threads");
  constexpr int kThreads = 4, kWrites = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the thread runs. The rest may be captured by
    // reference, since the threads are joined before those variables go.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(store_->SetDword(key, name, i).ok());
        EXPECT_EQ(store_->GetDword(key, name).value(), static_cast<std::uint32_t>(i));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Thread and write number make each name unique, so 4 x 50 = 200 values must remain; fewer would
  // mean a lost write.
  EXPECT_EQ(ValueNames(key).size(), static_cast<std::size_t>(kThreads * kWrites));
}

// Runs `body` in `count` child processes that start together; returns whether all exited 0.
// Each child must open its own store: nothing of the parent's is used across fork().
template <class Body>
bool RunInProcesses(int count, Body body) {
  // Nothing is ever written to this pipe. A read on it blocks until the last copy of the write end
  // is closed, which lets one close release every child.
  int gate[2];
  if (pipe(gate) != 0) return false;
  std::vector<pid_t> children;
  for (int n = 0; n < count; ++n) {
    pid_t pid = fork();
    if (pid == 0) {
      // The child inherits a copy of the write end; while it held that open, its own read would
      // never reach end-of-file.
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) > 0) {
      }
      // _exit does not flush stdio buffers, so buffered output would be lost without this.
      std::fflush(stdout);
      // _exit also skips destructors and exit handlers, so the child neither tears down the
      // parent's fixture nor goes on to run the remaining tests.
      _exit(body(n) ? 0 : 1);
    }
    // A failed fork returns -1 and adds no child, which the count below turns into a failure.
    if (pid > 0) children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // opens the gate: every child reads end-of-file together
  bool ok = children.size() == static_cast<std::size_t>(count);
  for (pid_t pid : children) {
    int status = 0;
    // `ok` stands last so that waitpid is called for each child even after one has failed; put
    // first, it would cut the expression short and leave the others unreaped.
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

TEST_F(RegistryStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  store_.reset();  // no connection of the parent may live across fork()
  constexpr int kWrites = 200;
  const std::string file = file_;
  bool ok = RunInProcesses(2, [&](int n) {
    auto store = RegistryStore::Open(file);
    if (!store) {
      std::fprintf(stderr, "child %d: %s\n", n, store.error().message.c_str());
      return false;
    }
    // i % 20 spreads the 200 writes over 20 keys, so both processes compete to create the same
    // keys. The process number in the value name keeps their values apart.
    for (int i = 0; i < kWrites; ++i) {
      // Both processes create keys on one shared path and write values under one shared key.
      auto key = (*store)->CreateKey(kUser, "Shared\\K" + std::to_string(i % 20), "DEFAULT_CLASS");
      Status s =
          key ? (*store)->SetDword(key->key, "p" + std::to_string(n) + "_" + std::to_string(i), i)
              : Status(key.error());
      if (!s) {
        // Test assertions made in a child do not reach the parent, so the reason goes to stderr
        // and only the exit status is returned.
        std::fprintf(stderr, "child %d write %d: %s\n", n, i, s.error().message.c_str());
        return false;
      }
    }
    return true;
  });
  EXPECT_TRUE(ok) << "a child process failed (see its message above)";

  Reopen();
  Key shared = store_->OpenKey(kUser, "Shared").value();
  EXPECT_EQ(Subkeys(shared).size(), 20u);
  std::size_t values = 0;
  for (const std::string& name : Subkeys(shared)) {
    values += ValueNames(store_->OpenKey(kUser, "Shared\\" + name).value()).size();
  }
  // Two processes with 200 writes each make 400 values, 20 under every key.
  EXPECT_EQ(values, 2u * kWrites);
}

TEST_F(RegistryStoreTest, TwoProcessesCreatingANewStoreAtOnceBothSucceed) {
  // The file does not exist yet, so both children may find it missing and set it up at the same
  // time.
  const std::string file = dir_ / "fresh.db";
  bool ok = RunInProcesses(2, [&](int n) {
    auto store = RegistryStore::Open(file);
    if (!store) {
      std::fprintf(stderr, "child %d: %s\n", n, store.error().message.c_str());
      return false;
    }
    auto key = (*store)->CreateKey(kUser, "Software\\Fresh", "");
    return key && (*store)->SetDword(key->key, "p" + std::to_string(n), 1).ok();
  });
  EXPECT_TRUE(ok);
  auto store = RegistryStore::Open(file);
  ASSERT_TRUE(store.ok());
  // One value from each child, "p0" and "p1", under the one key that both asked for.
  EXPECT_EQ((*store)->ListValues((*store)->OpenKey(kUser, "Software\\Fresh").value())->size(), 2u);
}

TEST(RegistryStoreOpenTest, AnUnusableStoreIsAClearError) {
  testing::TempDir dir;
  const std::string not_a_db = dir / "garbage.db";
  std::ofstream(not_a_db) << std::string(8192, 'g');
  const std::string plain_file = dir / "plain";
  std::ofstream(plain_file) << "x";

  // A zero `code` asks only for some nonzero error, where the exact number is not laid down. The
  // message has to name the file in every case.
  struct Case {
    std::string file;
    const char* why;
    int code;  // 0: any error code
  } cases[] = {
      {dir / "missing/registry.db", "directory missing", ENOENT},
      {plain_file + "/registry.db", "directory is a file", ENOTDIR},
      {"/proc/self/registry.db", "directory not writable", 0},
      {not_a_db, "not a database", 0},
      {dir.path(), "a directory", 0},
  };
  for (const Case& c : cases) {
    auto store = RegistryStore::Open(c.file);
    ASSERT_FALSE(store.ok()) << c.why;
    EXPECT_NE(store.error().code, 0) << c.why;
    if (c.code != 0) {
      EXPECT_EQ(store.error().code, c.code) << c.why;
    }
    EXPECT_THAT(store.error().message, HasSubstr(c.file)) << c.why;
  }
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null `value` unsets the variable. The old value is copied before the change, because setenv
  // may invalidate the pointer that getenv returned. `name` is kept as a pointer and must outlive
  // the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // A variable that was not set before is removed again, not left behind as an empty string.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RegistryStoreOpenTest, DefaultLocationFollowsTheEnvironment) {
  testing::TempDir dir;
  {
    ScopedEnv home("VIDANE_HOME", (dir / "home/sub").c_str());
    // Asking for the location also creates the missing directories, as the stat below confirms.
    EXPECT_EQ(RegistryStore::DefaultFile().value(), dir / "home/sub/registry.db");
    struct stat st {};
    ASSERT_EQ(stat((dir / "home/sub").c_str(), &st), 0);
    // Only the owner may enter the directory or list it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto store = RegistryStore::OpenDefault();
    ASSERT_TRUE(store.ok()) << store.error().message;
    EXPECT_EQ((*store)->file(), dir / "home/sub/registry.db");
  }
  {
    ScopedEnv home("VIDANE_HOME", nullptr);
    // VIDANE_HOME is used as it is, while XDG_CONFIG_HOME gets a "vidane" directory of its own
    // below it.
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    EXPECT_EQ(RegistryStore::DefaultFile().value(), dir / "config/vidane/registry.db");
  }
  {
    // An empty VIDANE_HOME counts as unset. With XDG_CONFIG_HOME missing too, the choice falls
    // back to .config below HOME.
    ScopedEnv home("VIDANE_HOME", "");
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv user("HOME", (dir / "user").c_str());
    EXPECT_EQ(RegistryStore::DefaultFile().value(), dir / "user/.config/vidane/registry.db");
  }
  {
    // A plain file stands where a parent directory is needed, so the directory cannot be made and
    // the error names it.
    std::ofstream(dir / "file") << "x";
    ScopedEnv home("VIDANE_HOME", (dir / "file/sub").c_str());
    auto file = RegistryStore::DefaultFile();
    ASSERT_FALSE(file.ok());
    EXPECT_THAT(file.error().message, HasSubstr(dir / "file/sub"));
  }
}

}  // namespace
}  // namespace vidane::platform
