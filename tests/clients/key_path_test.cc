/*
 * Table-driven checks of ParseSettingsKeyPath, which splits a textual registry path into a root
 * and a subkey, or yields no value for a path it refuses. Every row of the table becomes one run
 * of the same test body. That body first compares whether parsing succeeded and then, for an
 * accepted path, both parts of the result. No registry store is opened, so the runs are
 * independent of each other.
 */
#include "clients/key_path.h"

#include <gtest/gtest.h>

#include <string>

namespace vidane::clients {
namespace {

using platform::RegistryRoot;

// A refused path gives just the first two members; root and subkey then keep their defaults and
// are not compared.
struct PathCase {
  std::string path;
  bool ok;
  RegistryRoot root = RegistryRoot::kCurrentUser;
  std::string subkey = {};
};

class KeyPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(KeyPathTest, Parses) {
  const PathCase& c = GetParam();
  std::optional<SettingsKeyPath> parsed = ParseSettingsKeyPath(c.path);
  ASSERT_EQ(parsed.has_value(), c.ok) << c.path;
  // A refused path has no value here, so this return keeps the dereferences below away from an
  // empty optional.
  if (!c.ok) return;
  EXPECT_EQ(parsed->root, c.root);
  EXPECT_EQ(parsed->subkey, c.subkey);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, KeyPathTest,
    ::testing::Values(PathCase{"HKEY_CURRENT_USER\\Software\\Zentrava", true,
                               RegistryRoot::kCurrentUser, "Software\\Zentrava"},
                      PathCase{"HKEY_CLASSES_ROOT\\x", true, RegistryRoot::kClassesRoot, "x"},
                      PathCase{"HKEY_CURRENT_CONFIG\\x", true, RegistryRoot::kCurrentConfig, "x"},
                      PathCase{"HKEY_LOCAL_MACHINE\\x", true, RegistryRoot::kLocalMachine, "x"},
                      PathCase{"HKEY_USERS\\x", true, RegistryRoot::kUsers, "x"},
                      // The root alone, or the root and the separator, name no subkey.
                      PathCase{"HKEY_CURRENT_USER", false}, PathCase{"HKEY_CURRENT_USER\\", false},
                      // No abbreviations, no other names, nothing before the root.
                      PathCase{"HKCU\\Software", false}, PathCase{"HKLM\\Software", false},
                      PathCase{"hkey_current_user\\Software", false},
                      PathCase{"\\HKEY_USERS\\x", false}, PathCase{"", false},
                      // One separator character, whatever it is.
                      PathCase{"HKEY_USERS/x", true, RegistryRoot::kUsers, "x"},
                      // The subkey may have 259 characters, not 260.
                      PathCase{"HKEY_USERS\\" + std::string(259, 'k'), true, RegistryRoot::kUsers,
                               std::string(259, 'k')},
                      PathCase{"HKEY_USERS\\" + std::string(260, 'k'), false}));

}  // namespace
}  // namespace vidane::clients
