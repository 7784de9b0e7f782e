// The five detection commands' bodies on fakes.
#include <gtest/gtest.h>

#include <atomic>

#include "detection/cache_files.hpp"
#include "detection/commands.hpp"
#include "detection/providers/catalog_games.hpp"
#include "detection/unknown_games.hpp"
#include "detection_fixture.hpp"
#include "platform/whole_file.hpp"
#include "support/poison.hpp"

namespace quorlane::detection {
namespace {

using testing::process;

TEST(ReadyAndSnapshot, AFreshStateAndPoisonedLocksReadAsNothing) {
  testing::DetectionRig rig;
  EXPECT_FALSE(detection_is_ready(rig.state()));
  EXPECT_FALSE(detection_snapshot(rig.state()));
  *rig.state().ready.lock() = true;
  DetectionSnapshot stored;
  stored.installed_count = 3;
  *rig.state().last_snapshot.lock() = stored;
  EXPECT_TRUE(detection_is_ready(rig.state()));
  EXPECT_EQ(detection_snapshot(rig.state()), stored);
  // Poisoned only after real values were stored, so the answers below come from the failed locks
  // and not from empty fields.
  testing::poison(rig.state().ready);
  testing::poison(rig.state().last_snapshot);
  EXPECT_FALSE(detection_is_ready(rig.state()));
  EXPECT_FALSE(detection_snapshot(rig.state()));
}

// Starts each test with one unknown game in the state and a cache path inside the rig's data
// folder. The cache file itself does not exist yet, so its presence later shows that a command
// wrote it.
class IdentifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before a command can write the cache into it.
    std::filesystem::create_directories(rig.services->data_dir);
    *rig.state().unknown_cache_path.lock() = path();
    game.id = "unknown:00000000000000aa";
    game.display_name = "Thing";
    game.exe_name = "Thing.exe";
    game.exe_path = R"(C:\Games\Thing\Thing.exe)";
    game.icon_color = "#a855f7";
    game.confidence = 0.7F;
    game.first_seen_at = 10;
    game.last_seen_at = 20;
    rig.state().unknown_games.lock()->emplace(game.id, game);
  }
  [[nodiscard]] std::filesystem::path path() const {
    return rig.services->data_dir / std::string(kUnknownCacheFile);
  }

  testing::DetectionRig rig;
  UnknownGame game;
};

TEST_F(IdentifyTest, NamesTheGameWritesTheCacheAndRunsATick) {
  EXPECT_TRUE(detection_identify_unknown(*rig.services, game.id, "  My Thing "));
  // The expected value is a copy with two fields changed, so an accidental change to another
  // field, such as the time last seen, would fail the comparison.
  UnknownGame named = game;
  named.display_name = "  My Thing ";
  named.user_labelled_name = "  My Thing ";
  EXPECT_EQ(rig.state().unknown_games.lock()->at(game.id), named) << "stored as given; nothing else changes";
  // Reads the file back through the loader, which shows that the new name reached the disk as well
  // as the memory.
  EXPECT_EQ(load_unknown_cache(path()), (UnknownGameMap{{game.id, named}}));
  // The snapshot event stands for the tick: one event means that one tick ran.
  EXPECT_EQ(rig.events_named(kSnapshotEvent).size(), 1u);

  EXPECT_TRUE(detection_identify_unknown(*rig.services, game.id, ""));
  EXPECT_EQ(load_unknown_cache(path())->at(game.id).user_labelled_name, "");
}

TEST_F(IdentifyTest, AnUnknownIdChangesNothing) {
  // Ids are matched exactly: the first is the stored id in upper case and is still not found.
  for (const std::string id : {"UNKNOWN:00000000000000AA", "steam:42", ""}) {
    EXPECT_FALSE(detection_identify_unknown(*rig.services, id, "X")) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(path())) << "no write";
  EXPECT_TRUE(rig.events->events().empty()) << "no tick";
  // With the lock poisoned, even the id that exists is answered with false.
  testing::poison(rig.state().unknown_games);
  EXPECT_FALSE(detection_identify_unknown(*rig.services, game.id, "X"));
}

TEST_F(IdentifyTest, AFileThatCannotBeWrittenStillNamesTheGame) {
  // A directory in the place of the cache file makes the write fail. The name is set in memory all
  // the same, and the command still answers true.
  std::filesystem::create_directories(path());
  EXPECT_TRUE(detection_identify_unknown(*rig.services, game.id, "Mine"));
  EXPECT_EQ(rig.state().unknown_games.lock()->at(game.id).user_labelled_name, "Mine");
}

