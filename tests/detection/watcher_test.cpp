// The file-system watcher on a fake watch service and the fake clock: the
// watches it sets up, and how notifications become rescans.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "detection/providers/catalog_games.hpp"
#include "detection/watcher.hpp"
#include "detection_fixture.hpp"
#include "platform/winside/test_prefix.hpp"

namespace quorlane::detection {
namespace {

using platform::fake::CapturedLog;
using namespace std::chrono_literals;

// Drives the detection watcher over a temporary prefix with three counting providers, and checks
// which folders and registry hives are watched and which rescans follow a change. A test delivers
// notifications by hand to the fake watch service, moves the fake clock past the batch window,
// then reads the recorded events, log lines and scan counts. Nothing written to disk is noticed by
// itself, so each change needs its own delivery. The helpers wait for the watcher's threads to
// take a notification before the clock moves, which keeps the batches predictable.
class WatcherTest : public ::testing::Test {
 protected:
  // The folders must exist before the watcher starts, as watches are set on host folders.
  void SetUp() override {
    for (const char* folder : {"Steam/steamapps", "Epic/Manifests", "GOG"}) {
      std::filesystem::create_directories(prefix.drive_c() / folder);
    }
    rig.services->scan.windows = platform::winside::WindowsSide::from_prefix(prefix.root());
    // Built from the Windows side set on the line before, so the two assignments keep this order.
    rig.services->paths = SidePaths::for_side(rig.services->scan.windows);
    // Epic's path differs in case from the folder on disk, Epic/Manifests, so resolving it has to
    // ignore case as Windows does.
    rig.services->providers = {counted("steam", R"(C:\Steam\steamapps)"),
                               counted("epic", R"(c:\EPIC\manifests)"), counted("gog", R"(C:\GOG)")};
  }

  // Makes a provider row whose scan counts its runs and returns one fixed game, so three providers
  // always give a total of 3, whatever the disk holds. The id is kept as a view, here and as the
  // map's key, so pass a literal or other text that outlives the fixture.
  providers::ProviderDescriptor counted(std::string_view id, std::string path) {
    // A std::map keeps its elements in place as others are added, so the scan can hold this
    // reference while later rows add their counters. The counters are atomic because scans also
    // run on the watcher's threads.
    auto& count = scans[id];
    return testing::row_with(
        id,
        [&count, id](const providers::ScanContext&) {
          ++count;
          return std::vector<providers::KnownGame>{testing::game(std::string(id) + ":1", std::string(id))};
        },
        [path](const platform::winside::WindowsSide&) { return std::vector<std::string>{path}; });
  }

