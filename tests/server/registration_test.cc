/*
 * Checks that registering the server writes the expected keys under HKEY_CLASSES_ROOT and that
 * unregistering takes them away again. Each test works on its own registry store in a temporary
 * directory, so no test sees another's keys. Single values are checked through Read, while the
 * full undo is checked by comparing a dump of the whole tree from before registration with one
 * from after removal.
 */
#include "server/registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace vidane::server {
namespace {

using platform::RegistryRoot;
using platform::RegistryStore;

// The whole HKEY_CLASSES_ROOT tree as "path|value name" -> text, for before/after comparisons.
using Dump = std::map<std::string, std::string>;

// Walks the tree depth first and adds to `out`. It returns void because the ASSERT macros need
// that, which is why the result goes through a parameter.
void DumpKey(RegistryStore& store, const std::string& path, Dump& out) {
  auto key = store.OpenKey(RegistryRoot::kClassesRoot, path);
  ASSERT_TRUE(key.ok()) << path;
  // Records the key itself, so a key without values or subkeys still shows up in a comparison.
  out[path + "|<key>"] = "";
  auto values = store.ListValues(*key);
  ASSERT_TRUE(values.ok());
  for (const auto& v : *values) out[path + "|" + v.name] = std::string(v.data.begin(), v.data.end());
  auto subkeys = store.ListSubkeys(*key);
  ASSERT_TRUE(subkeys.ok());
  // The root has an empty path, so its children are named without a leading backslash.
  for (const auto& s : *subkeys) DumpKey(store, path.empty() ? s : path + "\\" + s, out);
}

Dump DumpAll(RegistryStore& store) {
  Dump d;
  DumpKey(store, "", d);
  return d;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test programs running at the same time in separate
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("vidane-reg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto s = RegistryStore::Open((dir_ / "registry.db").string());
    ASSERT_TRUE(s.ok()) << s.error().message;
    store_ = std::move(s.value());
  }
  void TearDown() override {
    // Destroys the store before its directory is deleted, so the store is not still using the
    // database file.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Returns a marker text in place of an error, so a failed comparison shows whether the key or
  // only the value was missing. An empty `name` reads the key's unnamed value.
  std::string Read(const std::string& path, const std::string& name = "") {
    auto key = store_->OpenKey(RegistryRoot::kClassesRoot, path);
    if (!key.ok()) return "<no key>";
    auto v = store_->GetString(*key, name, 4096);
    return v.ok() ? *v : "<no value>";
  }

  std::filesystem::path dir_;
  std::unique_ptr<RegistryStore> store_;
};

// The path is stored inside double quotes, which keep a path with spaces in one piece when it is
// used as a command line.
TEST_F(RegistrationTest, WritesTheClassWithItsQuotedServerPath) {
  ASSERT_TRUE(RegisterServer(*store_, "/opt/vidane/bin/vidanes").ok());
  const std::string clsid = std::string("CLSID\\") + kClsidVidaneCtrl;
  EXPECT_EQ(Read(clsid), "VidaneCtrl Class");
  EXPECT_EQ(Read(clsid, "AppID"), kAppIdVidaneS);
  EXPECT_EQ(Read(clsid + "\\LocalServer32"), "\"/opt/vidane/bin/vidanes\"");
  EXPECT_EQ(Read(clsid + "\\ProgID"), "VidaneS2.VidaneCtrl.1");
  EXPECT_EQ(Read(clsid + "\\VersionIndependentProgID"), "VidaneS2.VidaneCtrl");
  EXPECT_EQ(Read(clsid + "\\TypeLib"), kLibidVidaneSLib);
  EXPECT_EQ(Read("VidaneS2.VidaneCtrl\\CurVer"), "VidaneS2.VidaneCtrl.1");
  EXPECT_EQ(Read("VidaneS2.VidaneCtrl.1\\CLSID"), kClsidVidaneCtrl);
  EXPECT_EQ(Read(std::string("AppID\\") + kAppIdVidaneS), "VidaneS");
  EXPECT_EQ(Read("AppID\\VidaneS.EXE", "AppID"), kAppIdVidaneS);
}

TEST_F(RegistrationTest, ForceRemoveClearsStaleSubkeysOfTheClass) {
  const std::string stale = std::string("CLSID\\") + kClsidVidaneCtrl + "\\InprocServer32";
  // Registering has to clear the class key before writing it, or this leftover subkey would
  // survive beside the new ones.
  ASSERT_TRUE(store_->CreateKey(RegistryRoot::kClassesRoot, stale).ok());
  ASSERT_TRUE(RegisterServer(*store_, "/x/vidanes").ok());
  EXPECT_EQ(Read(stale), "<no key>");
}

TEST_F(RegistrationTest, UnregisterRemovesExactlyWhatRegisterWrote) {
  // Another class and application share the parent keys.
  auto other = store_->CreateKey(RegistryRoot::kClassesRoot,
                                 "CLSID\\{11111111-2222-3333-4444-555555555555}\\LocalServer32");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(store_->SetString(other->key, "", "\"/bin/other\"").ok());
  ASSERT_TRUE(store_->CreateKey(RegistryRoot::kClassesRoot, "AppID\\Other.EXE").ok());
  // The shared parent keys must exist before the first dump. Unregistering keeps them, so parents
  // first created by RegisterServer would make the two dumps differ.
  ASSERT_TRUE(store_->CreateKey(RegistryRoot::kClassesRoot, "TypeLib").ok());
  ASSERT_TRUE(store_->CreateKey(RegistryRoot::kClassesRoot, "Interface").ok());
  const Dump before = DumpAll(*store_);

  ASSERT_TRUE(RegisterServer(*store_, "/x/vidanes").ok());
  ASSERT_TRUE(RegisterServer(*store_, "/x/vidanes").ok());  // twice is the same as once
  // Makes sure that registering changed the tree; without this, two calls that did nothing would
  // pass the comparison below.
  EXPECT_NE(DumpAll(*store_), before);
  ASSERT_TRUE(UnregisterServer(*store_).ok());
  EXPECT_EQ(DumpAll(*store_), before);
  ASSERT_TRUE(UnregisterServer(*store_).ok());  // nothing left to remove is not an error
}

// Starts from an empty store, so the parents found afterwards are those RegisterServer created.
// The server's own ProgID key must be gone.
TEST_F(RegistrationTest, UnregisterKeepsTheSharedParentKeys) {
  ASSERT_TRUE(RegisterServer(*store_, "/x/vidanes").ok());
  ASSERT_TRUE(UnregisterServer(*store_).ok());
  for (const char* parent : {"AppID", "CLSID", "TypeLib", "Interface"}) {
    EXPECT_TRUE(store_->OpenKey(RegistryRoot::kClassesRoot, parent).ok()) << parent;
  }
  EXPECT_FALSE(store_->OpenKey(RegistryRoot::kClassesRoot, "VidaneS2.VidaneCtrl").ok());
}

}  // namespace
}  // namespace vidane::server
