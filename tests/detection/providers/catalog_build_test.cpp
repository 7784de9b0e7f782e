/*
 * Checks how a catalogue build turns provider scans into one merged game list, a scan report,
 * progress events and log lines. Most cases share a fixture that pairs a Wine prefix on disk with
 * a fake clock, a scan cache and a provider table in which some scans are lambdas, so that counts
 * and durations can be stated exactly. Several tests run builds in a row over the same sources and
 * change a folder, a hive or a scan in between; the cached flags and a scan counter then tell
 * whether a list was scanned or reused. Two tests without the fixture cover the settling of
 * confidences and the reasons given for empty visits.
 */
#include "detection/providers/catalog_build.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_windows_side.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/time.hpp"
#include "platform/winside/test_prefix.hpp"
#include "wire/text.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;
using quorlane::platform::fake::CapturedLog;
using quorlane::platform::fake::FakeClock;
using quorlane::platform::fake::RecordingEventSink;
using namespace std::chrono_literals;

namespace {

// Fields not set here keep what known_game_default() gives them, the confidence among them, which
// the build settles later. The title is made from g.id because the parameter has been moved from
// by then: "steam:10" becomes "Title steam:10".
qp::KnownGame game(std::string id, std::string source,
                   std::optional<std::string> install_dir = std::nullopt) {
  qp::KnownGame g = qp::known_game_default();
  g.id = std::move(id);
  g.name = "Title " + g.id;
  g.source = std::move(source);
  g.install_dir = std::move(install_dir);
  return g;
}

TEST(DefaultConfidence, SingleStartValuesBecomeTheProviderDefault) {
  // One float step on either side of the start value still counts as the start value, while two
  // steps away is a confidence of its own. For gog, up1 gives 0.95, but the next float above it is
  // kept and prints as 0.60000014.
  const float start = qp::kStartConfidence;
  const float up1 = std::nextafter(start, 1.0F);
  const float down1 = std::nextafter(start, 0.0F);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float confidence;
    const char* provider;
    const char* expected;
  };
  // Zero and negative values take the provider's default as well, while 0.61 and 1.0 are kept even
  // where the default is 0.98. Ids are matched by case: "Steam" gets 0.6, not the 0.98 of "steam".
  const Case cases[] = {
      {start, "steam", "0.98"},
      {start, "epic", "0.98"},
      {start, "xbox", "0.98"},
      {start, "rockstar", "0.95"},
      {start, "heroic", "0.9"},
      {start, "itch", "0.85"},
      {start, "local", "0.7"},
      {start, "wellknown", "0.55"},
      {start, "legacy", "0.6"},
      {start, "Steam", "0.6"},
      {up1, "gog", "0.95"},
      {down1, "gog", "0.95"},
      {std::nextafter(up1, 1.0F), "gog", "0.60000014"},
      {std::nextafter(down1, 0.0F), "gog", "0.5999999"},
      {0.0F, "steam", "0.98"},
      {-1.0F, "steam", "0.98"},
      {1.0F, "steam", "1.0"},
      {0.61F, "steam", "0.61"},
      // Not finite: clamped first, so that the catalogue stays writable.
      {nan, "amazon", "0.95"},
      {std::numeric_limits<float>::infinity(), "amazon", "1.0"},
      {-std::numeric_limits<float>::infinity(), "amazon", "0.95"},
  };
  // The comparison is made on the wire text, so a change in how floats are printed fails here just
  // as a change in the value does.
  for (const Case& c : cases) {
    EXPECT_EQ(
        quorlane::wire::format_f32(qp::settled_confidence(c.confidence, qp::default_confidence(c.provider))),
        c.expected)
        << c.provider << " " << c.confidence;
  }
  // An id without a default of its own falls back to 0.6.
  EXPECT_EQ(qp::default_confidence("anything"), 0.6F);
}

