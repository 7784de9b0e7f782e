// The process tick on fake processes: starts and stops, games with several
// processes, process ids taken over, unknown executables, poisoned locks;
// and the process loop on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "detection/cache_files.hpp"
#include "detection/process_tick.hpp"
#include "detection/providers/catalog_games.hpp"
#include "detection/providers/scan_fixture.hpp"
#include "detection/scan/icon_color.hpp"
#include "detection/unknown_games.hpp"
#include "detection_fixture.hpp"
#include "support/poison.hpp"

namespace quorlane::detection {
namespace {

using platform::fake::CapturedLog;
using providers::KnownGame;
using testing::process;

// The catalogue entry the tests start from. It lists two process names, so one game can have
// several processes. Its confidence is 0.98, while the running game made from it is expected at
// 1.0, so the two values cannot be mixed up unnoticed.
KnownGame racer() {
  KnownGame g = testing::game("steam:42", "steam", "Racer");
  g.process_names = {"Racer.exe", "RacerLauncher.exe"};
  g.icon_url = "https://img/racer.png";
  g.icon_color = "#f97316";
  g.confidence = 0.98F;
  return g;
}

// Runs the tick on fake processes with a rig, a process table and a captured log made fresh for
// each test. Events and log lines pile up over a test's ticks, so an expected count covers the
// whole test so far, not the last tick alone.
class TickTest : public ::testing::Test {
 protected:
  // The catalogue is written straight into the state under its lock, so no scan has to run first.
  // Tests that need other games replace the whole list.
  void SetUp() override { *rig.state().catalog.lock() = {racer()}; }
  // One tick, run to its end on the calling thread. The same table serves all of a test's ticks,
  // as it would in a long-running loop.
  void tick() { detection_process_tick(*rig.services, *table); }
  // Matches a plain substring and returns whole lines, so a caller can check the full text or just
  // the count. A short part such as "pid=8" also matches pid=80 to pid=84.
  std::vector<std::string> lines_with(std::string_view part) {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : rig.events_named(event)) out.push_back(e.payload);
    return out;
  }

