// The watcher on real inotify and real files, in real time: what a running
// Proton game writes starts no rebuild, a manifest added to any Steam
// library starts exactly one, and the process loop keeps its 3 s pace
// while a long build runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "detection/commands.hpp"
#include "detection/process_tick.hpp"
#include "detection/service.hpp"
#include "detection/watcher.hpp"
#include "detection_fixture.hpp"
#include "platform/fake/fake_processes.hpp"
#include "steam_play_prefix.hpp"

namespace quorlane::detection {
namespace {

using namespace std::chrono_literals;
using platform::fake::CapturedLog;
using Steady = std::chrono::steady_clock;

// The log of the whole run, never swapped: the services' threads outlive
// each test (as in the program, nothing stops them) and may still log.
CapturedLog& run_log() {
  static auto* log = new CapturedLog;  // NOLINT(cppcoreguidelines-owning-memory)
  return *log;
}

// Processes that live as long as the tables made of them.
platform::ProcessTableFactory no_processes() {
  return [world = std::make_shared<platform::fake::FakeProcesses>()] { return world->make_table(); };
}

bool has_game(DetectionState& state, std::string_view id) {
  const auto catalog = copy_catalog(state);
  return std::ranges::any_of(catalog, [&](const providers::KnownGame& g) { return g.id == id; });
}

class QuietWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    detection_service_init(real.services);
    ASSERT_TRUE(testing::DetectionRig::eventually([&] { return real.updates("deep-scan-complete") == 1; }));
    ASSERT_EQ(real.services->watches->folders_watched(), 4u)
        << "the three Steam libraries, and the prefix's folder for its hives";
  }
  // Waits (at most `limit`) for the fs-watch rescans to number `n`.
  bool rescans_reach(std::size_t n, std::chrono::seconds limit = 20s) {
    return testing::DetectionRig::eventually([&] { return real.updates("fs-watch") >= n; }, limit);
  }

  CapturedLog& log = run_log();  // installed before the service starts, and kept
  testing::SteamPlayPrefix steam;
  testing::TempFolder data;
  testing::RealDetection real{steam, data.path(), no_processes()};
};

TEST_F(QuietWatch, AGameWritingInItsPrefixAndInstallFolderStartsNoRebuild) {
  {
    testing::GameWriter game(steam);
    std::this_thread::sleep_for(20s);
    EXPECT_GE(game.rounds(), 35);
  }
  std::this_thread::sleep_for(kWatchBatchWindow + 500ms);
  EXPECT_EQ(real.updates("fs-watch"), 0u);
  const auto updates = std::ranges::count_if(
      real.events->events(),
      [](const platform::fake::RecordedEvent& e) { return e.name == kCatalogUpdatedEvent; });
  EXPECT_EQ(updates, 2) << "the quick and the full build of the start, nothing since";
  // The 660 folders of the game's prefix take no watch: the three
  // libraries' steamapps folders and the program's prefix folder (for its
  // hives) are all there is.
  EXPECT_EQ(real.services->watches->folders_watched(), 4u);
  EXPECT_TRUE(real.services->watches->unwatched().empty());
}

TEST_F(QuietWatch, AManifestInAnyLibraryIsOneRebuildWithinTheWindowAndTheGameIsListed) {
  struct Case {
    std::filesystem::path steamapps;
    std::string id;
    std::string name;
  };
  const std::vector<Case> cases{{steam.default_steamapps(), "70", "Half-Life"},
                                {steam.second_steamapps(), "220", "Half-Life 2"},
                                {steam.linux_steamapps(), "1145360", "Hades"}};
  std::size_t expected = 0;
  for (const Case& c : cases) {
    const auto written = Steady::now();
    testing::SteamPlayPrefix::add_game(c.steamapps, c.id, c.name);
    ASSERT_TRUE(rescans_reach(++expected)) << c.name;
    EXPECT_LT(Steady::now() - written, kWatchBatchWindow + 5s) << c.name;
    EXPECT_TRUE(has_game(*real.services->state, "steam:" + c.id)) << c.name;
    std::this_thread::sleep_for(kWatchBatchWindow + 1s);
    EXPECT_EQ(real.updates("fs-watch"), expected) << "one rebuild for " << c.name;
  }

  // Removed from the second library: one more, and the game is gone.
  std::filesystem::remove(steam.second_steamapps() / "appmanifest_220.acf");
  ASSERT_TRUE(rescans_reach(++expected));
  EXPECT_FALSE(has_game(*real.services->state, "steam:220"));
}

// A manifest of the second library changes Steam's fingerprint, so that a
// rescan sees it whether or not the watcher has told of it yet.
TEST_F(QuietWatch, ARescanSeesAManifestOfTheSecondLibraryAtOnce) {
  testing::SteamPlayPrefix::add_game(steam.second_steamapps(), "240", "Counter-Strike: Source");
  (void)rescan_and_store_catalog(*real.services);
  EXPECT_TRUE(has_game(*real.services->state, "steam:240"));
  const auto report = real.services->state->last_scan_report.lock();
  ASSERT_TRUE(report->has_value());
  EXPECT_FALSE((*report)->providers.at(0).cached) << "steam was scanned again";
}