// A real Wine prefix with Steam's library folder and Epic's manifest
// folder, and a table in which steam, epic and local have test scans and
// legacy none (a row whose scanner is not built). The program's own
// scanners of the other rows read the prefix as it is: the GOG Galaxy key
// of its hives gives one game more (gog:1207658924).
class CatalogBuild : public ::testing::Test {
 protected:
  // The folders must exist before the first build, since they are what marks Steam and Epic as
  // present. GoogleTest makes a new fixture for each test, so the cache starts empty every time,
  // while builds within one test share it.
  CatalogBuild() {
    fs::create_directories(steamapps());
    fs::create_directories(prefix_.drive_c() / "ProgramData/Epic/EpicGamesLauncher/Data/Manifests");
    sources_.scan.windows = qw::WindowsSide::from_prefix(prefix_.root());
    sources_.scan.clock = &clock_;
    sources_.cache = &cache_;
    table_ = qp::provider_table();
    // The counter goes up before the throw, so failed scans are counted too. The clock moves by
    // 1500 us, which is reported as 1 ms: durations are cut down to whole milliseconds, not
    // rounded.
    row("steam").scan = [this](const qp::ScanContext&) {
      ++steam_scans_;
      if (steam_throws_) throw std::runtime_error("broken manifest");
      clock_.advance(1500us);
      return std::vector<qp::KnownGame>{game("steam:10", "steam", R"(C:\Games\Alpha)"),
                                        game("steam:20", "steam", R"(C:\Games\Beta)")};
    };
    row("epic").scan = [](const qp::ScanContext&) { return std::vector<qp::KnownGame>{}; };
    row("legacy").scan = {};
    // The folder is Alpha's from the steam row, spelled with another case, forward slashes and a
    // trailing slash. The merge has to see through that spelling to fold the two games into one.
    row("local").scan = [this](const qp::ScanContext&) {
      clock_.advance(2s);
      return std::vector<qp::KnownGame>{game("local:alpha", "local", "c:/games/alpha/")};
    };
    // The table is handed over after its rows have been changed, so that the builds run the scans
    // set above.
    sources_.providers = table_;
  }

  // The reference points into table_, so it holds as long as the table is not resized. An unknown
  // id throws, which fails the test at once instead of changing some other row.
  qp::ProviderDescriptor& row(std::string_view id) {
    for (auto& r : table_) {
      if (r.id == id) return r;
    }
    throw std::logic_error("no such row");
  }
  [[nodiscard]] fs::path steamapps() const {
    return prefix_.drive_c() / "Program Files (x86)/Steam/steamapps";
  }

  // Returns the payloads recorded since the sink was last cleared, over all builds that were given
  // it, and checks the event name of each on the way.
  [[nodiscard]] std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& event : events_.events()) {
      EXPECT_EQ(event.name, "detection://provider-progress");
      out.push_back(event.payload);
    }
    return out;
  }

  quorlane::testing::TestPrefix prefix_;
  FakeClock clock_;
  qp::ProviderScanCache cache_;
  std::vector<qp::ProviderDescriptor> table_;
  qp::CatalogSources sources_;
  RecordingEventSink events_;
  // Counts the runs of the steam scan; a build that serves steam from the cache leaves it as it
  // was.
  int steam_scans_ = 0;
  bool steam_throws_ = false;
};

// The reason expected for a row whose scan function is empty, in the event, the log line and the
// report alike.
constexpr const char* kNotBuilt = "Scanner for this provider is not built yet; nothing was scanned.";

// Events are compared as whole strings, so the keys must stand in the order the build writes them,
// which is alphabetical.
std::string scanning(std::string_view id, std::string_view display_name) {
  return R"({"displayName":")" + std::string(display_name) + R"(","id":")" + std::string(id) +
         R"(","status":"scanning"})";
}

// The reason is put in quotes but not escaped, so this helper suits texts without quotes or
// backslashes. Without a reason the field is a bare null. Doubled braces in the format string are
// fmt's way of writing a single one.
std::string done(std::string_view id, std::string_view display_name, bool cached, std::uint64_t duration,
                 std::uint64_t found, bool present, std::optional<std::string> reason) {
  return fmt::format(
      R"({{"cached":{},"displayName":"{}","durationMs":{},"gamesFound":{},"id":"{}","launcherPresent":{},"reason":{},"status":"done"}})",
      cached, display_name, duration, found, id, present, reason ? "\"" + *reason + "\"" : "null");
}

