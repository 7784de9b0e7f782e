/*
 * Checks how catalogue entries for one game are folded together, first pair by pair through
 * merge_catalog_entry and then over a whole list through merge_catalog. The small builders below
 * make entries whose name follows from the id, so a test can tell which entry survived a merge.
 * The evidence lines and the folder keys are tested on their own as well, because the list tests
 * lean on both: a key decides which entries meet, and the evidence shows afterwards who was folded
 * into whom. Simple cases run on a fake file system, while those that need links or letter case
 * build real directories in a prefix.
 */
#include "detection/providers/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/fake/fake_files.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/wine_files.hpp"
#include "wire/text.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;
using quorlane::platform::fake::CapturedLog;
using quorlane::platform::fake::RecordingEventSink;

namespace {

// Fields not named here keep the values of known_game_default. The folder may be absent or an
// empty string, and the tests use both, since evidence_line treats the two differently.
qp::KnownGame entry(std::string id, std::string source, float confidence,
                    std::optional<std::string> install_dir = std::nullopt) {
  qp::KnownGame game = qp::known_game_default();
  game.id = std::move(id);
  // Reads game.id, because the parameter has already been moved from.
  game.name = "name of " + game.id;
  game.source = std::move(source);
  game.confidence = confidence;
  game.install_dir = std::move(install_dir);
  return game;
}

// Returns the merged confidence as text, so that float rounding shows in the expected value and a
// NaN can be compared at all. The two ids differ, which makes the sources and the numbers the only
// inputs that matter.
std::string merged_confidence(float existing, const char* existing_source, float incoming,
                              const char* incoming_source) {
  qp::KnownGame target = entry("a", existing_source, existing);
  qp::merge_catalog_entry(target, entry("b", incoming_source, incoming));
  return quorlane::wire::format_f32(target.confidence);
}

// Entries from different sources gain 0.05 on the larger value: 0.70 from local and 0.60 from
// legacy give 0.75. Two gog entries at 0.90 and 0.85 stay at 0.9. The cap comes last and holds
// without a bonus too: 0.95 and 0.98 would reach 1.03 and end at 0.99, as does a plain 1.0 from a
// single source.
TEST(MergeEntry, ConfidenceIsTheLargerPlusACrossSourceBonusAtMost099) {
  // A NaN on one side loses to the number on the other, yet its source still counts for the bonus,
  // so 0.7 from steam with NaN from local gives 0.75. With NaN on both sides only the cap is left,
  // hence 0.99.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float existing;
    const char* existing_source;
    float incoming;
    const char* incoming_source;
    const char* expected;
  };
  const Case cases[] = {
      {0.95F, "ea", 0.98F, "steam", "0.99"},  {0.70F, "local", 0.60F, "legacy", "0.75"},
      {0.90F, "gog", 0.85F, "gog", "0.9"},    {0.60F, "legacy", 0.60F, "launcher", "0.65000004"},
      {1.0F, "steam", 0.2F, "steam", "0.99"}, {0.5F, "steam", 1.0F, "steam", "0.99"},
      {nan, "steam", 0.7F, "steam", "0.7"},   {0.7F, "steam", nan, "local", "0.75"},
      {nan, "steam", nan, "steam", "0.99"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merged_confidence(c.existing, c.existing_source, c.incoming, c.incoming_source), c.expected)
        << c.existing << " " << c.existing_source << " + " << c.incoming << " " << c.incoming_source;
  }
}

