/*
 * Pins down how Windows path strings are joined, split, compared and trimmed, with expected
 * results that follow from the text alone. Most tests walk a table and print the path at fault. In
 * two of them one function sets the standard for another: ChildPaths is held to join_path, and
 * split_drive_folder to the components of split_path, so a change to join_path or split_path also
 * moves what those tests demand. Optional results are turned into optional strings before
 * comparing, which keeps "no result" apart from an empty one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/winside/win_path.hpp"

namespace qw = quorlane::platform::winside;

namespace {

struct JoinCase {
  const char* base;
  const char* sub;
  const char* joined;
};

TEST(WinPath, JoinFollowsTheWindowsRules) {
  const JoinCase cases[] = {
      {R"(C:\Program Files (x86))", "Steam", R"(C:\Program Files (x86)\Steam)"},
      {R"(C:\)", "heroic", R"(C:\heroic)"},
      {"", "Steam", "Steam"},
      {"C:", "Steam", "C:Steam"},
      {R"(C:\ProgramData)", "Electronic Arts/EA Desktop", R"(C:\ProgramData\Electronic Arts/EA Desktop)"},
      {R"(C:\ProgramData\)", "Riot Games", R"(C:\ProgramData\Riot Games)"},
      {"C:/Games/", "x", "C:/Games/x"},
      {R"(C:\Games)", R"(a\b)", R"(C:\Games\a\b)"},
      {R"(\\?\C:\ProgramData)", "Epic/EpicGamesLauncher/Data/Manifests",
       R"(\\?\C:\ProgramData\Epic\EpicGamesLauncher\Data\Manifests)"},
      {R"(\\?\C:\a\b)", R"(..\c\.\d)", R"(\\?\C:\a\c\d)"},
      {R"(\\?\C:\)", "x", R"(\\?\C:\x)"},
      {R"(\\server\share)", "x", R"(\\server\share\x)"},
      {R"(C:\a)", R"(D:\b)", R"(D:\b)"},
      {R"(C:\a)", R"(\b)", R"(C:\b)"},
      {R"(D:\Games)", "", R"(D:\Games\)"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(qw::join_path(c.base, c.sub), c.joined) << c.base << " + " << c.sub;
  }
}

// A listing joins every name to one folder; the result must be join_path's
// for every kind of folder and for names that are not plain components.
TEST(WinPath, ChildPathsJoinAsJoinPathDoes) {
  const char* folders[] = {R"(C:\Program Files (x86))",
                           R"(C:\)",
                           "",
                           "C:",
                           "C:/Games/",
                           R"(C:\Games\\)",
                           R"(\\?\C:\a\.\b)",
                           R"(\\?\C:)",
                           R"(\\?\C:\)",
                           R"(\\server\share)",
                           R"(\\?\UNC\server\share\x)",
                           R"(\\.\pipe)",
                           "relative\\folder"};
  // "C:x" and "x:" look like drives, "a/b" and R"(a\b)" hold separators, and "", "." and ".." are
  // not names at all, so simply appending them could differ from join_path.
  const char* names[] = {"Steam",  "a b.manifest", "",    ".",  "..",      "...",
                         R"(a\b)", "a/b",          "C:x", "x:", ".hidden", "n\xc3\xa4me"};
  for (const char* folder : folders) {
    // One object serves the whole list of names, so anything one call left behind would show in
    // the results for the names after it.
    const qw::ChildPaths children(folder);
    for (const char* name : names) {
      EXPECT_EQ(children.of(name), qw::join_path(folder, name)) << folder << " + " << name;
    }
  }
}

// The split read from the end must agree with split_path's components.
TEST(WinPath, DriveFolderSplitAgreesWithTheFullSplit) {
  const char* paths[] = {R"(C:\Games\Racer)",
                         R"(C:\Games\Racer\)",
                         R"(C:\Games\\Racer\\)",
                         "C:/Games/Racer",
                         R"(C:\Racer)",
                         R"(C:\)",
                         "C:",
                         "C:Racer",
                         R"(C:\Games\.\Racer\.)",
                         R"(C:\.\Racer)",
                         R"(C:\Games\..)",
                         R"(C:\a\..\b)",
                         R"(C:\...\x)",
                         R"(\\?\C:\Games\Racer)",
                         R"(\\server\share\x)",
                         "Games\\Racer",
                         "",
                         R"(c:\Games/Racer\./)",
                         R"(C:\.)",
                         R"(C:\\\)"};
  for (const char* path : paths) {
    const qw::PathParts parts = qw::split_path(path);
    std::optional<std::pair<std::string, std::string>> expected;
    if (parts.prefix.kind == qw::PathPrefixKind::drive && parts.has_root && !parts.components.empty()) {
      const std::size_t n = parts.components.size();
      const std::size_t folder_end = n == 1 ? parts.root_end : parts.components[n - 2].end;
      expected = {std::string(path).substr(0, folder_end), std::string(parts.components.back().text)};
    }
    const auto got = qw::split_drive_folder(path);
    std::optional<std::pair<std::string, std::string>> split;
    // Both sides become pairs of strings so that a missing split and the two texts are compared in
    // one step.
    if (got) split = {std::string(got->folder), std::string(got->last)};
    EXPECT_EQ(split, expected) << path;
  }
}

TEST(WinPath, LastNamedComponent) {
  // A final "." is passed over, so C:\Games\. still yields Games. A final ".." yields nothing,
  // because the text does not name the folder it leads to. In \\server\share both parts belong to
  // the prefix, so no name is left.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(C:\Games\Some Game\bin\game.exe)", "game.exe"},
      {"game.exe", "game.exe"},
      {R"(D:\Games\Some Game\)", "Some Game"},
      {"D:/Games/Some Game/", "Some Game"},
      {R"(C:\Games\.)", "Games"},
      {R"(C:\Games\..)", std::nullopt},
      {R"(D:\)", std::nullopt},
      {"D:", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {R"(\\server\share)", std::nullopt},
      {R"(\\server\share\x)", "x"},
  };
  for (const auto& [path, name] : cases) {
    const auto got = qw::last_named_component(path);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, name) << path;
  }
}

TEST(WinPath, ExtensionOfTheLastName) {
  // Only the last component counts, so the dot in x.d\file is ignored and a trailing separator
  // does no harm. A name that merely starts with a dot has no extension, whereas "a." has an empty
  // one. Letter case is kept.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(C:\m\a.item)", "item"}, {"a.ITEM", "ITEM"}, {"a.b.json", "json"},
      {".json", std::nullopt},    {"a.", ""},         {R"(x.d\file)", std::nullopt},
      {R"(C:\)", std::nullopt},   {"a.exe\\", "exe"},
  };
  for (const auto& [path, extension] : cases) {
    const auto got = qw::path_extension(path);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, extension) << path;
  }
}

TEST(WinPath, ParentDropsTheLastComponent) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(D:\Games\Racer\)", R"(D:\Games)"},
      {R"(D:\Games)", R"(D:\)"},
      {"D:/Games//Racer", "D:/Games"},
      {R"(D:\)", std::nullopt},
      {"D:", std::nullopt},
      {"Games", ""},
      {R"(\\srv\share\x)", R"(\\srv\share\)"},
  };
  for (const auto& [path, parent] : cases) {
    const auto got = qw::parent_path(path);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, parent) << path;
  }
}

TEST(WinPath, EqualityByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"(C:\Games\)", "c:/Games", true},
      {R"(C:\Games)", R"(C:\games)", false},
      {R"(C:\\Program Files (x86)\\Steam)", R"(C:\Program Files (x86)\Steam)", true},
      {R"(C:\a\.\b\.)", R"(C:\a\b)", true},
      {R"(.\a)", "a", false},
      {R"(C:\a\..\b)", R"(C:\b)", false},
      {R"(C:a)", R"(C:\a)", false},
      {R"(\\srv\share\x)", "//srv/share/x", true},
      {R"(\\SRV\share)", R"(\\srv\share)", false},
      {R"(\\?\C:\a)", R"(C:\a)", false},
      {R"(\\?\c:\a)", R"(\\?\C:\a)", true},
      {"c:/program files (x86)/steam", R"(C:\Program Files (x86)\Steam)", false},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(qw::paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(WinPath, PrefixRecognition) {
  // The verbatim prefix must be written with backslashes. Drive letters come back in upper case,
  // also from behind \\?\, and an absolute path needs both a drive and a root, so C:x and \x fail.
  EXPECT_TRUE(qw::is_verbatim_path(R"(\\?\C:\x)"));
  EXPECT_FALSE(qw::is_verbatim_path("//?/C:/x"));
  EXPECT_TRUE(qw::is_unc_path(R"(\\srv\share\x)"));
  EXPECT_TRUE(qw::is_unc_path(R"(\\?\UNC\srv\share)"));
  EXPECT_FALSE(qw::is_unc_path(R"(\\?\C:\x)"));
  EXPECT_EQ(qw::drive_letter(R"(d:\x)"), 'D');
  EXPECT_EQ(qw::drive_letter(R"(\\?\e:\x)"), 'E');
  EXPECT_EQ(qw::drive_letter(R"(\\srv\share)"), std::nullopt);
  EXPECT_TRUE(qw::is_absolute_path(R"(C:\x)"));
  EXPECT_FALSE(qw::is_absolute_path("C:x"));
  EXPECT_FALSE(qw::is_absolute_path(R"(\x)"));

  const qw::PathParts unc = qw::split_path(R"(\\?\UNC\srv\share\dir)");
  EXPECT_EQ(unc.prefix.kind, qw::PathPrefixKind::verbatim_unc);
  EXPECT_EQ(unc.prefix.server, "srv");
  EXPECT_EQ(unc.prefix.share, "share");
  // Server and share have moved into the prefix, leaving only "dir"; the assertion also guards the
  // index below.
  ASSERT_EQ(unc.components.size(), 1u);
  EXPECT_EQ(unc.components[0].text, "dir");
  // In a verbatim path '/' is part of a name.
  EXPECT_EQ(qw::split_path(R"(\\?\C:\a/b)").components.size(), 1u);
}

TEST(WinPath, TrimsTrailingBackslashesOnly) {
  // A whole run of backslashes goes, but a trailing '/' stays.
  EXPECT_EQ(qw::trim_trailing_backslashes(R"(D:\Games\Some Game\)"), R"(D:\Games\Some Game)");
  EXPECT_EQ(qw::trim_trailing_backslashes(R"(C:\Games\\)"), R"(C:\Games)");
  EXPECT_EQ(qw::trim_trailing_backslashes("D:/Games/Some Game/"), "D:/Games/Some Game/");
  EXPECT_EQ(qw::trim_trailing_backslashes(""), "");
}

}  // namespace