TEST_F(CatalogBuild, AFullBuildReportsEveryProviderInOrderThenMergesAndTotals) {
  const CapturedLog log;
  // Taken before the build, because the scans move the same clock forward.
  const auto started = clock_.wall_now();
  const qp::CatalogBuild build = qp::build_catalog(sources_, &events_);

  const auto sent = payloads();
  // 17 providers with two events each, then one for the merge and one for the end: 17 * 2 + 2 =
  // 36. Row i has its "scanning" event at 2 * i and its "done" event at 2 * i + 1. The check is an
  // ASSERT since the indexes below rely on it.
  ASSERT_EQ(sent.size(), 36U);
  for (std::size_t i = 0; i < table_.size(); ++i) {
    EXPECT_EQ(sent[2 * i], scanning(table_[i].id, table_[i].display_name)) << i;
  }
  EXPECT_EQ(sent[1], done("steam", "Steam", false, 1, 2, true, std::nullopt));
  EXPECT_EQ(sent[3],
            done("epic", "Epic Games Launcher", false, 0, 0, true,
                 "Launcher paths exist but no games were parsed from them (empty library, unreadable "
                 "manifests, or unsupported install layout)."));
  EXPECT_EQ(sent[5],
            done("xbox", "Xbox / Microsoft Store", false, 0, 0, false,
                 "No Xbox / Microsoft Store packages returned by AppxManifest probe (launcher not installed, "
                 "no games installed, or PowerShell blocked)."));
  // Local is row 14 of the table, hence event 2 * 14 + 1 = 29. Its count is taken before the
  // merge, so the game that is folded into steam:10 still counts here.
  EXPECT_EQ(sent[29], done("local", "Local Executables", false, 2000, 1, true, std::nullopt));
  EXPECT_EQ(sent[31], done("legacy", "Registry Fallback (Bethesda/Amazon)", false, 0, 0, false, kNotBuilt));
  EXPECT_EQ(sent[33], done("wellknown", "Well-Known Process Aliases", false, 0, 32, true, std::nullopt));
  EXPECT_EQ(sent[34], R"({"displayName":"Merging duplicates","id":"__merge__","status":"scanning"})");
  EXPECT_EQ(
      sent[35],
      R"({"crossSourceMerges":1,"duplicatesMerged":1,"durationMs":2001,"id":"__all__","status":"complete","totalGames":35})");

  const qp::ScanReport& report = build.report;
  ASSERT_EQ(report.providers.size(), 17U);
  // Steam gives 2 games, gog 1, local 1 and wellknown 32, which makes 36; folding local:alpha into
  // steam:10 leaves 35.
  EXPECT_EQ(report.pre_dedup_total, 36U);
  EXPECT_EQ(report.final_library_count, 35U);
  EXPECT_EQ(build.games->size(), 35U);
  // Counted by kind of provider before the merge: 2 from steam and 1 from gog.
  EXPECT_EQ(report.games_from_launcher_manifests, 3U);
  EXPECT_EQ(report.games_from_filesystem_scan, 1U);
  EXPECT_EQ(report.games_from_running_processes, 32U);
  EXPECT_EQ(report.games_from_registry_fallback, 0U);
  EXPECT_EQ(report.cache_hits + report.cache_misses, 17U);
  EXPECT_EQ(report.drives_scanned, std::vector<std::string>{"C:"});
  EXPECT_EQ(report.scan_started_at_ms,
            static_cast<std::uint64_t>(quorlane::platform::millis_since_epoch(started)));
  // The two scans that move the clock take 1.5 ms and 2000 ms; the sum of 2001.5 ms is cut to
  // 2001.
  EXPECT_EQ(report.scan_duration_ms, 2001U);
  const qp::ProviderScanReport& epic = report.providers[1];
  // The path is reported as it was put together, mixed separators included, and is compared as
  // plain text.
  EXPECT_EQ(epic.searched_paths,
            std::vector<std::string>{R"(C:\ProgramData\Epic/EpicGamesLauncher/Data/Manifests)"});
  EXPECT_EQ(epic.paths_checked,
            (std::vector<qp::PathCheck>{{R"(C:\ProgramData\Epic/EpicGamesLauncher/Data/Manifests)", true}}));
  // The report has its own key order, starting with the id, unlike the alphabetical order of the
  // event payloads.
  EXPECT_EQ(
      quorlane::wire::to_json(report.providers[0]),
      R"({"id":"steam","displayName":"Steam","gamesFound":2,"durationMs":1,"failures":[],)"
      R"("duplicatesMerged":0,"launcherPresent":true,"cached":false,)"
      R"("searchedPaths":["C:\\Program Files (x86)\\Steam\\steamapps"],)"
      R"("pathsChecked":[{"path":"C:\\Program Files (x86)\\Steam\\steamapps","exists":true}],"reason":null,)"
      R"("method":"Steam library manifests (appmanifest_*.acf) + libraryfolders.vdf"})");

  // Points into the list held by build, so it is good for as long as build lives.
  const qp::KnownGame* alpha = nullptr;
  for (const auto& g : *build.games) {
    if (g.id == "steam:10") alpha = &g;
    if (g.id == "wellknown:cod") {
      EXPECT_EQ(quorlane::wire::format_f32(g.confidence), "0.55");
    }
  }
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->source, "steam");
  // Steam's default alone is 0.98; the entry that local also found ends up at 0.99.
  EXPECT_EQ(quorlane::wire::format_f32(alpha->confidence), "0.99");
  // The surviving entry names both finds, its own first, with each folder in the spelling its scan
  // gave.
  EXPECT_EQ(alpha->evidence, (std::vector<std::string>{R"(steam:C:\Games\Alpha)", "local:c:/games/alpha/"}));

  const auto lines = log.lines();
  // One line for each of the 17 providers in table order, then the total before the merge.
  ASSERT_EQ(lines.size(), 18U);
  EXPECT_EQ(lines[0],
            "[detection] provider=steam returned 2 game(s) in 1ms (cached=false, launcher_present=true, "
            "reason=None)");
  EXPECT_EQ(lines[15], std::string("[detection] provider=legacy returned 0 game(s) in 0ms (cached=false, "
                                   "launcher_present=false, reason=Some(\"") +
                           kNotBuilt + "\"))");
  EXPECT_EQ(lines[17], "[detection] providers built catalog: 36 entries (pre-dedup)");
}

