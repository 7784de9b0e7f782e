// The service start, the fast and deep catalogue threads and the rescan,
// on fakes: what is published, cached, announced and logged, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>

#include "detection/cache_files.hpp"
#include "detection/catalog_builds.hpp"
#include "detection/commands.hpp"
#include "detection/providers/catalog_games.hpp"
#include "detection/service.hpp"
#include "detection_fixture.hpp"
#include "platform/whole_file.hpp"
#include "support/poison.hpp"

namespace quorlane::detection {
namespace {

using platform::fake::CapturedLog;
using providers::KnownGame;

// The one exe replaces the process names that testing::game gave.
KnownGame game(std::string id, std::string source, std::string exe) {
  KnownGame g = testing::game(std::move(id), std::move(source));
  g.process_names = {std::move(exe)};
  return g;
}

// The events but the build's progress and the loop's snapshots.
std::vector<std::string> story(const testing::DetectionRig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.events->events()) {
    if (e.name == providers::kProviderProgressEvent || e.name == kSnapshotEvent) continue;
    out.push_back(e.name + " " + e.payload);
  }
  return out;
}

// Looks for the trigger in the payload of the catalogue event that follows the deep build, so it
// turns true only once that event is out.
bool deep_scan_done(const testing::DetectionRig& rig) {
  for (const auto& e : rig.events->events()) {
    if (e.payload.find("deep-scan-complete") != std::string::npos) return true;
  }
  return false;
}

// Counts lines, not matches: a line that holds the part twice adds one. The part may stop early
// where the rest of a message varies, such as an error text.
std::size_t count_lines(const CapturedLog& log, std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.find(part) != std::string::npos;
  return n;
}

class ServiceTest : public ::testing::Test {
 protected:
  // The quick build takes the steam row alone and the deep build takes both. The totals 1 and 2
  // therefore tell which build an event, a log line or a cache file comes from.
  void SetUp() override {
    rig.services->providers = {testing::row("steam", {game("steam:1", "steam", "one.exe")}),
                               testing::row("local", {game("local:disk", "local", "disk.exe")})};
  }
  [[nodiscard]] std::filesystem::path catalog_path() const {
    return rig.services->data_dir / std::string(kCatalogCacheFile);
  }
  [[nodiscard]] std::filesystem::path unknown_path() const {
    return rig.services->data_dir / std::string(kUnknownCacheFile);
  }
  // The start returns while its threads still work, so the tests that compare final results wait
  // here. A failed ASSERT_TRUE leaves only this helper, and it needs the void return type.
  void start_and_finish() {
    detection_service_init(rig.handle());
    // Both the deep scan and the process loop (one tick) have finished.
    ASSERT_TRUE(
        testing::DetectionRig::eventually([&] { return deep_scan_done(rig) && rig.sleeper->sleeps > 0; }));
  }