TEST(RescanNow, LowersReadyBuildsTicksAndAnnouncesInOrder) {
  testing::DetectionRig rig;
  *rig.state().ready.lock() = true;
  // Starts as true so that the check for false further down also proves that the provider ran.
  // Being atomic, it can be set from whichever thread runs the provider.
  std::atomic<bool> ready_while_building{true};
  auto racer = testing::game("steam:42", "steam", "Racer");
  racer.process_names = {"Racer.exe"};
  // A single provider that looks at the ready flag in the middle of the build and then returns one
  // game. The game is captured by copy, the flag and the rig by reference, as both live until the
  // test ends.
  rig.services->providers = {testing::row_with(
      "steam",
      [&, racer](const providers::ScanContext&) {
        ready_while_building = detection_is_ready(rig.state());
        return std::vector<providers::KnownGame>{racer};
      },
      [](const platform::winside::WindowsSide&) { return std::vector<std::string>{}; })};
  // The running process has the game's executable name, so the tick after the build has a game to
  // report as started.
  rig.processes->set({process(9, "Racer.exe")});
  // A cache path where no file can be written: the answer is true all the same.
  std::filesystem::create_directories(rig.services->data_dir / "cache.json");
  *rig.state().catalog_cache_path.lock() = rig.services->data_dir / "cache.json";
  EXPECT_TRUE(detection_rescan_now(*rig.services));
  EXPECT_FALSE(ready_while_building) << "detection_is_ready answers false while the rescan builds";
  EXPECT_TRUE(detection_is_ready(rig.state()));
  // Flattens the events into one list of text. Progress events are left out, and the payload is
  // added just for the phase and ready events, where it is part of the expected story.
  std::vector<std::string> story;
  for (const auto& e : rig.events->events()) {
    if (e.name != providers::kProviderProgressEvent)
      story.push_back(e.name + (e.name == kPhaseEvent || e.name == kReadyEvent ? " " + e.payload : ""));
  }
  // The tick's started and snapshot events come between the two phases, so listeners receive a
  // fresh snapshot before they are told that the catalogue is ready.
  EXPECT_EQ(story,
            (std::vector<std::string>{R"(detection://phase "scanning-libraries")", "detection://started",
                                      "detection://snapshot", R"(detection://phase "catalog-ready")",
                                      "detection://ready 1", "detection://catalog-updated"}));
  EXPECT_EQ(rig.events_named(kCatalogUpdatedEvent).at(0).payload,
            R"({"partial":false,"totalGames":1,"trigger":"manual-rescan"})");
}

TEST(CandidateProcesses, TheFilter) {
  // The cases tell apart several kinds of rule, none of them sensitive to case. The name must end
  // in .exe. Steam.exe is refused as a whole name, since steamwebhelper.exe passes. svchost counts
  // as a prefix, since mysvchost.exe passes. The word windows is refused even in the middle of a
  // name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"game.exe", true},
      {"GAME.EXE", true},
      {".exe", true},
      {"steamwebhelper.exe", true},
      {"chrome_proxy.exe", true},
      {"mysvchost.exe", true},
      {"Steam.exe", false},
      {"STEAM.EXE", false},
      {"svchost.exe", false},
      {"SvcHostHelper.exe", false},
      {"RuntimeBroker.exe", false},
      {"WindowsTerminal.exe", false},
      {"mywindowsapp.exe", false},
      {"EpicGamesLauncher.exe", false},
      {"quorlane.exe", false},
      {"game", false},
      {"game.exe.bak", false},
      {"exe", false},
  };
  for (const auto& [name, candidate] : cases) EXPECT_EQ(is_candidate_process_exe(name), candidate) << name;
}