TEST_F(CatalogBuild, TheQuickBuildPassesOverLocalAndFillsTheCacheForTheFullBuild) {
  const CapturedLog log;
  // The flag is shared by the whole process. It is set for the quick build alone and put back
  // right after, so that the full build below and other tests start from false.
  qp::local_scan_budget_hit = true;
  const qp::CatalogBuild quick = qp::build_catalog_fast(sources_, &events_);
  qp::local_scan_budget_hit = false;
  const auto sent = payloads();
  // Without local there are 16 providers: 16 * 2 + 2 = 34 events. Legacy moves up to row 14, so
  // its "scanning" event is number 28.
  ASSERT_EQ(sent.size(), 34U);
  for (const auto& payload : sent) EXPECT_EQ(payload.find(R"("id":"local")"), std::string::npos);
  EXPECT_EQ(sent[28], scanning("legacy", "Registry Fallback (Bethesda/Amazon)"));
  // Nothing is merged, because local:alpha was the one duplicate: 2 + 1 + 32 = 35 games. The 2
  // seconds of the local scan are gone from the duration as well.
  EXPECT_EQ(
      sent[33],
      R"({"crossSourceMerges":0,"duplicatesMerged":0,"durationMs":1,"id":"__all__","status":"complete","totalGames":35})");
  EXPECT_EQ(quick.report.providers.size(), 16U);
  EXPECT_EQ(quick.report.games_from_filesystem_scan, 0U);
  EXPECT_EQ(quick.report.cache_hits + quick.report.cache_misses, 16U);
  EXPECT_TRUE(quick.report.local_scan_budget_hit) << "copied from the process-wide flag";
  EXPECT_EQ(log.lines().size(), 17U);

  events_.clear();
  const qp::CatalogBuild full = qp::build_catalog(sources_, nullptr);
  EXPECT_TRUE(events_.events().empty()) << "no sink, no events";
  EXPECT_EQ(full.report.providers.size(), 17U);
  EXPECT_TRUE(full.report.providers[0].cached) << "steam from the quick build's scan";
  EXPECT_TRUE(full.report.providers[1].cached) << "an empty library is stored as well";
  // Steam and epic are the two rows served from the cache; the other 15 are visited again.
  EXPECT_EQ(full.report.cache_hits, 2U);
  EXPECT_EQ(full.report.providers[0].games_found, 2U);
  EXPECT_EQ(steam_scans_, 1);
  EXPECT_FALSE(full.report.local_scan_budget_hit);
}