  // Starts the watcher and waits for the process loop's one tick.
  void start() {
    start_detection_watcher(rig.handle());
    ASSERT_TRUE(testing::DetectionRig::eventually([&] { return rig.sleeper->sleeps > 0; }));
  }
  // One notification at a time, each taken by the gatherer before the next
  // (it waits again afterwards), so that the test knows what the batch got.
  void change(std::string_view folder, int times = 1) {
    for (int i = 0; i < times; ++i)
      notify(folder, platform::FsEvent{platform::FsChange::modified, prefix.drive_c() / folder});
  }
  void notify(std::string_view folder, const platform::FsNotification& notification) {
    // Read before delivering: the gatherer may wait again before deliver returns, and a count
    // taken afterwards would then already include that wait.
    const int before = rig.sleeper->waits;
    // deliver returns how many watches the path reached. Exactly one is required, so a folder that
    // is not watched fails here and not later as a missing rescan.
    ASSERT_EQ(rig.fs_watch->deliver(prefix.drive_c() / folder / "appmanifest_1.acf", notification), 1);
    ASSERT_TRUE(testing::DetectionRig::eventually([&] { return rig.sleeper->waits > before; }));
  }
  // The same handshake as notify, for a path taken as it stands: a hive is watched itself, not
  // through a file name added to a folder.
  void notify_at(const std::filesystem::path& path, const platform::FsNotification& notification) {
    const int before = rig.sleeper->waits;
    ASSERT_EQ(rig.fs_watch->deliver(path, notification), 1);
    ASSERT_TRUE(testing::DetectionRig::eventually([&] { return rig.sleeper->waits > before; }));
  }
  [[nodiscard]] std::filesystem::path system_reg() const { return prefix.root() / "system.reg"; }
  [[nodiscard]] std::filesystem::path user_reg() const { return prefix.root() / "user.reg"; }
  // Wine writes a hive whole: a new file renamed over the old one.
  void rewrite_hive(const std::filesystem::path& hive, const std::string& added) const {
    // Replaces the file only; the fake watch service sees nothing of it, so the caller delivers
    // the moved_to event itself.
    std::ifstream in(hive, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const auto written = hive.parent_path() / "reg1234.tmp";
    // The stream is a temporary, flushed and closed at the end of this statement, so the rename
    // puts a complete file in place.
    std::ofstream(written, std::ios::binary) << text << added;
    std::filesystem::rename(written, hive);
  }
  // Waits for at least `expected` rescans but returns every payload so far, so comparing the whole
  // list or its size also catches a rescan too many.
  std::vector<std::string> rescans(std::size_t expected) {
    EXPECT_TRUE(testing::DetectionRig::eventually(
        [&] { return rig.events_named(kCatalogUpdatedEvent).size() >= expected; }));
    std::vector<std::string> payloads;
    for (const auto& e : rig.events_named(kCatalogUpdatedEvent)) payloads.push_back(e.payload);
    return payloads;
  }
  std::vector<std::string> lines_with(std::string_view part) {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  testing::TestPrefix prefix;
  testing::DetectionRig rig;
  std::map<std::string_view, std::atomic<int>> scans;
  CapturedLog log;
};

TEST_F(WatcherTest, OneWatchPerPathAndTheProcessLoopInEveryCase) {
  // Set before start(), since the watches are made while the watcher starts.
  rig.fs_watch->fail_watch(prefix.drive_c() / "GOG", "no more watches");
  start();
  // The common start "[detection] w" catches the started, watching and failed lines alike, in
  // logged order: the hives first, then the providers in table order.
  EXPECT_EQ(lines_with("[detection] w"),
            (std::vector<std::string>{"[detection] watcher started",
                                      "[detection] watching " + system_reg().string() + " for the registry",
                                      "[detection] watching " + user_reg().string() + " for the registry",
                                      R"([detection] watching C:\Steam\steamapps for provider steam)",
                                      R"([detection] watching c:\EPIC\manifests for provider epic)",
                                      R"([detection] watch(C:\GOG) failed: no more watches)"}));
  EXPECT_EQ(rig.fs_watch->watched_paths(),
            (std::set<std::filesystem::path>{prefix.drive_c() / "Steam/steamapps",
                                             prefix.drive_c() / "Epic/Manifests", system_reg(), user_reg()}))
      << "the host folders, spelled as stored, and the hives, which steam's and gog's scans read";
  EXPECT_EQ(rig.events_named(kSnapshotEvent).size(), 1u) << "the process loop runs";

  testing::DetectionRig bare;
  // Here no watcher can be created at all, where above a single watch failed.
  bare.fs_watch->fail_create("inotify limit");
  bare.services->providers = rig.services->providers;
  bare.services->scan.windows = rig.services->scan.windows;
  bare.services->paths = rig.services->paths;
  start_detection_watcher(bare.handle());
  ASSERT_TRUE(testing::DetectionRig::eventually([&] { return bare.sleeper->sleeps > 0; }));
  // Five, as many as the watches tried above: two hives and three provider folders.
  EXPECT_EQ(lines_with("fs watcher for").size(), 5u);
  EXPECT_EQ(bare.fs_watch->live_watchers(), 0);
  EXPECT_EQ(bare.events_named(kSnapshotEvent).size(), 1u) << "no watch, the loop all the same";
}

TEST_F(WatcherTest, ABurstOfChangesIsOneInvalidationAndOneRescan) {
  (void)rescan_and_store_catalog(*rig.services);  // fills the scan cache
  // The baseline for the counts below: one scan each from filling the cache.
  ASSERT_EQ(scans["steam"], 1);
  start();
  change("Steam/steamapps", 100);
  rig.clock->advance(2100ms);
  // The build that filled the cache sends no such event, so a list of exactly one shows that a
  // hundred changes made one rescan.
  EXPECT_EQ(rescans(1),
            std::vector<std::string>{
                R"({"partial":false,"providers":["steam"],"totalGames":3,"trigger":"fs-watch"})"});
  EXPECT_EQ(lines_with("fs change"),
            std::vector<std::string>{R"([detection] fs change → rescanning providers: {"steam"})"});
  EXPECT_EQ(scans["steam"], 2) << "steam was dropped from the cache and scanned again";
  EXPECT_EQ(scans["epic"], 1) << "epic came from the cache";
  EXPECT_TRUE(*rig.state().ready.lock());
}

TEST_F(WatcherTest, TheWindowIsTwoSecondsFromTheBatchsFirstChange) {
  start();
  change("Steam/steamapps");
  // The second change falls 1.9 s into the batch, and the next step brings it to 2.1 s, past the
  // window. Were the window restarted by each change, it would run to 3.9 s and no rescan would
  // come here.
  rig.clock->advance(1900ms);
  change("Epic/Manifests");
  rig.clock->advance(200ms);
  EXPECT_EQ(rescans(1).at(0),
            R"({"partial":false,"providers":["steam","epic"],"totalGames":3,"trigger":"fs-watch"})");

  change("Steam/steamapps");
  rig.clock->advance(2100ms);
  // Waiting for this rescan closes the batch; the next notification could otherwise join it.
  ASSERT_EQ(rescans(2).size(), 2u);
  // An error of the watch service counts as a change of what it names, and
  // of everything watched when it names nothing (lost events).
  notify("Epic/Manifests", platform::FsWatchError{"cannot read", prefix.drive_c() / "Epic/Manifests"});
  rig.clock->advance(2100ms);
  ASSERT_EQ(rescans(3).size(), 3u);
  notify("Epic/Manifests", platform::FsWatchError{"queue overflow", {}});
  rig.clock->advance(2100ms);
  const auto all = rescans(4);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1], R"({"partial":false,"providers":["steam"],"totalGames":3,"trigger":"fs-watch"})");
  EXPECT_EQ(all[2], R"({"partial":false,"providers":["epic"],"totalGames":3,"trigger":"fs-watch"})");
  // An error without a path names all three providers, in alphabetical order and not in the
  // table's.
  EXPECT_EQ(all[3],
            R"({"partial":false,"providers":["epic","gog","steam"],"totalGames":3,"trigger":"fs-watch"})");
}

// Past the limit of folders, a provider is not watched: every rescan scans
// it again instead of taking its games from the cache, and the limit is
// logged once.
TEST_F(WatcherTest, PastTheLimitAProviderIsScannedAtEveryRescan) {
  // The prefix root, which holds both hives, is one folder, Steam the second and Epic the third;
  // GOG would be the fourth.
  rig.services->watch_limit = 3;
  start();
  EXPECT_EQ(rig.fs_watch->watched_paths(),
            (std::set<std::filesystem::path>{system_reg(), user_reg(), prefix.drive_c() / "Steam/steamapps",
                                             prefix.drive_c() / "Epic/Manifests"}))
      << "the hives first: one folder for every provider that reads the registry";
  EXPECT_EQ(rig.services->watches->unwatched(), std::vector<std::string>{"gog"});
  // Four watched paths but three folders, because system.reg and user.reg share theirs.
  EXPECT_EQ(rig.services->watches->folders_watched(), 3u);
  for (int i = 1; i <= 2; ++i) (void)rescan_and_store_catalog(*rig.services);
  // Exactly two also shows that starting the watcher scans nothing itself.
  EXPECT_EQ(scans["gog"], 2) << "both rescans scanned it";
  EXPECT_EQ(scans["epic"], 1) << "watched: from the cache";
  EXPECT_EQ(lines_with("watch limit").size(), 1u) << "said once";
  EXPECT_EQ(lines_with("watch limit").at(0),
            R"([detection] watch limit of 3 folders reached; 1 more path(s) of {"gog"} are left to the )"
            "rescans, which scan those providers again every time");

  // Without any watcher, every provider with folders is scanned each time.
  testing::DetectionRig bare;
  bare.services->providers = rig.services->providers;
  bare.services->scan.windows = rig.services->scan.windows;
  // The watcher is never started here: the rescan alone has to work out which providers go
  // unwatched.
  bare.services->fs_watch = nullptr;
  (void)rescan_and_store_catalog(*bare.services);
  EXPECT_EQ(bare.services->watches->unwatched(), (std::vector<std::string>{"epic", "gog", "steam"}));
}

// Before every rescan the watches follow the providers' folders: a new
// one is watched (and logged), one that went is no longer.
TEST_F(WatcherTest, TheWatchesFollowTheFoldersAtEveryRescan) {
  std::filesystem::create_directories(prefix.drive_c() / "Library2/steamapps");
  // Shared with the provider's function, so the test can change the list after the watcher has
  // started.
  auto steam_paths =
      std::make_shared<std::vector<std::string>>(std::vector<std::string>{R"(C:\Steam\steamapps)"});
  rig.services->providers[0].fingerprint_paths = [steam_paths](const platform::winside::WindowsSide&) {
    return *steam_paths;
  };
  start();
  *steam_paths = {R"(C:\Library2\steamapps)"};
  (void)rescan_and_store_catalog(*rig.services);
  // Steam's old folder still exists on disk; its watch went because the provider no longer names
  // it.
  EXPECT_EQ(rig.fs_watch->watched_paths(),
            (std::set<std::filesystem::path>{prefix.drive_c() / "Library2/steamapps",
                                             prefix.drive_c() / "Epic/Manifests", prefix.drive_c() / "GOG",
                                             system_reg(), user_reg()}));
  EXPECT_EQ(lines_with(R"(watching C:\Library2\steamapps for provider steam)").size(), 1u);
  // Zero watches reached: a change in the old folder no longer concerns anyone.
  EXPECT_EQ(
      rig.fs_watch->deliver(prefix.drive_c() / "Steam/steamapps/appmanifest_1.acf", platform::FsEvent{}), 0);
  (void)rescan_and_store_catalog(*rig.services);
  // One line for the first folder at the start and one for Library2; the second rescan adds none.
  EXPECT_EQ(lines_with("for provider steam").size(), 2u) << "a watch that stays is not logged again";
}

// A provider's manifest targets below its folder are watched with it, by
// one watcher; a change there concerns that provider, one deeper none.
TEST_F(WatcherTest, ManifestTargetsBelowAFolderAreWatchedForTheirProvider) {
  std::filesystem::create_directories(prefix.drive_c() / "GOG/Game/.itch");
  // Row 2 is gog. A folder target covers what lies directly in it, an entry target one named file
  // that may not exist yet.
  rig.services->providers[2].manifest_targets = [](const platform::winside::WindowsSide&,
                                                   std::span<const std::string>) {
    return std::vector<providers::WatchTarget>{
        {R"(C:\GOG\Game\.itch)", providers::WatchTarget::Kind::folder},
        {R"(C:\GOG\Other\fuel.json)", providers::WatchTarget::Kind::entry}};
  };
  // The entry's folder has to exist for the watch, though fuel.json itself is never made.
  std::filesystem::create_directories(prefix.drive_c() / "GOG/Other");
  start();
  EXPECT_TRUE(rig.fs_watch->watched_paths().contains(prefix.drive_c() / "GOG/Game/.itch"));
  EXPECT_TRUE(rig.fs_watch->watched_paths().contains(prefix.drive_c() / "GOG/Other/fuel.json"))
      << "an entry that is not there yet, in its folder";
  EXPECT_EQ(rig.fs_watch->live_watchers(), 1) << "one watcher for every watch";
  // Asks the watches directly, with no delivery or batch in between.
  EXPECT_EQ(rig.services->watches->providers_of(platform::FsEvent{
                platform::FsChange::created, prefix.drive_c() / "GOG/Game/.itch/receipt.json.gz"}),
            std::vector<std::string>{"gog"});
  // GOG/Game is not watched itself, only GOG above it and .itch beside the saves, so this path
  // belongs to no provider.
  EXPECT_EQ(rig.services->watches->providers_of(
                platform::FsEvent{platform::FsChange::created, prefix.drive_c() / "GOG/Game/saves/slot1"}),
            std::vector<std::string>{});
  EXPECT_EQ(lines_with("GOG\\Game").size(), 0u) << "only fingerprint paths are logged one by one";
}

// Wine rewrites a hive whenever any key changed: a rewrite starts a rescan
// of the providers whose registry reads changed since the last build read
// them, within the batch window, and none when no provider's did.
TEST_F(WatcherTest, AHiveRewrittenRescansTheProvidersWhoseKeysChanged) {
  (void)rescan_and_store_catalog(*rig.services);  // fills the scan cache
  // Started after the first build, whose registry reads are what a rewritten hive is compared
  // with.
  start();
  const platform::FsEvent written{platform::FsChange::moved_to, user_reg()};
  rewrite_hive(user_reg(), "\n[Software\\\\Wine\\\\Explorer] 1797357200\n\"v\"=\"1\"\n");
  notify_at(user_reg(), written);
  rig.clock->advance(2100ms);
  // A change of a folder after it: its batch is the next one.
  change("Epic/Manifests");
  rig.clock->advance(2100ms);
  // A rescan that must not happen cannot be waited for, so the later Epic batch marks the end: had
  // the hive's rewrite caused one, its event would be in the list too.
  EXPECT_EQ(rescans(1),
            std::vector<std::string>{
                R"({"partial":false,"providers":["epic"],"totalGames":3,"trigger":"fs-watch"})"})
      << "the hive's rewrite changed nothing any provider reads";

  // A GOG game installed (its key in the 32-bit view), and a file change of
  // Steam in the same window.
  rewrite_hive(system_reg(),
               "\n[Software\\\\Wow6432Node\\\\GOG.com\\\\Games\\\\1400000000] 1797357200\n"
               "\"gameName\"=\"Late Quest\"\n\"path\"=\"C:\\\\GOG Games\\\\Late Quest\"\n");
  notify_at(system_reg(), platform::FsEvent{platform::FsChange::moved_to, system_reg()});
  change("Steam/steamapps");
  rig.clock->advance(2100ms);
  // The total stays 3 although a GOG key was added, since the counting scans return fixed games.
  EXPECT_EQ(rescans(2).at(1),
            R"({"partial":false,"providers":["steam","gog"],"totalGames":3,"trigger":"fs-watch"})");
  // Once to fill the cache and once now; the rewrite of user.reg caused no scan.
  EXPECT_EQ(scans["gog"], 2);
  EXPECT_EQ(lines_with("fs change").back(),
            R"([detection] fs change → rescanning providers: {"steam", "gog"})");
}

// A channel closes when its last Sender is destroyed, and receive then hands out what is still
// queued before it returns nothing.
TEST(ChangeChannel, ClosesWithItsLastSenderAndRefusesWithoutAReceiver) {
  platform::fake::FakeClock clock;
  testing::StepSleeper sleeper(clock);
  auto channel = std::make_shared<ChangeChannel>();
  {
    ChangeChannel::Sender sender(channel);
    ASSERT_TRUE(sender.send({"steam", platform::FsEvent{}}));
  }
  EXPECT_EQ(channel->receive()->provider_id, "steam") << "what was sent before the close still comes";
  EXPECT_FALSE(channel->receive().has_value());
  // The clock has not moved, so the deadline is still 2 s away: the outcome is closed and not a
  // timeout.
  EXPECT_EQ(channel->receive_until(clock.monotonic_now() + 2s, clock, sleeper).outcome,
            ChangeChannel::Outcome::closed);
  ChangeChannel::Sender late(channel);
  // With the receiver gone, send reports the refusal through its result.
  channel->drop_receiver();
  EXPECT_FALSE(late.send({"epic", platform::FsEvent{}}));
}

// The form the "rescanning providers" log line uses, with a comma and a space between ids.
TEST(BatchText, IdsQuotedInBraces) {
  EXPECT_EQ(batch_text({"steam"}), R"({"steam"})");
  EXPECT_EQ(batch_text({"steam", "epic"}), R"({"steam", "epic"})");
}

}  // namespace
}  // namespace quorlane::detection
