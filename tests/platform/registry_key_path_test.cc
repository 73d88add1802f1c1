/*
 * Checks that root names convert both ways, that a full path splits into a root and a subkey or
 * fails with EINVAL, and that names compare without regard to ASCII case.
 */
#include "platform/registry_key_path.h"

#include <gtest/gtest.h>

#include <string>

namespace vidane::platform {
namespace {

TEST(RegistryKeyPathTest, RootNamesRoundTripAndNoAbbreviationIsAccepted) {
  for (RegistryRoot root : kAllRegistryRoots) {
    EXPECT_EQ(RegistryRootFromName(RegistryRootName(root)), root) << RegistryRootName(root);
  }
  // A bare prefix, another letter case and the empty string are refused too: root names must match
  // in full and exactly, unlike key and value names.
  for (const char* name : {"HKCU", "HKLM", "HKCR", "HKEY_CURRENT", "hkey_current_user", ""}) {
    EXPECT_FALSE(RegistryRootFromName(name).has_value()) << name;
  }
}

TEST(RegistryKeyPathTest, ParsesRootedPaths) {
  // Root and subkey count only when `ok` is true. One separator after the root gives an empty
  // subkey and one at the end of a subkey is kept, but two in a row are refused. The explicit
  // length 21 (17 for the root, 1 separator, 3 for "a\0b") carries the NUL into the string.
  struct Case {
    std::string path;
    bool ok;
    RegistryRoot root;
    std::string subkey;
  } cases[] = {
      {"HKEY_CURRENT_USER\\Software\\Zentrava", true, RegistryRoot::kCurrentUser,
       "Software\\Zentrava"},
      {"HKEY_CLASSES_ROOT", true, RegistryRoot::kClassesRoot, ""},
      {"HKEY_USERS\\", true, RegistryRoot::kUsers, ""},
      {"HKEY_LOCAL_MACHINE\\Software\\", true, RegistryRoot::kLocalMachine, "Software\\"},
      {"HKCU\\Software", false, {}, ""},
      {"HKEY_CURRENT_USERX\\Software", false, {}, ""},
      {"HKEY_CURRENT_USER\\\\Software", false, {}, ""},
      {"HKEY_CURRENT_USER\\a\\\\b", false, {}, ""},
      {"HKEY_CURRENT_USER\\" + std::string(256, 'k'), false, {}, ""},
      {"HKEY_CURRENT_USER\\" + std::string(255, 'k'), true, RegistryRoot::kCurrentUser,
       std::string(255, 'k')},
      {std::string("HKEY_CURRENT_USER\\a\0b", 21), false, {}, ""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseRootedKeyPath(c.path);
    ASSERT_EQ(parsed.ok(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(parsed.error().code, EINVAL) << c.path;
      continue;
    }
    EXPECT_EQ(parsed->root, c.root) << c.path;
    EXPECT_EQ(parsed->subkey, c.subkey) << c.path;
  }
}

TEST(RegistryKeyPathTest, NamesFoldOnlyAsciiLetters) {
  EXPECT_TRUE(RegistryNamesEqual("ImageSize_Width", "IMAGESIZE_width"));
  EXPECT_FALSE(RegistryNamesEqual("ImageSize_Width", "ImageSize_Widt"));
  // '[' and '{' sit right after 'Z' and 'z': folding must not touch them.
  EXPECT_FALSE(RegistryNamesEqual("[", "{"));
  EXPECT_FALSE(RegistryNamesEqual("\xC4", "\xE4"));  // Latin-1 letters compare exactly
  // '@' and '[' are the neighbours of 'A' and 'Z', so an off-by-one at either end of the folded
  // range would show here.
  EXPECT_EQ(FoldRegistryName("Video Server\\AB@["), "video server\\ab@[");
}

}  // namespace
}  // namespace vidane::platform