TEST_F(CatalogBuild, ServedFromTheCacheUntilAFingerprintedFolderChanges) {
  const CapturedLog log;
  const qp::CatalogBuild first = qp::build_catalog(sources_, nullptr);
  const qp::CatalogBuild second = qp::build_catalog(sources_, &events_);
  EXPECT_EQ(steam_scans_, 1);
  EXPECT_TRUE(second.report.providers[0].cached);
  // The builds read the stored lists without changing them: confidences
  // settled and evidence added once, build after build.
  ASSERT_FALSE(first.games->empty());
  EXPECT_EQ(*second.games, *first.games);
  EXPECT_EQ(*qp::build_catalog(sources_, nullptr).games, *first.games);
  EXPECT_EQ(second.report.providers[0].games_found, 2U);
  // The first build had no sink, so index 1 belongs to the second build. The duration is 0 because
  // the scan that would move the clock did not run.
  EXPECT_EQ(payloads()[1], done("steam", "Steam", true, 0, 2, true, std::nullopt));
  EXPECT_EQ(log.lines().at(18),
            "[detection] provider=steam returned 2 game(s) in 0ms (cached=true, launcher_present=true, "
            "reason=None)");

  // The steam scan of this fixture does not read the file; what counts is that the folder has
  // changed. The temporary stream is closed at the end of the statement, before the next build
  // looks.
  std::ofstream(steamapps() / "appmanifest_30.acf") << "\"AppState\" {}";
  const qp::CatalogBuild third = qp::build_catalog(sources_, nullptr);
  EXPECT_EQ(steam_scans_, 2);
  EXPECT_FALSE(third.report.providers[0].cached);
  EXPECT_TRUE(qp::build_catalog(sources_, nullptr).report.providers[0].cached);
}

// A build whose lists are all as before takes the last merge only while
// the folders behind the keys are as they were: a link made between two
// builds folds two games into one, though every list is the cache's.
TEST_F(CatalogBuild, AFolderLinkMadeBetweenBuildsIsSeenWhileTheListsComeFromTheCache) {
  const qp::CatalogBuild first = qp::build_catalog(sources_, nullptr);
  const auto has = [](const qp::CatalogBuild& build, std::string_view id) {
    return std::any_of(build.games->begin(), build.games->end(),
                       [id](const qp::KnownGame& g) { return g.id == id; });
  };
  ASSERT_TRUE(has(first, "steam:20"));
  // With nothing changed on disk a repeated build gives an equal list, so the difference found
  // below comes from the link.
  EXPECT_EQ(*qp::build_catalog(sources_, nullptr).games, *first.games);

  fs::create_directories(prefix_.drive_c() / "Games/Alpha");
  // Games/Beta now leads to Games/Alpha, so the install folders of steam:10 and steam:20 are one
  // and the same, though the stored list still names two.
  fs::create_directory_symlink(prefix_.drive_c() / "Games/Alpha", prefix_.drive_c() / "Games/Beta");
  const qp::CatalogBuild linked = qp::build_catalog(sources_, nullptr);
  EXPECT_TRUE(linked.report.providers[0].cached);
  EXPECT_FALSE(has(linked, "steam:20"));
  EXPECT_EQ(linked.games->size(), first.games->size() - 1);
  EXPECT_EQ(linked.report.duplicates_merged, first.report.duplicates_merged + 1);
  EXPECT_EQ(*qp::build_catalog(sources_, nullptr).games, *linked.games);

  // This removes the link itself and not the folder it points to. The two games must come apart
  // again, so a fold may not outlive the link that caused it.
  fs::remove(prefix_.drive_c() / "Games/Beta");
  EXPECT_EQ(qp::build_catalog(sources_, nullptr).games->size(), first.games->size());
}