// Ten manifests, each written a hundred times over in place (a file
// truncated each time costs this machine milliseconds, which would spread
// the burst past the window).
TEST_F(QuietWatch, ABurstOfAThousandManifestChangesIsOneRebuild) {
  const auto began = Steady::now();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = std::to_string(10 + i % 10);
    const std::string text =
        testing::steam_app_manifest(id, "Game " + id, "Game " + id) + fmt::format("// {:04}\n", i);
    const auto path = steam.default_steamapps() / ("appmanifest_" + id + ".acf");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ASSERT_LT(Steady::now() - began, kWatchBatchWindow) << "the burst fits in one window";
  ASSERT_TRUE(rescans_reach(1));
  std::this_thread::sleep_for(kWatchBatchWindow + 1s);
  EXPECT_EQ(real.updates("fs-watch"), 1u);
  for (int id = 10; id < 20; ++id)
    EXPECT_TRUE(has_game(*real.services->state, "steam:" + std::to_string(id))) << id;
}

// The loop on real time while a periodic rescan builds for 60 s: its ticks
// keep coming every 3 s.
TEST(QuietLoop, TicksKeepTheirPaceDuringASixtySecondBuild) {
  // The machine's clock, which the test can move forward by hand.
  class AheadClock final : public platform::Clock {
   public:
    [[nodiscard]] Steady::time_point monotonic_now() const override { return Steady::now() + ahead.load(); }
    [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override {
      return std::chrono::system_clock::now();
    }
    std::atomic<Steady::duration> ahead{Steady::duration::zero()};
  };
  // The snapshots' arrival times.
  class TimedSink final : public platform::EventSink {
   public:
    void emit(std::string_view event, std::string) override {
      const std::lock_guard hold(mutex);
      if (event == kSnapshotEvent) ticks.push_back(Steady::now());
      if (event == kCatalogUpdatedEvent) ++updates;
    }
    std::mutex mutex;
    std::vector<Steady::time_point> ticks;
    int updates = 0;
  };
  auto clock = std::make_shared<AheadClock>();
  auto sink = std::make_shared<TimedSink>();
  auto sleeper = std::make_shared<testing::StoppableSleeper>();
  std::atomic<Steady::rep> walk_began{0};
  std::atomic<Steady::rep> walk_ended{0};
  auto services = std::make_shared<DetectionServices>();
  services->state = std::make_shared<DetectionState>();
  services->events = sink;
  services->scan.clock = clock.get();
  services->process_tables = no_processes();
  services->sleeper = sleeper;
  auto cache = std::make_shared<providers::ProviderScanCache>();
  services->scan_cache = cache.get();
  services->providers = {testing::row_with(
      "local",
      [&](const providers::ScanContext&) {
        walk_began = Steady::now().time_since_epoch().count();
        std::this_thread::sleep_for(60s);  // a walk of a slow disk
        walk_ended = Steady::now().time_since_epoch().count();
        return std::vector<providers::KnownGame>{};
      },
      providers::no_fingerprint_paths)};
  const std::size_t lines_before = run_log().lines().size();
  std::thread loop([services] { process_watch_loop(services); });
  ASSERT_TRUE(testing::DetectionRig::eventually([&] {
    const std::lock_guard hold(sink->mutex);
    return !sink->ticks.empty();
  }));
  clock->ahead = std::chrono::seconds(301);  // the next tick finds the rescan due
  ASSERT_TRUE(testing::DetectionRig::eventually(
      [&] {
        const std::lock_guard hold(sink->mutex);
        return sink->updates == 1;
      },
      90s));
  sleeper->stop();
  loop.join();

  const Steady::time_point began{Steady::duration(walk_began.load())};
  const Steady::time_point ended{Steady::duration(walk_ended.load())};
  ASSERT_GE(ended - began, 60s);
  // The ticks from the one that found the rescan due to the last one.
  std::vector<Steady::time_point> ticks;
  {
    const std::lock_guard hold(sink->mutex);
    for (const auto at : sink->ticks) {
      if (at >= began - 3500ms) ticks.push_back(at);
    }
  }
  const auto inside =
      std::ranges::count_if(ticks, [&](Steady::time_point at) { return at >= began && at <= ended; });
  EXPECT_GE(inside, 19) << "a tick every 3 s of the 60 s build";
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    const auto gap = ticks[i] - ticks[i - 1];
    EXPECT_GE(gap, 2500ms) << "tick " << i;
    EXPECT_LE(gap, 3500ms) << "tick " << i;
  }
  const auto lines = run_log().lines();
  EXPECT_TRUE(std::none_of(
      lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
      [](const std::string& line) { return line.find("duplicate detection ignored") != std::string::npos; }))
      << "no tick was skipped";
}

}  // namespace
}  // namespace quorlane::detection
