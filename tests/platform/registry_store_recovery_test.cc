/*
 * Runs one store file through its whole life: sound, marked as newer, then damaged in two
 * different ways. Each stage goes through OpenCheckedStore, which either opens the file, refuses
 * it, or sets it aside and hands back an empty store together with a recovery record. The
 * recoveries add up to a single notice for the file, read at the end, so the stages depend on
 * their order.
 */
#include "platform/registry_store_recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/temp_dir.h"

namespace vidane::platform {
namespace {

using ::testing::HasSubstr;

std::string ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Goes to the file through SQLite directly, so that a test can change what the store's own
// interface would not. The connection is closed again before the store is opened.
void Sql(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// Only damage moves a store: a sound one, and one written by a newer program (which this one
// cannot use but must not throw away), stay where they are. Each damaged store gets its own
// kept file and its own line in the notice, which is taken once.
TEST(RegistryStoreRecoveryTest, OnlyADamagedStoreIsKeptAsideAndTheNoticeIsTakenOnce) {
  testing::TempDir dir;
  const std::string file = dir / "registry.db";
  // A missing key and a missing value both count as "not there", so the same check serves for the
  // intact store and for an empty replacement.
  auto value_is_there = [&](RegistryStore& store) {
    auto key = store.OpenKey(RegistryRoot::kCurrentUser, "Software\\Mine");
    if (!key.ok()) return false;
    auto value = store.GetDword(key.value(), "Setting");
    return value.ok() && *value == 7;
  };
  {
    // The scope closes this store before OpenCheckedStore opens the same file.
    auto store = RegistryStore::Open(file);
    ASSERT_TRUE(store.ok());
    auto key = (*store)->CreateKey(RegistryRoot::kCurrentUser, "Software\\Mine");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE((*store)->SetDword(key->key, "Setting", 7).ok());
  }
  std::optional<StoreRecovery> recovery;
  {
    auto sound = OpenCheckedStore(file, &recovery);
    ASSERT_TRUE(sound.ok()) << sound.error().message;
    EXPECT_FALSE(recovery);
    EXPECT_TRUE(value_is_there(**sound));
  }
  Sql(file, "PRAGMA user_version = 2");
  auto newer = OpenCheckedStore(file, &recovery);
  ASSERT_FALSE(newer.ok());
  EXPECT_THAT(newer.error().message, HasSubstr("newer"));
  EXPECT_FALSE(recovery);
  // Puts the version back, so that the rounds below start from a store that is usable again and
  // still holds its value.
  Sql(file, "PRAGMA user_version = 1");
  EXPECT_FALSE(TakeStoreRecoveryNotice(file));

  std::vector<std::string> kept;
  for (const char* damage : {"header", "table"}) {
    SCOPED_TRACE(damage);
    if (std::string(damage) == "header") {
      std::string bytes = ReadFile(file);
      // The first 16 bytes of an SQLite database are its fixed signature; without them SQLite no
      // longer takes the file for a database.
      bytes.replace(0, 16, 16, 'x');
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    } else {
      // The file stays a valid SQLite database, so this damage is found only by looking for the
      // tables the store needs.
      Sql(file, "DROP TABLE vals");
    }
    EXPECT_EQ(RegistryStore::CheckIntegrity(file).error().code, kRegistryDamaged);
    // Read before the open, so the comparison below proves that the damaged bytes were kept
    // unchanged.
    const std::string damaged = ReadFile(file);
    auto fresh = OpenCheckedStore(file, &recovery);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    ASSERT_TRUE(recovery);
    EXPECT_THAT(recovery->kept_file, HasSubstr(file + ".damaged-"));
    EXPECT_EQ(ReadFile(recovery->kept_file), damaged);
    EXPECT_FALSE(value_is_there(**fresh));
    EXPECT_TRUE(RegistryStore::CheckIntegrity(file).ok());
    kept.push_back(recovery->kept_file);
    // Something to lose again.
    auto key = (*fresh)->CreateKey(RegistryRoot::kCurrentUser, "Software\\Mine");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE((*fresh)->SetDword(key->key, "Setting", 7).ok());
  }
  // `recovery` still holds the first round's record when the second begins; different names show
  // that it was replaced and that the second kept file did not overwrite the first.
  ASSERT_NE(kept[0], kept[1]);
  const std::optional<std::string> notice = TakeStoreRecoveryNotice(file);
  ASSERT_TRUE(notice);
  EXPECT_THAT(*notice, HasSubstr(kept[0] + " and"));
  EXPECT_THAT(*notice, HasSubstr(kept[1] + " and"));
  // One newline means two lines with none after the last: one line for each kept file.
  EXPECT_EQ(std::count(notice->begin(), notice->end(), '\n'), 1);
  EXPECT_FALSE(TakeStoreRecoveryNotice(file));
}

}  // namespace
}  // namespace vidane::platform