  testing::DetectionRig rig;
  CapturedLog log;
};

TEST_F(ServiceTest, AColdStartPublishesTheQuickCatalogueThenTheFullOne) {
  start_and_finish();
  // The whole sequence is compared, so a missing, extra or swapped event fails. Ready is sent
  // once, with the quick build's count of 1, and before either catalogue update; the deep build
  // only raises totalGames to 2.
  EXPECT_EQ(
      story(rig),
      (std::vector<std::string>{
          R"(detection://phase "starting")",
          R"(detection://phase "detecting-launchers")",
          R"(detection://phase "scanning-libraries")",
          R"(detection://phase "building-catalog")",
          R"(detection://phase "catalog-ready")",
          "detection://ready 1",
          R"(detection://catalog-updated {"partial":false,"totalGames":1,"trigger":"fast-scan-complete"})",
          R"(detection://catalog-updated {"partial":false,"totalGames":2,"trigger":"deep-scan-complete"})",
      }));
  EXPECT_EQ(copy_catalog(rig.state()).size(), 2u);
  EXPECT_TRUE(detection_is_ready(rig.state()));
  const auto cached = load_catalog_cache(catalog_path());
  EXPECT_EQ(cached.size(), 2u) << "the deep build was saved last";
  EXPECT_EQ(*rig.state().catalog_cache_path.lock(), catalog_path());
  EXPECT_EQ(*rig.state().unknown_cache_path.lock(), unknown_path());
  EXPECT_EQ(count_lines(log, "[detection] service initialized"), 1u);
  EXPECT_EQ(
      count_lines(log, "[detection] fast-path catalog ready — 1 game(s) from launcher/registry providers"),
      1u);
  EXPECT_EQ(count_lines(log, "[detection] deep filesystem scan complete — 2 total game(s) (partial=false)"),
            1u);
  EXPECT_EQ(count_lines(log, "[detection] watcher started"), 1u);

  // A second start changes nothing and only says so.
  rig.events->clear();
  detection_service_init(rig.handle());
  EXPECT_TRUE(rig.events->events().empty());
  EXPECT_EQ(count_lines(log, "[detection] duplicate initialization ignored — watcher already running"), 1u);
}

TEST_F(ServiceTest, AWarmStartPublishesTheCacheBeforeAnyProviderIsScanned) {
  std::filesystem::create_directories(rig.services->data_dir);
  std::vector<KnownGame> cached;
  for (int i = 0; i < 12; ++i) cached.push_back(game("cached:" + std::to_string(i), "cached", "c.exe"));
  ASSERT_TRUE(save_catalog_cache(catalog_path(), cached, 5));
  // The quick build waits until the test has looked.
  std::promise<void> release;
  // A shared future, because the provider is scanned by the quick and the deep build and each scan
  // waits on it. A plain future could be copied into neither.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> scans{0};
  rig.services->providers = {testing::row_with(
      "steam",
      [&, released](const providers::ScanContext&) {
        ++scans;
        released.wait();
        return std::vector<KnownGame>{game("steam:1", "steam", "one.exe")};
      },
      [](const platform::winside::WindowsSide&) { return std::vector<std::string>{}; })};
  detection_service_init(rig.handle());
  // Read right after the start returns, without waiting: the cached list has to be published by
  // then. The scan is still held back, so the 12 games and the ready state can come only from the
  // file.
  const auto first = rig.events->events();
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0].payload, R"("starting")");
  EXPECT_EQ(first[1].payload, R"("catalog-ready")");
  EXPECT_EQ(first[2].name, kReadyEvent);
  EXPECT_EQ(first[2].payload, "12");
  EXPECT_TRUE(detection_is_ready(rig.state()));
  EXPECT_EQ(copy_catalog(rig.state()), cached);
  EXPECT_EQ(count_lines(log, "[detection] loaded 12 game(s) from persisted catalog cache"), 1u);
  EXPECT_EQ(count_lines(log, "[detection] warm-start: 12 game(s) from persisted catalog"), 1u);
  // Must come before the wait below, as the deep scan cannot finish while its provider is held.
  release.set_value();
  ASSERT_TRUE(
      testing::DetectionRig::eventually([&] { return deep_scan_done(rig) && rig.sleeper->sleeps > 0; }));
  EXPECT_EQ(rig.events_named(kReadyEvent).size(), 1u) << "the quick build sends no second ready";
  EXPECT_EQ(copy_catalog(rig.state()).size(), 1u) << "replaced, not merged";
}

TEST_F(ServiceTest, ADamagedUnknownGameCacheIsSetAsideNotEmptied) {
  std::filesystem::create_directories(rig.services->data_dir);
  { std::ofstream(unknown_path()) << R"({"unknown:1": {"id": "unknown:1", "displayName": "Named by hand")"; }
  // The damaged file is renamed with the wall clock in milliseconds, so a fixed clock gives a
  // known name that ends in 1700000123456.
  rig.clock->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'123'456)));
  start_and_finish();
  const auto aside = rig.services->data_dir / "detection-unknown-cache.json.damaged-1700000123456";
  ASSERT_TRUE(std::filesystem::exists(aside));
  EXPECT_EQ(*platform::read_whole_file(aside, UINT64_MAX),
            R"({"unknown:1": {"id": "unknown:1", "displayName": "Named by hand")");
  // The file was moved and not copied, and the service wrote no empty one in its place.
  EXPECT_FALSE(std::filesystem::exists(unknown_path()));
  EXPECT_TRUE(rig.state().unknown_games.lock()->empty());
  EXPECT_EQ(*rig.state().unknown_cache_path.lock(), unknown_path()) << "later games go to a fresh file";
  // The part stops after the parser's first words, so the position that follows is not fixed by
  // the test.
  EXPECT_EQ(count_lines(log, "[detection] unknown-game cache " + unknown_path().string() +
                                 " cannot be used (parse: EOF while parsing"),
            1u);
  EXPECT_EQ(count_lines(log, "; kept as " + aside.string()), 1u);
}