// Each build reads the hives as they are when it begins: a key that Wine
// wrote after one build is in the next one (the Rockstar row, which has no
// fingerprint, reads the uninstall entries at every build).
TEST_F(CatalogBuild, AHiveWrittenBetweenBuildsIsReadByTheNextBuild) {
  const auto has_racer = [](const qp::CatalogBuild& build) {
    return std::any_of(build.games->begin(), build.games->end(),
                       [](const qp::KnownGame& g) { return g.id == "rockstar:late-racer"; });
  };
  EXPECT_FALSE(has_racer(qp::build_catalog(sources_, nullptr)));
  fs::create_directories(prefix_.drive_c() / "Games/Late Racer");
  std::ofstream(prefix_.drive_c() / "Games/Late Racer/late.exe") << "MZ";
  // Opened for appending, so the keys already in the hive stay. Backslashes are doubled twice,
  // once for C++ and once for the hive format: four here are one in the key or path.
  std::ofstream(prefix_.root() / "system.reg", std::ios::app)
      << "\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Late Racer] 1797357200\n"
         "\"DisplayName\"=\"Late Racer\"\n\"Publisher\"=\"Rockstar Games\"\n"
         "\"InstallLocation\"=\"C:\\\\Games\\\\Late Racer\"\n";
  EXPECT_TRUE(has_racer(qp::build_catalog(sources_, nullptr)));
}

// A provider with launcher folders is served from the cache only while
// what its scan reads of the registry is unchanged too: a key Wine wrote
// below what it reads (a game installed or uninstalled) is seen by the
// next build, and a hive written again for another key or another value
// of a key it reads leaves it in the cache.
TEST_F(CatalogBuild, ARegistryChangeOfWhatAScanReadsIsSeenByTheNextBuild) {
  // Gives the gog row a launcher folder that exists, so that its list can come from the cache, as
  // the second build below shows.
  fs::create_directories(prefix_.drive_c() / "ProgramData/GOG.com/Galaxy");
  const fs::path system_reg = prefix_.root() / "system.reg";
  const fs::path user_reg = prefix_.root() / "user.reg";
  const auto read = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The hives are kept byte for byte, so that a later write can put the first state back exactly.
  const std::string machine = read(system_reg);
  const std::string user = read(user_reg);
  // Replaces the whole file, and closes it before returning, so the next build reads the complete
  // text.
  const auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  // Reduces a build to what matters for gog: whether its list came from the cache, and its ids.
  // The ids are sorted so that the order of the merged list plays no part.
  const auto gog = [](const qp::CatalogBuild& build) {
    const auto& reports = build.report.providers;
    const auto row =
        std::find_if(reports.begin(), reports.end(), [](const auto& r) { return r.id == "gog"; });
    std::vector<std::string> ids;
    for (const qp::KnownGame& g : *build.games) {
      if (g.source == "gog") ids.push_back(g.id);
    }
    std::sort(ids.begin(), ids.end());
    return std::pair{row->cached, ids};
  };
  using Seen = std::pair<bool, std::vector<std::string>>;
  const std::vector<std::string> one = {"gog:1207658924"};
  const std::vector<std::string> two = {"gog:1207658924", "gog:1400000000"};

  EXPECT_EQ(gog(qp::build_catalog(sources_, nullptr)), (Seen{false, one}));
  EXPECT_EQ(gog(qp::build_catalog(sources_, nullptr)), (Seen{true, one}));
  EXPECT_EQ(qp::registry_changes(sources_), std::vector<std::string>{});

  // Installed the way GOG's installer leaves it (the 32-bit view).
  const std::string installed = machine +
                                "\n[Software\\\\Wow6432Node\\\\GOG.com\\\\Games\\\\1400000000] 1797357200\n"
                                "\"gameName\"=\"Late Quest\"\n\"path\"=\"C:\\\\GOG Games\\\\Late Quest\"\n";
  write(system_reg, installed);
  // Asking for the changes does not take them in: gog is named here and the build after it still
  // scans. The list is empty again once that build has read the hive.
  EXPECT_EQ(qp::registry_changes(sources_), std::vector<std::string>{"gog"}) << "before a build reads it";
  EXPECT_EQ(gog(qp::build_catalog(sources_, nullptr)), (Seen{false, two}));
  EXPECT_EQ(qp::registry_changes(sources_), std::vector<std::string>{});

  // Another key, and another value of the Steam key whose SteamPath the
  // Steam row reads: the hives are read again, nothing is scanned again.
  const int steam_scans = steam_scans_;
  write(system_reg, installed + "\n[Software\\\\Wine\\\\Other] 1797357300\n\"v\"=\"1\"\n");
  std::string running = user;
  const std::string steam_key = "[Software\\\\Valve\\\\Steam] 1797321487\n";
  // The new value goes directly below the key's header. The search text includes the number after
  // the key, so it must match the header in the prefix's user.reg exactly.
  running.insert(running.find(steam_key) + steam_key.size(), "\"RunningAppID\"=dword:00000014\n");
  write(user_reg, running);
  EXPECT_EQ(qp::registry_changes(sources_), std::vector<std::string>{});
  const qp::CatalogBuild unrelated = qp::build_catalog(sources_, nullptr);
  EXPECT_EQ(gog(unrelated), (Seen{true, two}));
  EXPECT_TRUE(unrelated.report.providers[0].cached);
  EXPECT_EQ(steam_scans_, steam_scans);

  // Uninstalled: the key is gone.
  write(system_reg, machine);
  EXPECT_EQ(gog(qp::build_catalog(sources_, nullptr)), (Seen{false, one}));
}