// Two merges run on the same target, the first from a higher entry and the second from a lower
// one, so the later checks depend on the state the first merge leaves behind.
TEST(MergeEntry, FieldRules) {
  qp::KnownGame existing = entry("steam:1", "steam", 0.5F, R"(C:\Games\Foo)");
  existing.process_names = {"Game.exe", "\xC3\x89.exe"};
  existing.icon_url = "old-icon";
  existing.version = "1.0";
  existing.external_ids = {{"steamAppId", "1"}};
  existing.evidence = {R"(steam:C:\Games\Foo)"};
  existing.icon_color = "#111111";

  // The same folder in another spelling. The pair merge is given no file system to compare folders
  // with, so confidence alone decides which text stays.
  qp::KnownGame incoming = entry("local:foo", "local", 0.7F, R"(c:/games/foo)");
  incoming.process_names = {"game.EXE", "\xC3\xA9.exe", "Other.exe", "other.exe"};
  incoming.icon_url = "new-icon";
  incoming.cover_url = "cover";
  incoming.version = "2.0";
  incoming.uninstall_command = "uninstall";
  incoming.install_size_bytes = 42;
  // Both sides have steamAppId. The target keeps its own "1" although the incoming entry is
  // higher, and only the key it lacks, installDir, is added.
  incoming.external_ids = {{"steamAppId", "2"}, {"installDir", "x"}};
  // The second line is already in the target's evidence and must not appear twice after the merge.
  incoming.evidence = {R"(local:c:/games/foo)", R"(steam:C:\Games\Foo)"};
  incoming.icon_color = "#222222";

  qp::merge_catalog_entry(existing, incoming);
  EXPECT_EQ(existing.id, "steam:1");
  EXPECT_EQ(existing.name, "name of steam:1");
  EXPECT_EQ(existing.icon_color, "#111111");
  EXPECT_EQ(existing.process_names,
            (std::vector<std::string>{"Game.exe", "\xC3\x89.exe", "\xC3\xA9.exe", "Other.exe"}))
      << "ASCII case only; É and é are two names";
  EXPECT_EQ(existing.install_dir, R"(c:/games/foo)") << "replaced: the incoming entry is higher";
  EXPECT_EQ(existing.icon_url, "new-icon");
  EXPECT_EQ(existing.cover_url, "cover") << "filled";
  EXPECT_EQ(existing.version, "1.0") << "kept, whoever is higher";
  EXPECT_EQ(existing.uninstall_command, "uninstall");
  EXPECT_EQ(existing.install_size_bytes, 42U);
  EXPECT_EQ(existing.external_ids,
            (std::map<std::string, std::string>{{"installDir", "x"}, {"steamAppId", "1"}}));
  EXPECT_EQ(existing.evidence, (std::vector<std::string>{R"(steam:C:\Games\Foo)", R"(local:c:/games/foo)"}));
  EXPECT_EQ(existing.source, "local");
  EXPECT_EQ(quorlane::wire::format_f32(existing.confidence), "0.75");

  // A lower incoming entry fills only what is missing and leaves the source.
  qp::KnownGame lower = entry("x", "gog", 0.1F);
  // The target now stands at 0.75, well above this entry's 0.1, so its icon must survive, while
  // the executable path it still lacks is filled.
  lower.icon_url = "ignored";
  lower.executable_path = R"(C:\Games\Foo\foo.exe)";
  qp::merge_catalog_entry(existing, lower);
  EXPECT_EQ(existing.icon_url, "new-icon");
  EXPECT_EQ(existing.executable_path, R"(C:\Games\Foo\foo.exe)");
  EXPECT_EQ(existing.source, "local");
  EXPECT_EQ(existing.install_dir, R"(c:/games/foo)") << "an absent incoming value never replaces";
}

TEST(EvidenceLine, CutToAtMost160BytesOnACharacterBoundary) {
  // The limit counts the source prefix: "steam:" is 6 bytes, so 154 letters make exactly 160 and
  // nothing is cut.
  const std::string exact = std::string(160 - 6, 'a');
  EXPECT_EQ(qp::evidence_line(entry("id", "steam", 0.5F, exact)), "steam:" + exact);
  // "é" (2 bytes) takes bytes 160 and 161.
  const std::string straddling = std::string(159 - 6, 'a') + "\xC3\xA9" + "tail";
  // A cut at 160 would split the two-byte character, so the line falls back to 159 bytes: the
  // prefix and 153 letters.
  EXPECT_EQ(qp::evidence_line(entry("id", "steam", 0.5F, straddling)), "steam:" + std::string(153, 'a'));
  // With no folder the id stands in for it, and as this id begins with its source, the word
  // appears twice. A folder that is present but empty does not fall back to the id, as the next
  // check shows.
  EXPECT_EQ(qp::evidence_line(entry("wellknown:cod", "wellknown", 0.5F)), "wellknown:wellknown:cod");
  EXPECT_EQ(qp::evidence_line(entry("id", "s", 0.5F, "")), "s:");
}