TEST_F(ServiceTest, AReadableUnknownGameCacheIsLoadedAndLeftAlone) {
  std::filesystem::create_directories(rig.services->data_dir);
  UnknownGame named;
  named.id = "unknown:00000000000000aa";
  named.display_name = "Mine";
  named.user_labelled_name = "Mine";
  ASSERT_TRUE(write_json_pretty(unknown_path(), {{named.id, named}}));
  // A dead writer's temporary file is cleared when the cache is opened.
  { std::ofstream(rig.services->data_dir / ".detection-unknown-cache.json.tmp-999999999-0") << "{"; }
  start_and_finish();
  EXPECT_EQ(*rig.state().unknown_games.lock(), (UnknownGameMap{{named.id, named}}));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(rig.services->data_dir))
    names.push_back(e.path().filename());
  // directory_iterator gives no fixed order. The comparison then shows that only the two caches
  // are left, so the temporary file is gone and nothing was set aside.
  std::ranges::sort(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{std::string(kCatalogCacheFile), std::string(kUnknownCacheFile)}));
}

TEST_F(ServiceTest, CachedProgramsOfTheCompatibilityStackAreDropped) {
  std::filesystem::create_directories(rig.services->data_dir);
  // The name goes into two fields, so it is copied into display_name first and moved into exe_name
  // after; the other order would leave display_name empty or unspecified.
  const auto entry = [](std::string id, std::string name, std::string path) {
    UnknownGame g;
    g.id = std::move(id);
    g.display_name = name;
    g.exe_name = std::move(name);
    g.exe_path = std::move(path);
    return g;
  };
  // All three programs lie below steamapps\common, so that folder cannot decide. The first two sit
  // in the folders of the Steam runtime and of Proton, the third in a game's own folder.
  const UnknownGame adverb = entry(
      "unknown:00000000000000a1", "pv-adverb",
      R"(Z:\home\p\.local\share\Steam\steamapps\common\SteamLinuxRuntime_sniper\pressure-vessel\bin\pv-adverb)");
  const UnknownGame server =
      entry("unknown:00000000000000a2", "wineserver",
            R"(Z:\home\p\.local\share\Steam\steamapps\common\Proton - Experimental\files\bin\wineserver)");
  const UnknownGame racer = entry("unknown:00000000000000a3", "racer",
                                  R"(Z:\home\p\.local\share\Steam\steamapps\common\Racer\racer)");
  ASSERT_TRUE(
      write_json_pretty(unknown_path(), {{adverb.id, adverb}, {server.id, server}, {racer.id, racer}}));
  start_and_finish();
  EXPECT_EQ(*rig.state().unknown_games.lock(), (UnknownGameMap{{racer.id, racer}})) << "a native game stays";
  EXPECT_EQ(count_lines(log, "[detection] 2 cached unknown game(s) are programs of the compatibility stack"),
            1u);
}

TEST_F(ServiceTest, WithoutADataDirectoryNothingIsReadOrWritten) {
  rig.services->data_dir.clear();
  start_and_finish();
  EXPECT_EQ(story(rig).front(), R"(detection://phase "starting")");
  EXPECT_EQ(rig.events_named(kReadyEvent).size(), 1u);
  // Both paths stay unset, which is how the later steps know that there is no file to read or
  // save.
  EXPECT_FALSE(*rig.state().catalog_cache_path.lock());
  EXPECT_FALSE(*rig.state().unknown_cache_path.lock());
  // No line at all may mention the catalogue cache, not even a failed save, since none is to be
  // tried.
  EXPECT_EQ(count_lines(log, "catalog cache"), 0u);
}