TEST_F(CatalogBuild, AScanThatThrowsContributesNothingAndIsNotCached) {
  const CapturedLog log;
  steam_throws_ = true;
  const qp::CatalogBuild failed = qp::build_catalog(sources_, &events_);
  const qp::ProviderScanReport& steam = failed.report.providers[0];
  EXPECT_EQ(steam.games_found, 0U);
  EXPECT_FALSE(steam.cached);
  // Presence is judged by the folder, which exists, and not by whether the scan succeeded.
  EXPECT_TRUE(steam.launcher_present);
  EXPECT_EQ(steam.reason,
            std::optional<std::string>("Launcher paths exist but no games were parsed from them (empty "
                                       "library, unreadable manifests, or unsupported install layout)."));
  // The 36 games of a full build less the 2 from steam; the other providers are not affected.
  EXPECT_EQ(failed.report.pre_dedup_total, 34U);
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2U);
  // The failure has a line of its own, ahead of the usual line for the provider, which then
  // reports 0 games.
  EXPECT_EQ(lines[0], "[detection] provider=steam panicked; treating as empty");
  EXPECT_EQ(lines[1].rfind("[detection] provider=steam returned 0 game(s)", 0), 0U) << lines[1];

  steam_throws_ = false;
  const qp::CatalogBuild next = qp::build_catalog(sources_, nullptr);
  EXPECT_EQ(steam_scans_, 2) << "nothing was stored for the failed scan";
  EXPECT_FALSE(next.report.providers[0].cached);
  EXPECT_EQ(next.report.providers[0].games_found, 2U);
}

TEST_F(CatalogBuild, AnEventSinkThatFailsDoesNotStopTheBuild) {
  class Refusing final : public quorlane::platform::EventSink {
   public:
    void emit(std::string_view, std::string) override {
      // Counted before the throw, so calls is the number of events tried. Reaching 36 shows that
      // the build goes on sending after a failure.
      ++calls;
      throw std::runtime_error("no window");
    }
    int calls = 0;
  } refusing;
  const CapturedLog log;
  const qp::CatalogBuild build = qp::build_catalog(sources_, &refusing);
  EXPECT_EQ(refusing.calls, 36);
  EXPECT_EQ(build.report.final_library_count, 35U);
  EXPECT_EQ(log.lines().size(), 18U) << "dropped without a log line";
}