TEST(NormalizeInstallDir, CanonicalFolderTextInLowerCase) {
  quorlane::testing::TestPrefix prefix(false);
  fs::create_directories(prefix.drive_c() / "Games" / "Foo");
  fs::create_directory_symlink(prefix.drive_c() / "Games" / "Foo", prefix.drive_c() / "FooLink");
  const qw::WineFileSystem files(qw::DriveMap::from_prefix(prefix.root()));
  struct Case {
    const char* dir;
    const char* key;
  };
  const Case cases[] = {
      {R"(C:\Games\Foo\)", R"(c:\games\foo)"},
      {R"(c:/GAMES/foo)", R"(c:\games\foo)"},
      {R"(C:\FooLink)", R"(c:\games\foo)"},
      {R"(D:/Old/Game/)", R"(d:\old\game)"},
      {R"(C:\)", "c:"},
      {R"(\\?\X:\ΣΑΣ\\)", "x:\\σας"},
      {R"(\\?\UNC\Server\Share\Game)", R"(unc\server\share\game)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qp::normalize_install_dir(files, c.dir), c.key) << c.dir;
}

TEST(MergeCatalog, MatchesByFolderFirstThenById) {
  qw::FakeFileSystem files;
  files.add_directory(R"(C:\Games\Foo)");
  // The order of this list matters. The first epic:2 has no folder, gains D:\Other from the
  // second, and only then can gog:3 find it by folder.
  std::vector<qp::KnownGame> entries = {
      entry("steam:1", "steam", 0.98F, R"(C:\Games\Foo\)"),
      entry("epic:2", "epic", 0.98F),
      entry("local:foo", "local", 0.7F, "c:/games/foo"),  // folds into steam:1 by folder
      entry("epic:2", "epic", 0.5F, R"(D:\Other)"),       // folds into epic:2 by id
      entry("gog:3", "gog", 0.95F, R"(d:\other\)"),       // folds into epic:2 by the folder it brought
      entry("wellknown:a", "wellknown", 0.55F),
      entry("wellknown:b", "wellknown", 0.55F),            // no folder, other id: stays
      entry("epic:2", "legacy", 0.6F, R"(C:\Games\Foo)"),  // folder wins over id: into steam:1
  };
  const qp::MergedCatalog merged = qp::merge_catalog(std::move(entries), files, nullptr);
  ASSERT_EQ(merged.games.size(), 4U);
  EXPECT_EQ(merged.duplicates_merged, 4U);
  // The second epic:2 comes from the same source, so of the four merges only those of local, gog
  // and legacy count.
  EXPECT_EQ(merged.cross_source_merges, 3U);
  const qp::KnownGame& steam = merged.games[0];
  EXPECT_EQ(steam.id, "steam:1");
  EXPECT_EQ(steam.source, "steam");
  EXPECT_EQ(quorlane::wire::format_f32(steam.confidence), "0.99");
  EXPECT_EQ(steam.evidence, (std::vector<std::string>{R"(steam:C:\Games\Foo\)", "local:c:/games/foo",
                                                      R"(legacy:C:\Games\Foo)"}));
  const qp::KnownGame& epic = merged.games[1];
  EXPECT_EQ(epic.id, "epic:2");
  // Taken from the 0.5 entry because the first had none. The gog entry at 0.95 is still below 0.98
  // and does not replace it.
  EXPECT_EQ(epic.install_dir, R"(D:\Other)");
  EXPECT_EQ(epic.evidence, (std::vector<std::string>{"epic:epic:2", R"(epic:D:\Other)", R"(gog:d:\other\)"}));
  EXPECT_EQ(quorlane::wire::format_f32(epic.confidence), "0.99");
  EXPECT_EQ(merged.games[2].id, "wellknown:a");
  EXPECT_EQ(merged.games[3].id, "wellknown:b");
  EXPECT_EQ(merged.games[3].evidence, std::vector<std::string>{"wellknown:wellknown:b"});
}

// Many install folders in one folder: the merge groups them exactly as
// their folder keys one by one say (names matched without regard to case,
// the exact name first, links followed, missing folders by their text).
TEST(MergeCatalog, FoldersInOneFolderGroupAsTheirKeysSay) {
  quorlane::testing::TestPrefix prefix(false);
  const fs::path games = prefix.drive_c() / "Games";
  // Dup and dup are two directories side by side, which needs a host file system that tells letter
  // case apart.
  for (const char* name : {"Racer", "Ärger", "Dup", "dup", "Other", "Plain"})
    fs::create_directories(games / name);
  fs::create_directory_symlink(games / "Racer", games / "RacerLink");
  // C:\Games\dUp has no exact match and takes DUP, the first in byte order, which leads to Other.
  // Dup and dup match exactly and stay two directories, but their lower-case keys are equal, so
  // they share group 2.
  fs::create_directory_symlink(games / "Other", games / "DUP");  // first of the three in byte order
  fs::create_directories(prefix.drive_c() / "Root Game");
  fs::create_directories(prefix.drive_c() / "Root Other");
  const qw::WineFileSystem files(qw::DriveMap::from_prefix(prefix.root()));
  struct Case {
    const char* dir;
    // Also the expected index in the result, so groups must be numbered in the order in which they
    // first appear in the table.
    int group;  // entries of one group fold into one
  };
  const Case cases[] = {
      {R"(C:\Games\Racer)", 0},   {R"(c:/games/RACER/)", 0},       {R"(C:\Games\RacerLink)", 0},
      {R"(C:\Games\Ärger)", 1},   {R"(C:\games\ärger\)", 1},       {R"(C:\Games\Dup)", 2},
      {R"(C:\Games\dup)", 2},     {R"(C:\Games\DUP)", 3},          {R"(C:\Games\dUp)", 3},
      {R"(C:\Games\Other)", 3},   {R"(C:\Games\Gone)", 4},         {R"(C:\games\GONE\)", 4},
      {R"(C:\Games\Plain\.)", 5}, {R"(C:\Games\Plain)", 5},        {R"(C:\Root Game)", 6},
      {R"(c:\root game\)", 6},    {R"(C:\Games\..\Root Game)", 6}, {R"(C:\Root Other)", 7},
  };
  std::vector<qp::KnownGame> entries;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each entry gets its own id and source, so nothing but the folder can bring two together, and
    // its evidence line is unique.
    entries.push_back(entry("id" + std::to_string(i), "s" + std::to_string(i), 0.5F, cases[i].dir));
  }
  const auto merged = qp::merge_catalog(entries, files, nullptr);
  ASSERT_EQ(merged.games.size(), 8U);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string line = "s" + std::to_string(i) + ":" + cases[i].dir;
    // Starts one past the last index, meaning not found, which the assertion after the search
    // catches.
    std::size_t holder = merged.games.size();
    for (std::size_t g = 0; g < merged.games.size(); ++g) {
      const auto& evidence = merged.games[g].evidence;
      if (std::find(evidence.begin(), evidence.end(), line) != evidence.end()) holder = g;
    }
    ASSERT_LT(holder, merged.games.size()) << cases[i].dir;
    EXPECT_EQ(holder, static_cast<std::size_t>(cases[i].group)) << cases[i].dir;
    const std::string first_dir = *merged.games[holder].install_dir;
    // Ties the grouping of the whole list to the key worked out for a single folder, so the two
    // cannot drift apart.
    EXPECT_EQ(qp::normalize_install_dir(files, cases[i].dir), qp::normalize_install_dir(files, first_dir))
        << cases[i].dir << " is grouped with " << first_dir;
  }
}