TEST_F(ServiceTest, FailedCacheSavesAreLoggedAndTheServiceGoesOn) {
  // A folder at this path makes the read fail with error 21 and also defeats both saves. Each
  // failure is logged once with its phase, while the two catalogue updates are still sent.
  std::filesystem::create_directories(catalog_path());  // a folder where the file should be
  start_and_finish();
  EXPECT_EQ(count_lines(log, "[detection] catalog cache read failed: Is a directory (os error 21)"), 1u);
  EXPECT_EQ(count_lines(log, "[detection] catalog cache save (phase 1) failed: "), 1u);
  EXPECT_EQ(count_lines(log, "[detection] catalog cache save (phase 2) failed: "), 1u);
  EXPECT_EQ(rig.events_named(kCatalogUpdatedEvent).size(), 2u);
  // The return value is the number of games in the new catalogue, whether or not the file could be
  // written.
  EXPECT_EQ(rescan_and_store_catalog(*rig.services), 2u);
  EXPECT_EQ(count_lines(log, "[detection] catalog cache save (manual rescan) failed: "), 1u);
}

TEST(Rescan, StoresTheBuildSetsReadyAndSavesEvenWhenSomeStoresArePoisoned) {
  testing::DetectionRig rig;
  rig.services->providers = {
      testing::row("steam", {game("steam:1", "steam", "one.exe"), game("steam:2", "steam", "two.exe")})};
  std::filesystem::create_directories(rig.services->data_dir);
  // The service is not started here, so the test sets the cache path itself; the rescan saves to
  // the path it finds in the state.
  const auto path = rig.services->data_dir / "cache.json";
  *rig.state().catalog_cache_path.lock() = path;
  EXPECT_EQ(rescan_and_store_catalog(*rig.services), 2u);
  EXPECT_EQ(copy_catalog(rig.state()).size(), 2u);
  EXPECT_TRUE(rig.state().last_scan_report.lock()->has_value());
  EXPECT_TRUE(detection_is_ready(rig.state()));
  EXPECT_EQ(load_catalog_cache(path).size(), 2u);

  // The catalogue store is poisoned and the provider now gives one game instead of two. A count of
  // 1, both returned and in the file, shows that the save uses the fresh build and not the stored
  // list.
  testing::poison(rig.state().catalog);
  rig.services->providers = {testing::row("steam", {game("steam:3", "steam", "three.exe")})};
  EXPECT_EQ(rescan_and_store_catalog(*rig.services), 1u);
  EXPECT_EQ(load_catalog_cache(path).size(), 1u) << "the file still receives the new list";
}

// One build at a time: rescans asked for while a build runs, from any
// trigger, share the one build that comes after it; each caller still
// sends its own events.
TEST(Rescan, RequestsDuringABuildShareExactlyOneMoreBuild) {
  testing::DetectionRig rig;
  // There is one provider row, so each build scans it once and the number of scans equals the
  // number of builds.
  std::atomic<int> builds{0};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rig.services->providers = {testing::row_with(
      "steam",
      [&, released](const providers::ScanContext&) {
        // Counts the scans that run at this moment and keeps the highest value. Two builds at once
        // would raise it to 2.
        const int now = ++inside;
        most_inside = std::max(most_inside.load(), now);
        if (++builds == 1) released.wait();
        --inside;
        return std::vector<KnownGame>{game("steam:1", "steam", "one.exe")};
      },
      [](const platform::winside::WindowsSide&) { return std::vector<std::string>{}; })};
  std::vector<std::future<std::uint64_t>> done;
  done.push_back(std::async(std::launch::async, [&] { return rescan_and_store_catalog(*rig.services); }));
  // The first build must be inside its scan before the others ask, or they could be served by a
  // build that had not begun.
  ASSERT_TRUE(testing::DetectionRig::eventually([&] { return builds.load() == 1; }));
  done.push_back(std::async(std::launch::async,
                            [&] { return static_cast<std::uint64_t>(detection_rescan_now(*rig.services)); }));
  const std::vector<std::string> steam{"steam"};
  done.push_back(
      std::async(std::launch::async, [&] { return rescan_and_store_catalog(*rig.services, steam); }));
  done.push_back(std::async(std::launch::async, [&] { return rescan_and_store_catalog(*rig.services); }));
  // Only the three later callers count as waiting, not the one whose build runs. Releasing before
  // all three are queued could lead to a third build.
  ASSERT_TRUE(testing::DetectionRig::eventually([&] { return rig.services->builds->waiting() == 3; }));
  EXPECT_EQ(builds.load(), 1) << "they wait for the build that runs";
  release.set_value();
  EXPECT_EQ(done[0].get(), 1u);
  EXPECT_EQ(done[1].get(), 1u) << "the command answers true";
  EXPECT_EQ(done[2].get(), 1u);
  EXPECT_EQ(done[3].get(), 1u);
  EXPECT_EQ(builds.load(), 2) << "exactly one more build";
  EXPECT_EQ(most_inside.load(), 1) << "never two at once";
  EXPECT_EQ(rig.services->builds->rescans_begun(), 2u);
  // Four callers, but one event: rescan_and_store_catalog sends no update itself,
  // detection_rescan_now does.
  EXPECT_EQ(rig.events_named(kCatalogUpdatedEvent).size(), 1u) << "the command's own event";
  EXPECT_EQ(rig.events_named(kReadyEvent).size(), 1u);

  // A build when none runs begins at once and is its own.
  EXPECT_EQ(rescan_and_store_catalog(*rig.services), 1u);
  EXPECT_EQ(builds.load(), 3);
}