TEST(CatalogBuildReasons, EmptyVisitsAreExplainedAndDrivesCollected) {
  qw::FakeWindowsSide fake;
  fake.files->add_directory(R"(C:\A)");
  fake.files->add_directory(R"(D:\C)");
  FakeClock clock;
  qp::ProviderScanCache cache;
  // Makes a fingerprint function that returns a fixed list. The list is captured by value, so it
  // outlives the call that made it.
  const auto paths = [](std::vector<std::string> list) {
    return [list](const qw::WindowsSide&) { return list; };
  };
  const qp::ScanFunction nothing = [](const qp::ScanContext&) { return std::vector<qp::KnownGame>{}; };
  const qp::ScanFunction one = [](const qp::ScanContext&) {
    return std::vector<qp::KnownGame>{game("x:1", "x")};
  };
  // The program's row of `id` with another scan and other paths.
  const auto with = [](std::string_view id, qp::ScanFunction scan, qp::FingerprintPathsFunction fingerprint) {
    qp::ProviderDescriptor row = *qp::find_provider(id);
    row.scan = std::move(scan);
    row.fingerprint_paths = std::move(fingerprint);
    return row;
  };
  // Each row pairs with the entry of the same index in expected. The same provider comes up with
  // and without games and paths, to show which of these decides the reason and the presence.
  const std::vector<qp::ProviderDescriptor> rows = {
      with("xbox", nothing, qp::no_fingerprint_paths),
      with("xbox", one, qp::no_fingerprint_paths),
      with("xbox", nothing, paths({R"(C:\A)"})),
      with("riot", nothing, paths({R"(c:\B)", R"(\\?\E:\x)"})),
      with("local", nothing, qp::no_fingerprint_paths),
      with("legacy", nothing, qp::no_fingerprint_paths),
      with("rockstar", nothing, qp::no_fingerprint_paths),
      with("minecraft", nothing, qp::no_fingerprint_paths),
      with("wellknown", nothing, qp::no_fingerprint_paths),
      with("gog", nothing, qp::no_fingerprint_paths),
      with("gog", one, qp::no_fingerprint_paths),
      with("ea", {}, paths({R"(D:\C)", "D:"})),
      // A row that states none of its facts reads as a provider the table
      // does not know.
      {"other", "O", nothing, qp::no_fingerprint_paths, "m"},
  };
  struct Expected {
    const char* reason;  // nullptr: none
    bool present;
  };
  // Presence differs by provider. For xbox a found game makes it present, while an existing path
  // alone does not; for gog without paths a found game is not enough. The ea row has no scan, yet
  // is present because D:\C exists.
  const Expected expected[] = {
      {"No Xbox / Microsoft Store packages returned by AppxManifest probe (launcher not installed, no games "
       "installed, "
       "or PowerShell blocked).",
       false},
      {nullptr, true},
      {"Launcher paths exist but no games were parsed from them (empty library, unreadable manifests, or "
       "unsupported "
       "install layout).",
       false},
      {"Launcher not installed \xE2\x80\x94 none of the 2 probed path(s) exist on disk.", false},
      {"Filesystem heuristic scan found no plausible game executables in common install roots.", false},
      {"No matching entries in Windows Uninstall registry.", false},
      {"Rockstar Games Launcher registry keys not present.", false},
      {"No Minecraft launcher profiles or registry entries found on this machine.", false},
      {"No running processes matched a known game alias.", false},
      {"Provider ran but returned no games and does not expose fingerprint paths.", false},
      {nullptr, false},
      {kNotBuilt, true},
      {"Provider ran but returned no games and does not expose fingerprint paths.", false},
  };
  const qp::CatalogSources sources{{fake.side(), &clock}, rows, &cache};
  const CapturedLog log;
  const auto build = qp::build_catalog(sources, nullptr);
  ASSERT_EQ(build.report.providers.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& report = build.report.providers[i];
    EXPECT_EQ(report.reason,
              expected[i].reason ? std::optional<std::string>(expected[i].reason) : std::nullopt)
        << i;
    EXPECT_EQ(report.launcher_present, expected[i].present) << i;
  }
  EXPECT_EQ(build.report.drives_scanned, (std::vector<std::string>{"C:", "D:", "c:"}));
  EXPECT_EQ(build.report.providers[3].paths_checked,
            (std::vector<qp::PathCheck>{{R"(c:\B)", false}, {R"(\\?\E:\x)", false}}));
  EXPECT_EQ(build.report.final_library_count, 1U) << "the two x:1 fold into one";
  EXPECT_EQ(build.report.duplicates_merged, 1U);
  // One game from an xbox row and one from a gog row. The count goes by the row that found the
  // game, as the games themselves carry the source "x".
  EXPECT_EQ(build.report.games_from_launcher_manifests, 2U);
  EXPECT_NE(log.lines()[3].find(R"(reason=Some("Launcher not installed )"), std::string::npos)
      << log.lines()[3];
}

}  // namespace