TEST(DebugDump, ReadsAFreshProcessTableAndEveryStore) {
  testing::DetectionRig rig;
  std::vector<platform::ProcessInfo> running;
  std::uint32_t pid = 100;
  // Counts down from g59 to g00, so the sorted order expected below cannot come from the order of
  // the process table.
  for (int i = 0; i < 60; ++i) running.push_back(process(pid++, fmt::format("g{:02}.exe", 59 - i)));
  // Adds five more, making 65 processes. The two spellings of game.exe sort far apart, and the
  // last two names are no candidates.
  for (const char* name : {"Game.exe", "game.exe", "game.exe", "svchost.exe", "bash"})
    running.push_back(process(pid++, name));
  rig.processes->set(running);

  std::vector<providers::KnownGame> catalog;
  // More than the 50 entries the sample holds, so the cut can be told apart from the full count.
  for (int i = 0; i < 120; ++i) catalog.push_back(testing::game(fmt::format("steam:{}", i), "steam"));
  // JSON has no form for this value, so the sample is expected to show null.
  catalog[0].confidence = std::numeric_limits<float>::quiet_NaN();
  *rig.state().catalog.lock() = catalog;

  DetectionDebugDump dump = detection_debug_dump(*rig.services);
  EXPECT_EQ(dump.process_count, 65u) << "every process counts";
  // The list stops at 50 names: Game.exe followed by g00 to g48. Lower-case game.exe sorts after
  // the names with digits and falls beyond the cut.
  ASSERT_EQ(dump.candidate_processes.size(), 50u);
  EXPECT_EQ(dump.candidate_processes[0], "Game.exe") << "byte order: capitals first";
  EXPECT_EQ(dump.candidate_processes[1], "g00.exe");
  EXPECT_EQ(dump.candidate_processes[49], "g48.exe");
  EXPECT_EQ(dump.catalog_size, 120u);
  // Taken from the catalogue, as no scan report has been stored yet.
  EXPECT_EQ(dump.final_library_count, 120u);
  ASSERT_EQ(dump.catalog_sample.size(), 50u);
  EXPECT_EQ(dump.catalog_sample[49].id, "steam:49");
  EXPECT_TRUE(dump.providers.empty());
  EXPECT_EQ(dump.scan_started_at_ms, 0);
  const std::string text = wire::to_json(dump);
  EXPECT_TRUE(text.starts_with(
      R"({"catalogSize":120,"unknownCached":0,"runningCount":0,"processCount":65,"lastSnapshot":null,"candidateProcesses":["Game.exe","g00.exe",)"))
      << text.substr(0, 200);
  EXPECT_NE(
      text.find(
          R"("catalogSample":[{"id":"steam:0","name":"Game","source":"steam","processNames":[],"confidence":null,"evidence":[]},)"),
      std::string::npos);
  // Without a report the statistics are written as zeros and empty lists, not left out.
  EXPECT_TRUE(text.ends_with(
      R"("providers":[],"drivesScanned":[],"cacheHits":0,"cacheMisses":0,"crossSourceMerges":0,"duplicatesMerged":0,"scanDurationMs":0,"gamesFromLauncherManifests":0,"gamesFromFilesystemScan":0,"gamesFromRunningProcesses":0,"gamesFromRegistryFallback":0,"preDedupTotal":0,"finalLibraryCount":120,"scanStartedAtMs":0})"));

  // With a build's report its statistics come along; the library count
  // stays the catalogue's.
  providers::ScanReport report;
  report.providers.push_back(
      {"steam", "Steam", 2, 5, {}, 0, true, false, {"C:\\Steam"}, {{"C:\\Steam", true}}, std::nullopt, "m"});
  report.drives_scanned = {"C:"};
  report.cache_hits = 1;
  report.pre_dedup_total = 7;
  // Deliberately different from the 120 games in the catalogue, to show which of the two numbers
  // the dump uses.
  report.final_library_count = 999;
  report.scan_started_at_ms = 1'700'000'000'000;
  *rig.state().last_scan_report.lock() = report;
  // Poisons one store alone: the dump must still come back with the others filled in.
  testing::poison(rig.state().running_games);
  dump = detection_debug_dump(*rig.services);
  EXPECT_EQ(dump.providers, report.providers);
  EXPECT_EQ(dump.drives_scanned, report.drives_scanned);
  EXPECT_EQ(dump.cache_hits, 1u);
  EXPECT_EQ(dump.pre_dedup_total, 7u);
  EXPECT_EQ(dump.final_library_count, 120u);
  EXPECT_EQ(dump.scan_started_at_ms, 1'700'000'000'000);
  EXPECT_EQ(dump.running_count, 0u) << "a poisoned map counts nothing";
  EXPECT_NE(
      wire::to_json(dump).find(
          R"("providers":[{"id":"steam","displayName":"Steam","gamesFound":2,"durationMs":5,"failures":[],"duplicatesMerged":0,"launcherPresent":true,"cached":false,"searchedPaths":["C:\\Steam"],"pathsChecked":[{"path":"C:\\Steam","exists":true}],"reason":null,"method":"m"}])"),
      std::string::npos);
}

}  // namespace
}  // namespace quorlane::detection