TEST(CatalogBuilds, AStartUpBuildHoldsOffRescansAndAFailedRescanReleasesItsWaiters) {
  CatalogBuilds builds;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> alone_running{false};
  auto alone = std::async(std::launch::async, [&] {
    builds.run_alone([&] {
      alone_running = true;
      released.wait();
      alone_running = false;
    });
  });
  // The rescans are asked for only once the lone build is known to run, so they have to wait for
  // it.
  ASSERT_TRUE(testing::DetectionRig::eventually([&] { return alone_running.load(); }));
  // Two rescans asked for meanwhile: one build after it, with the ids of
  // both.
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls{0};
  std::vector<std::string> given;
  // Notes how often it runs, whether the lone build still runs, and the ids it gets. given needs
  // no lock, as the test reads it only after both futures have returned.
  const auto rescan = [&](const std::vector<std::string>& ids) {
    ++calls;
    overlapped = alone_running.load();
    given = ids;
    return std::uint64_t{7};
  };
  const std::vector<std::string> steam{"steam"};
  const std::vector<std::string> epic{"epic"};
  auto first = std::async(std::launch::async, [&] { return builds.rescan(steam, rescan); });
  auto second = std::async(std::launch::async, [&] { return builds.rescan(epic, rescan); });
  ASSERT_TRUE(testing::DetectionRig::eventually([&] { return builds.waiting() == 2; }));
  release.set_value();
  alone.get();
  EXPECT_EQ(first.get(), 7u);
  EXPECT_EQ(second.get(), 7u);
  EXPECT_EQ(calls.load(), 1);
  // The ids of both callers are merged, and their order is fixed although either thread may have
  // queued first.
  EXPECT_EQ(given, (std::vector<std::string>{"epic", "steam"}));
  EXPECT_FALSE(overlapped.load());

  // A rescan that throws: the exception reaches its caller, the waiters go
  // on with the last count, and the next rescan runs.
  std::promise<void> fail;
  std::shared_future<void> failing = fail.get_future().share();
  std::atomic<bool> thrower_inside{false};
  auto thrower = std::async(std::launch::async, [&] {
    // Holds the build open until the waiter below is queued, then throws, so the failure happens
    // while somebody depends on its end.
    return builds.rescan({}, [&](const std::vector<std::string>&) -> std::uint64_t {
      thrower_inside = true;
      failing.wait();
      throw std::runtime_error("provider table gone");
    });
  });
  ASSERT_TRUE(testing::DetectionRig::eventually([&] { return thrower_inside.load(); }));
  auto waiter = std::async(std::launch::async, [&] {
    return builds.rescan({}, [](const std::vector<std::string>&) { return std::uint64_t{9}; });
  });
  ASSERT_TRUE(testing::DetectionRig::eventually([&] { return builds.waiting() == 1; }));
  fail.set_value();
  // The future passes the exception on to the caller of the failed rescan and to nobody else.
  EXPECT_THROW(thrower.get(), std::runtime_error);
  // 9 is what the waiter's own function returns, so that function has run and the failure did not
  // leave it waiting.
  EXPECT_EQ(waiter.get(), 9u) << "its own build after the failed one";
  EXPECT_EQ(builds.rescan({}, [](const std::vector<std::string>&) { return std::uint64_t{3}; }), 3u);
}

}  // namespace
}  // namespace quorlane::detection