  testing::DetectionRig rig;
  // Built from the rig, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::unique_ptr<platform::ProcessTable> table = rig.processes->make_table();
  CapturedLog log;
};

TEST_F(TickTest, AGameStartsRunsOnAndStops) {
  // A process that is no game still counts in procs=1, and the tick sends a snapshot although
  // nothing runs.
  rig.processes->set({process(1, "bash", "/usr/bin/bash")});
  tick();
  EXPECT_TRUE(rig.events_named(kStartedEvent).empty());
  EXPECT_EQ(payloads(kSnapshotEvent),
            std::vector<std::string>{
                R"({"running":[],"primary":null,"installedCount":1,"unknownCachedCount":0,"lastScanMs":0})"});
  EXPECT_EQ(lines_with("tick:"),
            std::vector<std::string>{"[detection] tick: procs=1 catalog=1 running=0 primary=- scan_ms=0"});

  // The process spells its name racer.EXE and the catalogue Racer.exe: the match ignores case,
  // while the event and the log keep the process's own spelling.
  rig.processes->start(process(10, "racer.EXE", R"(C:\Games\Racer\Racer.exe)", 1'700'000'100));
  tick();
  RunningGame expected;
  expected.id = "steam:42";
  expected.name = "Racer";
  expected.exe_name = "racer.EXE";
  expected.exe_path = R"(C:\Games\Racer\Racer.exe)";
  expected.pid = 10;
  // Process starts are given in seconds and kept in milliseconds: 1'700'000'100 becomes
  // 1'700'000'100'000.
  expected.started_at = 1'700'000'100'000;
  expected.icon_url = "https://img/racer.png";
  expected.icon_color = "#f97316";
  expected.source = "steam";
  expected.known = true;
  // A catalogue match counts as certain, whatever confidence the catalogue entry carries (0.98
  // here).
  expected.confidence = 1.0F;
  EXPECT_EQ(payloads(kStartedEvent), std::vector<std::string>{running_game_json(expected)});
  EXPECT_EQ(lines_with("game detected"),
            std::vector<std::string>{"[detection] game detected pid=10 exe=racer.EXE → Racer (steam)"});
  const auto snapshot = *rig.state().last_snapshot.lock();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->primary->id, "steam:42");

  tick();  // still running: kept as it was, announced once only
  EXPECT_EQ(rig.events_named(kStartedEvent).size(), 1u);
  EXPECT_EQ(lines_with("duplicate detection ignored pid=10"),
            std::vector<std::string>{"[detection] duplicate detection ignored pid=10 exe=racer.EXE → Racer"});

  rig.processes->end(10);
  tick();
  // The stop event carries the same record as the start event, although the process is gone by
  // then and can no longer be asked for its name or path.
  EXPECT_EQ(payloads(kStoppedEvent), std::vector<std::string>{running_game_json(expected)});
  EXPECT_EQ(lines_with("stopped pid="),
            std::vector<std::string>{"[detection] stopped pid=10 exe=racer.EXE → Racer"});
  // Four ticks so far: bash alone, the start, the game still running, and the end.
  EXPECT_EQ(rig.events_named(kSnapshotEvent).size(), 4u) << "a snapshot after every tick";
  EXPECT_TRUE(rig.state().running_games.lock()->empty());
}

TEST_F(TickTest, WhatAnyProcessCallsItselfIsOneEscapedLine) {
  // Any program on the machine chooses its name, and a launcher's files the
  // game's: neither writes a line of its own into the log.
  const std::string exe = "Ga\nme\x1b[31mRED\xE2\x80\xAE.exe";
  // The name is over a megabyte long (1 << 20 letters after the prefix), to show that the log cuts
  // it as well as escaping it.
  KnownGame forged = testing::game("local:forged", "local", "Forged\x1b[2J" + std::string(1 << 20, 'n'));
  forged.process_names = {exe};
  *rig.state().catalog.lock() = {racer(), forged};
  // With no path to go by, the match rests on the raw name, control characters included. Escaping
  // belongs to the log lines and must not change what is compared.
  rig.processes->set({process(30, exe, std::nullopt, 1'700'000'000)});
  tick();
  tick();
  rig.processes->set({});
  tick();
  // The line break, the escape character and the right-to-left override U+202E (bytes E2 80 AE)
  // each come out as visible text.
  const std::string shown_exe = R"(Ga\nme\u{1b}[31mRED\u{202e}.exe)";
  // The cut counts the raw name, before escaping: "Forged", the escape character and "[2J" are 10
  // characters, and 502 letters more make 512. An ellipsis marks the cut.
  const std::string shown_name = R"(Forged\u{1b}[2J)" + std::string(502, 'n') + "\xE2\x80\xA6";
  EXPECT_EQ(lines_with("game detected"),
            std::vector<std::string>{"[detection] game detected pid=30 exe=" + shown_exe + " → " +
                                     shown_name + " (local)"});
  EXPECT_EQ(lines_with("duplicate detection ignored"),
            std::vector<std::string>{"[detection] duplicate detection ignored pid=30 exe=" + shown_exe +
                                     " → " + shown_name});
  EXPECT_EQ(lines_with("stopped"),
            std::vector<std::string>{"[detection] stopped pid=30 exe=" + shown_exe + " → " + shown_name});
  EXPECT_EQ(lines_with("primary=Forged").size(), 2u) << "the two ticks it ran in";
  for (const std::string& line : log.lines()) {
    EXPECT_TRUE(line.starts_with("[detection] ")) << line.substr(0, 80);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line.substr(0, 80);
    // The cut name is about 520 bytes once escaped, so a line that holds it stays well below this
    // bound; an uncut name would exceed it by far.
    EXPECT_LT(line.size(), 1200u);
  }
}

TEST_F(TickTest, AGameWithSeveralProcessesIsOneGame) {
  // The process listed first started later (050 against 040), so taking the start of the first
  // process found would give the wrong time.
  rig.processes->set({process(20, "RacerLauncher.exe", std::nullopt, 1'700'000'050),
                      process(21, "Racer.exe", std::nullopt, 1'700'000'040)});
  tick();
  EXPECT_EQ(rig.events_named(kStartedEvent).size(), 1u);
  // The line for a new process of a game that already runs ends in the source, "(steam)". The line
  // for a process that simply runs on does not, as the first test shows.
  EXPECT_EQ(lines_with("duplicate detection ignored pid=21 exe=Racer.exe → Racer (steam)").size(), 1u);
  {
    // The guard lives in a block of its own because the next tick needs this same map; holding it
    // across that call would block the test on itself.
    auto running = rig.state().running_games.lock();
    ASSERT_EQ(running->size(), 2u);
    EXPECT_EQ(running->at(20).started_at, 1'700'000'040'000) << "the earliest start of the game's processes";
    EXPECT_EQ(running->at(21).started_at, 1'700'000'040'000);
  }
  // A third process later on keeps the game's start.
  rig.processes->start(process(22, "Racer.exe", std::nullopt, 1'700'000'090));
  tick();
  // Process 22 started at 090 but takes over the game's 040, so the playing time shown does not
  // jump when a game spawns another process.
  EXPECT_EQ(rig.state().running_games.lock()->at(22).started_at, 1'700'000'040'000);
  EXPECT_EQ(rig.events_named(kStartedEvent).size(), 1u);

  rig.processes->end(20);
  tick();
  // Processes 21 and 22 still run, so the end of 20 is logged but sends no stop event.
  EXPECT_EQ(
      lines_with("duplicate stop ignored pid=20 exe=RacerLauncher.exe → Racer still running in another PID")
          .size(),
      1u);
  EXPECT_TRUE(rig.events_named(kStoppedEvent).empty());
  rig.processes->set({});
  tick();
  EXPECT_EQ(rig.events_named(kStoppedEvent).size(), 1u);
  // Process 20 gave the first of these lines. Of 21 and 22, which end in the same tick, one gives
  // the second line and the other the single stop event.
  EXPECT_EQ(lines_with("duplicate stop ignored pid=").size(), 2u) << "the second of the two leaves quietly";
}

TEST_F(TickTest, ARestartWithinOneIntervalIsNeitherStopNorStart) {
  rig.processes->set({process(30, "Racer.exe", std::nullopt, 1'700'000'000)});
  tick();
  // Process 30 is gone and 31 is there in the same tick. The tick has to compare games, not
  // process ids, or it would report a stop and a start for a game the user sees as running on.
  rig.processes->set({process(31, "Racer.exe", std::nullopt, 1'700'000'002)});
  tick();
  EXPECT_EQ(rig.events_named(kStartedEvent).size(), 1u);
  EXPECT_TRUE(rig.events_named(kStoppedEvent).empty());
  // The new process started at 002, yet the game keeps the start of the one it replaces.
  EXPECT_EQ(rig.state().running_games.lock()->at(31).started_at, 1'700'000'000'000);
}

TEST_F(TickTest, AProcessIdTakenOverByAnotherProcessEndsTheGame) {
  rig.processes->set({process(40, "Racer.exe", std::nullopt, 1'700'000'000)});
  // An id alone does not identify a process, since the system hands ids out again. The start time
  // tells the two apart: 000 before, 500 after.
  tick();
  // The game ended and the id went to a new process between two ticks.
  rig.processes->set({process(40, "Racer.exe", std::nullopt, 1'700'000'500)});
  tick();
  EXPECT_TRUE(rig.events_named(kStoppedEvent).empty()) << "the same game runs again under the id";
  // The entry is renewed, not kept: it now holds the new process's own start, against which the
  // next tick compares.
  EXPECT_EQ(rig.state().running_games.lock()->at(40).process_started_at, 1'700'000'500'000);
  // The id is still in use, so a check for the id alone would keep the game running for as long as
  // bash does.
  rig.processes->set({process(40, "bash", "/usr/bin/bash", 1'700'000'900)});
  tick();
  EXPECT_EQ(rig.events_named(kStoppedEvent).size(), 1u) << "another program under the id: the game stopped";
  EXPECT_TRUE(rig.state().running_games.lock()->empty());
}

// Process 50 fits both racer() and this entry by name, so the result depends on the order of the
// catalogue.
TEST_F(TickTest, NamesAndPathsMatchTheFirstCatalogueGame) {
  KnownGame second = testing::game("gog:1", "gog", "Racer Again");
  second.process_names = {"RACER.EXE"};
  KnownGame by_path = testing::game("local:tool", "local", "Tool Game");
  // A name that none of the processes has, so process 51 can be found through the path alone.
  by_path.process_names = {"Other.exe"};
  by_path.executable_path = R"(C:\Games\Tool\Tool.exe)";
  *rig.state().catalog.lock() = {racer(), second, by_path};
  // Process 51 writes its path with forward slashes, a doubled slash and other letter case, and
  // still equals C:\Games\Tool\Tool.exe.
  rig.processes->set({process(50, "racer.exe"), process(51, "tool.EXE", "c:/games//TOOL/tool.exe"),
                      process(52, "Tool.exe", std::nullopt)});
  tick();
  auto running = *rig.state().running_games.lock();
  EXPECT_EQ(running.at(50).id, "steam:42") << "the first game in catalogue order";
  EXPECT_EQ(running.at(51).id, "local:tool") << "its path, compared as a Windows path";
  // The file name of a catalogue path is not treated as a process name: Tool.exe without a path
  // matches nothing.
  EXPECT_FALSE(running.contains(52)) << "no path, no name of the catalogue";
}

// A launcher's client and a game's helper never run as a game, also when
// a catalogue entry lists them (a launcher's own uninstall entry, a folder
// that held nothing else).
TEST_F(TickTest, ALaunchersProgramsAndAGamesHelpersAreNeverAGame) {
  // The catalogue lists the very names that must not run as games, so the exclusion has to win
  // over a catalogue match.
  KnownGame ubisoft = testing::game("ubisoft:ubisoft-connect", "ubisoft", "Ubisoft Connect");
  ubisoft.process_names = {"upc.exe", "UbisoftConnect.exe"};
  KnownGame apex = testing::game("ea:apex", "ea", "Apex Legends");
  // One entry with both a real executable and a helper: the helper is passed over without taking
  // the game with it.
  apex.process_names = {"r5apex.exe", "EasyAntiCheat_launcher.exe"};
  KnownGame agent = testing::game("battlenet:agent", "battlenet", "Blizzard Agent");
  agent.process_names = {"Agent.exe"};
  *rig.state().catalog.lock() = {ubisoft, apex, agent};
  rig.processes->set({
      process(70, "upc.exe", R"(C:\Program Files (x86)\Ubisoft\Ubisoft Game Launcher\upc.exe)"),
      process(71, "EasyAntiCheat_launcher.exe",
              R"(C:\Program Files\EA Games\Apex\EasyAntiCheat_launcher.exe)"),
      process(72, "Agent.exe", R"(C:\ProgramData\Battle.net\Agent\Agent.9004\Agent.exe)"),
      process(73, "r5apex.exe", R"(C:\Program Files\EA Games\Apex\r5apex.exe)"),
  });
  tick();
  const auto running = *rig.state().running_games.lock();
  EXPECT_EQ(running.size(), 1U);
  EXPECT_EQ(running.at(73).id, "ea:apex") << "the game's own executable";
  EXPECT_EQ(payloads(kStartedEvent).size(), 1U);
  // The programs passed over must not come back through the scoring of unknown executables either.
  EXPECT_TRUE(rig.state().unknown_games.lock()->empty());
}

TEST_F(TickTest, PoisonedStoresReadAsEmptyAndAreNotWritten) {
  rig.processes->set({process(60, "Racer.exe")});
  // A store is poisoned when a holder fails while it has the lock. The tick then carries on as if
  // the catalogue were empty (catalog=0) and does not fail itself.
  testing::poison(rig.state().catalog);
  tick();
  EXPECT_TRUE(rig.events_named(kStartedEvent).empty()) << "a poisoned catalogue holds no game";
  EXPECT_EQ(lines_with("tick:"),
            std::vector<std::string>{"[detection] tick: procs=1 catalog=0 running=0 primary=- scan_ms=0"});

  // A second rig, because the first one's catalogue is poisoned and would hide what the other two
  // stores do.
  testing::DetectionRig other;
  *other.state().catalog.lock() = {racer()};
  other.processes->set({process(61, "Racer.exe")});
  testing::poison(other.state().running_games);
  testing::poison(other.state().last_snapshot);
  const auto other_table = other.processes->make_table();
  // Two ticks over one unchanged process: the first cannot record the game as running, so the
  // second announces it again.
  detection_process_tick(*other.services, *other_table);
  detection_process_tick(*other.services, *other_table);
  EXPECT_EQ(other.events_named(kStartedEvent).size(), 2u)
      << "without a running map every tick sees a new game";
  EXPECT_EQ(other.events_named(kSnapshotEvent).size(), 2u)
      << "a snapshot is sent even when it cannot be kept";
}

TEST_F(TickTest, TicksNeverOverlapAndAFailedTickDoesNotEndDetection) {
  {
    // The lock is held here while the tick runs on another thread, since a thread must not try a
    // lock it already owns. The join comes before the release, so the tick must give up at once;
    // if it waited for the lock, the test would hang.
    auto held = rig.state().tick_lock.lock();
    std::thread([&] { tick(); }).join();
  }
  EXPECT_EQ(lines_with("scan already in progress"),
            std::vector<std::string>{"[detection] duplicate detection ignored — scan already in progress"});
  // A skipped tick sends nothing, not even a snapshot.
  EXPECT_TRUE(rig.events_named(kSnapshotEvent).empty());

  // A table that fails in the middle of a tick.
  struct FailingTable final : platform::ProcessTable {
    // Fails at the refresh; the other members merely satisfy the interface and hold no process.
    void refresh() override { throw std::runtime_error("proc went away"); }
    void refresh_process(std::uint32_t) override {}
    [[nodiscard]] std::span<const platform::ProcessInfo> processes() const override { return {}; }
    [[nodiscard]] const platform::ProcessInfo* find(std::uint32_t) const override { return nullptr; }
  } failing;
  // The exception must not leave this call, or one bad read of the process list would end the loop
  // that calls it. It ends as a log line with its message.
  detection_process_tick(*rig.services, failing);
  EXPECT_EQ(lines_with("failed"), std::vector<std::string>{"[detection] tick failed: proc went away"});
  // The failed tick must leave its lock as it found it, ready for the next one.
  EXPECT_FALSE(rig.state().tick_lock.is_poisoned());

  // A tick lock that a failing holder poisoned does not stop later ticks.
  testing::poison(rig.state().tick_lock);
  // This tick goes through the poisoned lock and clears the poison. Its snapshot is the first of
  // the test, as neither the skipped nor the failed tick sent one.
  tick();
  EXPECT_EQ(rig.events_named(kSnapshotEvent).size(), 1u);
  EXPECT_FALSE(rig.state().tick_lock.is_poisoned());
}

// Unknown executables on a real prefix with real PE files.
class UnknownTickTest : public TickTest {
 protected:
  void SetUp() override {
    // The base fills the catalogue with the racer game, which none of the executables below
    // matches.
    TickTest::SetUp();
    // The same PE file goes to three places, so any difference in the verdicts comes from names
    // and folders, not from the content.
    testing::put_exe(prefix, "drive_c/Games/Thing/Thing-Win64-Shipping.exe", "no_version64.exe");
    testing::put_exe(prefix, "drive_c/Games/Plain/Plain.exe", "no_version64.exe");
    testing::put_exe(prefix, "drive_c/Tools/Plain.exe", "no_version64.exe");
    testing::put_exe(prefix, "drive_c/Games/Deluxe/Deluxe.exe", "racer64_signed.exe");
    // The side must be set before the paths on the next line, which are derived from it.
    rig.services->scan.windows = platform::winside::WindowsSide::from_prefix(prefix.root());
    rig.services->paths = SidePaths::for_side(rig.services->scan.windows);
    std::filesystem::create_directories(rig.services->data_dir);
    *rig.state().unknown_cache_path.lock() = cache_path();
  }
  [[nodiscard]] std::filesystem::path cache_path() const {
    return rig.services->data_dir / std::string(kUnknownCacheFile);
  }
  // The path of a file on drive C as the host sees it, for processes that do not report a Windows
  // path.
  [[nodiscard]] std::string host(std::string_view relative) const {
    return (prefix.drive_c() / relative).string();
  }

  testing::TestPrefix prefix;
};

TEST_F(UnknownTickTest, AProbableGameIsScoredKeptAndCached) {
  const std::string path = R"(C:\Games\Thing\Thing-Win64-Shipping.exe)";
  const std::string id = unknown_game_id(path);
  // Started through a host path: it is known by its Windows path.
  rig.processes->set({process(70, "Thing-Win64-Shipping.exe", host("Games/Thing/Thing-Win64-Shipping.exe")),
                      process(71, "Thing-Win64-Shipping.exe", path)});
  // The half second tells the times apart: first_seen_at below carries the clock's 500 ms, while
  // started_at ends in 000.
  rig.clock->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500)));
  tick();
  EXPECT_EQ(lines_with("game detected"),
            std::vector<std::string>{
                "[detection] game detected pid=70 exe=Thing-Win64-Shipping.exe conf=0.70 → Thing"});
  EXPECT_EQ(lines_with("duplicate detection ignored pid=71"),
            std::vector<std::string>{
                "[detection] duplicate detection ignored pid=71 exe=Thing-Win64-Shipping.exe → Thing"})
      << "the second process finds the game the first one made";
  ASSERT_EQ(rig.events_named(kStartedEvent).size(), 1u);
  RunningGame expected;
  expected.id = id;
  expected.name = "Thing";
  expected.exe_name = "Thing-Win64-Shipping.exe";
  expected.exe_path = path;
  expected.pid = 70;
  expected.started_at = 1'700'000'000'000;
  expected.icon_color = providers::icon_color_for(id);
  expected.source = "unknown";
  expected.confidence = 0.55F + 0.15F;  // summed in single precision
  EXPECT_EQ(rig.events_named(kStartedEvent)[0].payload, running_game_json(expected));

  UnknownGame game;
  game.id = id;
  game.display_name = "Thing";
  game.exe_name = "Thing-Win64-Shipping.exe";
  game.exe_path = path;
  game.icon_color = providers::icon_color_for(id);
  // Written as the same sum on purpose: in single precision it rounds to the value just above
  // 0.7F, so a literal 0.7F would not compare equal.
  game.confidence = 0.55F + 0.15F;
  game.first_seen_at = 1'700'000'000'500;
  game.last_seen_at = 1'700'000'000'500;
  // Read back from the file, not from memory, to show that the tick itself wrote the cache when it
  // found the new game.
  const auto cached = load_unknown_cache(cache_path());
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(*cached, (UnknownGameMap{{id, game}}));
  EXPECT_EQ(rig.state().last_snapshot.lock()->value().unknown_cached_count, 1u);

  // Named meanwhile, a later process runs under the name; only the time
  // in memory moves, the file stays.
  rig.state().unknown_games.lock()->at(id).user_labelled_name = "My Thing";
  // Processes 70 and 71 are gone, so this one is recorded anew and picks up the user's label.
  rig.processes->set({process(72, "Thing-Win64-Shipping.exe", path)});
  rig.clock->advance(std::chrono::seconds(60));
  tick();
  EXPECT_EQ(rig.state().running_games.lock()->at(72).name, "My Thing");
  // The clock stood at 1'700'000'000'500 and moved by 60 s, which gives 1'700'000'060'500.
  EXPECT_EQ(rig.state().unknown_games.lock()->at(id).last_seen_at, 1'700'000'060'500);
  // The file still holds the first time: seeing a known game again does not rewrite it, which
  // spares a disk write on every sighting.
  EXPECT_EQ(load_unknown_cache(cache_path())->at(id).last_seen_at, 1'700'000'000'500);
}

TEST_F(UnknownTickTest, WhatIsNeverAnUnknownGame) {
  rig.processes->set({
      process(80, "Plain.exe", R"(C:\Tools\Plain.exe)"),                 // scores 0
      process(81, "Thing-Win64-Shipping.exe", std::nullopt),             // no path
      process(82, "steam.exe", R"(C:\Games\Steam\steam.exe)"),           // a launcher
      process(83, "wine64", "/usr/lib/wine/wine64"),                     // the loader itself
      process(84, "svchost.exe", R"(C:\windows\system32\svchost.exe)"),  // the system
  });
  tick();
  EXPECT_TRUE(rig.state().unknown_games.lock()->empty());
  EXPECT_TRUE(rig.state().running_games.lock()->empty());
  // Nothing was kept, so the cache file was not even created.
  EXPECT_FALSE(std::filesystem::exists(cache_path()));
  // The part "pid=8" covers all five processes, 80 to 84. It has to be checked before 85 and 86
  // start.
  EXPECT_TRUE(lines_with("pid=8").empty()) << "rejections are not logged";

  // Exactly at the threshold is a game; a signed executable with a product
  // name takes that name.
  rig.processes->set({process(85, "Plain.exe", R"(C:\Games\Plain\Plain.exe)"),
                      process(86, "Deluxe.exe", R"(C:\Games\Deluxe\Deluxe.exe)")});
  tick();
  auto unknown = *rig.state().unknown_games.lock();
  ASSERT_EQ(unknown.size(), 2u);
  // The lowest confidence that still counts. The same file under C:\Tools was turned down above,
  // so its place under C:\Games makes the difference.
  EXPECT_EQ(unknown.at(unknown_game_id(R"(C:\Games\Plain\Plain.exe)")).confidence, 0.55F);
  // Looked up with other letter case than the process used: ids of unknown games ignore the case
  // of the path.
  const UnknownGame& deluxe = unknown.at(unknown_game_id(R"(c:\games\DELUXE\deluxe.exe)"));
  // The name comes from the executable's own version data; the folder and the file name would have
  // given "Deluxe".
  EXPECT_EQ(deluxe.display_name, "Racer Deluxe");
  EXPECT_EQ(deluxe.is_signed, true);
  EXPECT_EQ(deluxe.company, "Quorlane Test Games");
}

TEST_F(UnknownTickTest, AProcessJudgedNoGameIsJudgedAgainWhenItOrTheCatalogueChanges) {
  rig.processes->set({process(90, "Plain.exe", R"(C:\Tools\Plain.exe)", 1'700'000'000)});
  tick();
  // The second tick sees the same process and the same catalogue, so an earlier verdict may be
  // reused here. The steps below change one of the two at a time.
  tick();
  EXPECT_TRUE(rig.state().running_games.lock()->empty());
  // The catalogue now names it: the next tick sees the game.
  KnownGame plain = testing::game("local:plain", "local", "Plain");
  plain.process_names = {"plain.exe"};
  rig.state().catalog.lock()->push_back(plain);
  // The process has not changed at all, so a remembered rejection must lapse when the catalogue
  // does.
  tick();
  EXPECT_EQ(rig.state().running_games.lock()->at(90).id, "local:plain");

  // Another program under a rejected process's id is judged as itself.
  rig.state().catalog.lock()->pop_back();
  // The added entry is gone again, so this process is judged by its path and not by the catalogue.
  rig.processes->set({process(91, "Plain.exe", R"(C:\Tools\Plain.exe)", 1'700'000'000)});
  tick();
  EXPECT_FALSE(rig.state().running_games.lock()->contains(91));
  // The path is the one thing that differs. A verdict remembered by id, start and name alone would
  // still reject the process.
  rig.processes->set({process(91, "Plain.exe", R"(C:\Games\Plain\Plain.exe)", 1'700'000'000)});
  tick();
  ASSERT_TRUE(rig.state().running_games.lock()->contains(91))
      << "the same id, start and name with another path";
  EXPECT_EQ(rig.state().running_games.lock()->at(91).source, "unknown");
}

// The loop: ticks with 3 s pauses on the fake clock, a rescan once more
// than 300 s have passed, run off the loop's thread: the ticks go on while
// it builds, and the next is due 300 s after it has ended.
TEST(ProcessLoop, TicksAtOnceThenAfterEachPauseAndRescansAfterFiveMinutesOnAThreadOfItsOwn) {
  testing::DetectionRig rig;
  // Atomic, as is the thread id below, because the rescan's thread writes them while the loop's
  // thread reads them.
  std::atomic<int> builds{0};
  std::promise<void> release;
  // A shared future can be waited on more than once: the first build blocks on it, and the second
  // finds it already set and passes straight through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::thread::id> builder;
  rig.services->providers = {testing::row_with(
      "wellknown",
      [&, released](const providers::ScanContext&) {
        // Counted before the wait, so the number says how many builds have begun, not how many
        // have ended.
        ++builds;
        builder = std::this_thread::get_id();
        released.wait();
        return std::vector<KnownGame>{};
      },
      [](const platform::winside::WindowsSide&) { return std::vector<std::string>{}; })};
  std::vector<int> ticks_before_sleep;
  std::vector<int> builds_before_sleep;
  std::vector<std::size_t> updates_before_sleep;
  int sleeps = 0;
  // Takes the place of the real pause and runs on the loop's thread. The values are sampled before
  // the clock moves, and the result says whether the loop goes on.
  rig.sleeper->on_sleep = [&](std::chrono::nanoseconds pause) {
    EXPECT_EQ(pause, std::chrono::seconds(3));
    // A tick sends one snapshot, so the snapshots count the ticks.
    ticks_before_sleep.push_back(static_cast<int>(rig.events_named(kSnapshotEvent).size()));
    if (sleeps == 2) {
      // The third tick, at 303 s, has just started the rescan on another thread. Waiting until it
      // has begun makes the count below certain.
      EXPECT_TRUE(testing::DetectionRig::eventually([&] { return builds.load() == 1; }));
    }
    builds_before_sleep.push_back(builds.load());
    updates_before_sleep.push_back(rig.events_named(kCatalogUpdatedEvent).size());
    ++sleeps;
    // The first pause lasts 297 s more: the next check finds exactly 300 s.
    if (sleeps == 1) rig.clock->advance(std::chrono::seconds(297));
    // The build ends during the fifth pause; 300 s after that, the next.
    if (sleeps == 5) {
      // Until here the build has been held open through the third, fourth and fifth ticks, which
      // proves that they do not wait for it.
      release.set_value();
      // The build must have ended before the clock moves on, since the next 300 s count from its
      // end.
      EXPECT_TRUE(testing::DetectionRig::eventually(
          [&] { return rig.events_named(kCatalogUpdatedEvent).size() == 1; }));
    }
    // The build ended as the fifth pause began. That pause adds 3 s, the sixth 294 + 3 and the
    // seventh 3: the seventh tick finds exactly 300 s and starts nothing, the eighth finds 303 s
    // and rescans.
    if (sleeps == 6) rig.clock->advance(std::chrono::seconds(294));
    // The eighth pause answers false, which ends the loop and lets the call below return.
    return sleeps < 8;
  };
  CapturedLog log;
  // Runs on the test's own thread, so the vectors need no lock, and the test's thread id stands
  // for the loop's in the check further down.
  process_watch_loop(rig.handle());
  EXPECT_EQ(ticks_before_sleep, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}))
      << "the first tick comes before any pause; the ticks go on while the rescan builds";
  // The eighth tick starts the second rescan, which may or may not have
  // begun by the eighth pause.
  builds_before_sleep.resize(7);
  updates_before_sleep.resize(7);
  EXPECT_EQ(builds_before_sleep, (std::vector<int>{0, 0, 1, 1, 1, 1, 1}))
      << "300 s exactly is not enough; 303 s is; one rescan at a time";
  // The fifth value is still 0 because it was taken before the release in that same pause; the
  // sixth is the first to see the update.
  EXPECT_EQ(updates_before_sleep, (std::vector<std::size_t>{0, 0, 0, 0, 0, 1, 1}));
  EXPECT_NE(builder.load(), std::this_thread::get_id()) << "not on the loop's thread";
  // The second build runs on its own thread and may begin after the loop has returned. It refers
  // to locals of this test, so the waits also keep those alive until it has run.
  ASSERT_TRUE(testing::DetectionRig::eventually([&] { return builds.load() == 2; }))
      << "the next one 300 s after the first ended";
  ASSERT_TRUE(
      testing::DetectionRig::eventually([&] { return rig.events_named(kCatalogUpdatedEvent).size() == 2; }));
  const auto updated = rig.events_named(kCatalogUpdatedEvent);
  // A build that finds no game still reports a full result, and the state counts as ready
  // afterwards.
  EXPECT_EQ(updated[0].payload, R"({"partial":false,"totalGames":0,"trigger":"periodic"})");
  EXPECT_TRUE(*rig.state().ready.lock());
}

}  // namespace
}  // namespace quorlane::detection