TEST(MergeCatalog, OneGameListedTwiceBySameProvider) {
  qw::FakeFileSystem files;
  // Without folders the two meet by id. One source earns no bonus, so the result is the larger
  // 0.90 and not 0.95.
  std::vector<qp::KnownGame> entries = {entry("gog:1", "gog", 0.85F), entry("gog:1", "gog", 0.90F)};
  const auto merged = qp::merge_catalog(std::move(entries), files, nullptr);
  ASSERT_EQ(merged.games.size(), 1U);
  EXPECT_EQ(merged.duplicates_merged, 1U);
  EXPECT_EQ(merged.cross_source_merges, 0U);
  EXPECT_EQ(quorlane::wire::format_f32(merged.games[0].confidence), "0.9");
  EXPECT_EQ(merged.games[0].evidence, std::vector<std::string>{"gog:gog:1"}) << "the same line once";
}

TEST(MergeCatalog, EmptyInstallFoldersAreNoMatch) {
  qw::FakeFileSystem files;
  std::vector<qp::KnownGame> entries = {entry("legacy:a", "legacy", 0.6F, ""),
                                        entry("legacy:b", "legacy", 0.6F, ""),
                                        entry("local:c", "local", 0.7F, R"(\\?\)")};
  const auto merged = qp::merge_catalog(std::move(entries), files, nullptr);
  EXPECT_EQ(merged.games.size(), 3U);
  EXPECT_EQ(merged.duplicates_merged, 0U);
}

TEST(MergeCatalog, LogsAndAnnouncesTheMerge) {
  qw::FakeFileSystem files;
  // Has to exist before the merge runs, or the line would not be captured.
  const CapturedLog log;
  RecordingEventSink events;
  std::vector<qp::KnownGame> entries = {entry("a:1", "a", 0.5F), entry("a:1", "a", 0.5F)};
  const auto merged = qp::merge_catalog(std::move(entries), files, &events);
  EXPECT_EQ(merged.games.size(), 1U);
  // The count is taken before folding, so it says 2 although one game remains.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[detection] providers built catalog: 2 entries (pre-dedup)"});
  EXPECT_EQ(events.events(),
            (std::vector<quorlane::platform::fake::RecordedEvent>{
                {"detection://provider-progress",
                 R"({"displayName":"Merging duplicates","id":"__merge__","status":"scanning"})"}}));
}

}  // namespace
