// Where an asset may put its files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mobile/assets/path_rules.hpp"

namespace quorlane::mobile::assets {
namespace {

using ::testing::HasSubstr;

// Pins the rules that turn folder, entry file, id and archive entry names from a manifest or ZIP
// into paths below the runtime folder. Both slash kinds separate parts, and empty and `.` parts
// drop out; what is left is accepted in that tidied form or refused with a reason. The reserved
// names and suffixes belong to the installer, which keeps its own files and its `.tmp` and `.prev`
// folders beside the assets, as the last test shows.
TEST(AssetPathRules, AcceptsFoldersInsideTheRuntimeFolder) {
  struct Case {
    const char* text;
    const char* path;
  };
  // Reserved names match by case and in the first part only: `Downloads` and `x/downloads` pass.
  // `./qemu/.` comes out as `qemu`.
  const Case cases[] = {
      {"qemu", "qemu"},
      {"./qemu/.", "qemu"},
      {"tools\\adb", "tools/adb"},
      {"a/b//c/", "a/b/c"},
      {"image.new", "image.new"},
      {"Downloads", "Downloads"},
      {"x/downloads", "x/downloads"},
      {"downloads.d/x", "downloads.d/x"},
  };
  for (const Case& c : cases) {
    auto path = checked_extract_to(c.text);
    ASSERT_TRUE(path) << c.text << ": " << path.error();
    EXPECT_EQ(path->string(), c.path) << c.text;
  }
  EXPECT_EQ(asset_entry_path("/r", "./qemu", "bin\\qemu-img")->string(), "/r/qemu/bin/qemu-img");
}

TEST(AssetPathRules, RefusesWhatLeavesOrTakesTheRuntimeFolder) {
  struct Case {
    // A std::string, since a C string would end at the NUL in `a\0b`; the length 3 keeps it whole.
    std::string text;
    const char* reason;
  };
  // A `..` part is refused even where the path would end up inside, as in `a\..\b`.
  // `installed.json.x` fails because its staging folder swaps the extension and would be
  // `installed.json.tmp`.
  const Case cases[] = {
      {"", "names no folder or file of its own"},
      {".", "names no folder or file of its own"},
      {"./.", "names no folder or file of its own"},
      {"..", "climbs out"},
      {"a/../../b", "climbs out"},
      {"a\\..\\b", "climbs out"},
      {"/abs", "is not relative"},
      {"\\\\server\\share", "is not relative"},
      {"C:/x", "names a drive"},
      {"c:x", "names a drive"},
      {std::string("a\0b", 3), "NUL or control"},
      {"a\nb", "NUL or control"},
      {"downloads", "runtime folder's own `downloads`"},
      {"./downloads/x", "runtime folder's own `downloads`"},
      {"installed.json", "runtime folder's own `installed.json`"},
      {".installed.json.tmp-12-0", "runtime folder's own"},
      {"installed.json.x", "would work in the runtime folder's own `installed.json.tmp`"},
      {"qemu.tmp", "ends in `.tmp`"},
      {"a/b.prev", "ends in `.prev`"},
  };
  for (const Case& c : cases) {
    auto path = checked_extract_to(c.text);
    ASSERT_FALSE(path) << c.text;
    EXPECT_THAT(path.error(), HasSubstr(c.reason)) << c.text;
  }
  EXPECT_FALSE(checked_entry_file("../x"));
  EXPECT_FALSE(checked_entry_file("/etc/passwd"));
  EXPECT_TRUE(checked_entry_file("downloads"));  // inside its asset's folder, no clash
  // Both halves are checked, so a bad entry file fails with a good folder and the reverse.
  EXPECT_FALSE(asset_entry_path("/r", "qemu", "a/../../x"));
  EXPECT_FALSE(asset_entry_path("/r", "../qemu", "x"));
}

TEST(AssetPathRules, AssetIdsAreFileNames) {
  EXPECT_TRUE(check_asset_id("system-image"));
  EXPECT_TRUE(check_asset_id(".."));  // only ever a part of "<id>.bin"
  for (const std::string& bad : {std::string(""), std::string("a/b"), std::string("a\\b"), std::string("c:x"),
                                 std::string("a\0b", 3), std::string("a\tb")}) {
    EXPECT_FALSE(check_asset_id(bad)) << bad;
  }
}

TEST(AssetPathRules, ArchiveEntryNamesStayInTheirFolder) {
  struct Case {
    std::string name;
    const char* reason;  // nullptr: accepted as `path`
    const char* path;
  };
  // Just a whole `..` part climbs; `..a` is an ordinary name. `./` is accepted and leaves an empty
  // path, the folder itself. The last literal is split because `\x7fb` would read as one hex
  // escape.
  const Case cases[] = {
      {"bin/qemu-img", nullptr, "bin/qemu-img"},
      {"a\\b/./c", nullptr, "a/b/c"},
      {"data/", nullptr, "data"},
      {"./", nullptr, ""},
      {"..a/b..", nullptr, "..a/b.."},
      {"../evil.txt", "its name climbs out of its folder with `..`", nullptr},
      {"a/../b.txt", "its name climbs out of its folder with `..`", nullptr},
      {"/abs.txt", "its name is absolute", nullptr},
      {"\\\\server\\x", "its name is absolute", nullptr},
      {"C:/x.txt", "its name starts with a drive", nullptr},
      {std::string("a\0b", 3), "its name holds a NUL character", nullptr},
      {"a\x7f"
       "b",
       "its name holds a control character", nullptr},
  };
  for (const Case& c : cases) {
    std::filesystem::path out;
    const auto reason = refuse_entry_name(c.name, out);
    if (c.reason == nullptr) {
      EXPECT_FALSE(reason) << c.name << ": " << reason.value_or("");
      EXPECT_EQ(out.string(), c.path) << c.name;
    } else {
      // Compares with the optional itself, so an entry wrongly accepted fails here too.
      EXPECT_EQ(reason, c.reason) << c.name;
    }
  }
}

TEST(AssetPathRules, StagingAndPreviousFoldersReplaceTheExtension) {
  EXPECT_EQ(sibling_with_extension("/r/qemu", "tmp"), "/r/qemu.tmp");
  // The extension is swapped, not added: `image.new` stages in `image.tmp`, the same folder that
  // `image` would use.
  EXPECT_EQ(sibling_with_extension("/r/image.new", "tmp"), "/r/image.tmp");
  EXPECT_EQ(sibling_with_extension("/r/image.new", "prev"), "/r/image.prev");
  EXPECT_EQ(sibling_with_extension("/r/.hidden", "tmp"), "/r/.hidden.tmp");
  EXPECT_EQ(sibling_with_extension("/r/a/qemu/", "tmp"), "/r/a/qemu.tmp");
  EXPECT_EQ(sibling_with_extension("/r/a/qemu/.", "prev"), "/r/a/qemu.prev");
}

}  // namespace
}  // namespace quorlane::mobile::assets
