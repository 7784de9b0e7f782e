// The stand-ins behave as the services they replace, where tests of the
// layers above rely on it.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/fake/fake_child_runner.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_fs_watch.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/fake_screen_capture.hpp"
#include "platform/fake/fake_system.hpp"
#include "platform/fake/fake_window_queries.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/time.hpp"

namespace quorlane::platform::fake {
namespace {

ProcessInfo process(std::uint32_t pid, std::string name) {
  ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  return p;
}

TEST(FakeProcesses, TablesSeeTheRunningProcessesOnlyWhenRefreshed) {
  FakeProcesses world;
  // Given in descending pid order, so finding 10 first below shows that the table sorts and does
  // not keep the order of insertion.
  world.set({process(30, "game.exe"), process(10, "steam.exe")});
  auto table = world.make_table();
  EXPECT_TRUE(table->processes().empty());
  table->refresh();
  ASSERT_EQ(table->processes().size(), 2u);
  EXPECT_EQ(table->processes()[0].pid, 10u);  // ascending pid, as the real table

  // The world now holds 10 and 20 while the table still lists 10 and 30. Pid 30 stays visible
  // until that one pid is refreshed, and 20 appears with the next full refresh.
  world.end(30);
  world.start(process(20, "launcher.exe"));
  EXPECT_NE(table->find(30), nullptr);  // not refreshed yet
  table->refresh_process(30);
  EXPECT_EQ(table->find(30), nullptr);
  EXPECT_EQ(table->find(20), nullptr);  // only the one process was looked at
  table->refresh();
  ASSERT_NE(table->find(20), nullptr);
  EXPECT_EQ(table->find(20)->name, "launcher.exe");

  // A factory gives fresh tables.
  const auto fresh = world.factory()();
  // The world still has two processes, so an empty table shows that nothing is shared with the
  // table refreshed above.
  EXPECT_TRUE(fresh->processes().empty());
}

TEST(FakeChildRunner, RecordsAndAnswersFromItsScript) {
  FakeChildRunner runner;
  ChildSpec adb;
  adb.program = "/opt/adb";
  adb.args = {"devices"};
  const auto ok = runner.run(adb);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->status.success());

  // The script chooses by the first argument: "devices" gives a child that ran and exited with 1,
  // "missing" one that could not start. at(0) throws on an empty list, so runs from here on need
  // an argument.
  runner.on_run([](const ChildSpec& spec) -> std::expected<ChildOutput, std::string> {
    if (spec.args.at(0) == "missing")
      return std::unexpected(std::string("No such file or directory (os error 2)"));
    ChildOutput out;
    out.status = {ExitStatus::Kind::exited, 1};
    out.err = "error: no devices";
    return out;
  });
  // A non-zero exit is still a value; the error side is kept for a child that did not start.
  EXPECT_EQ(runner.run(adb)->err, "error: no devices");
  adb.args = {"missing"};
  EXPECT_EQ(runner.run(adb).error(), "No such file or directory (os error 2)");
  // One run before the script and two after it, the failed start included. The first record still
  // says "devices" although adb.args changed later, so the records do not follow the caller's
  // spec.
  ASSERT_EQ(runner.runs().size(), 3u);
  EXPECT_EQ(runner.runs()[0].args, std::vector<std::string>{"devices"});
}

TEST(FakeChildRunner, DetachedChildrenRunUntilEndedAndAreSignalledOnlyWhileRunning) {
  FakeChildRunner runner;
  ChildSpec qemu;
  qemu.program = "qemu-system-x86_64";
  auto first = runner.spawn_detached(qemu);
  auto second = runner.spawn_detached(qemu);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE((*first)->pid(), (*second)->pid());
  // The child has not ended, so the answer is "no status yet", and it comes at once in spite of
  // the hour allowed.
  EXPECT_EQ((*first)->wait_for(std::chrono::hours(1)), std::nullopt);  // never waits

  ASSERT_TRUE((*first)->kill().has_value());
  EXPECT_EQ((*first)->exit_status(), (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  // The test's side of the same children, in the order they were spawned: exit() on index 1 is
  // what the handle in second sees.
  const auto children = runner.detached();
  children[1]->exit({ExitStatus::Kind::exited, 0});
  ASSERT_TRUE((*second)->terminate().has_value());
  EXPECT_TRUE(children[1]->signals().empty());  // it had already ended
  EXPECT_EQ(children[0]->signals(), std::vector<int>{SIGKILL});

  // This script yields no output, just leave to start or an error, which spawn_detached passes on
  // unchanged.
  runner.on_spawn([](const ChildSpec&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  });
  EXPECT_EQ(runner.spawn_detached(qemu).error(), "Permission denied (os error 13)");
}

TEST(FakeFsWatch, DeliversToWatchersOfTheFolderOrTheEntryAndNeverToReleasedOnes) {
  FakeFsWatchService service;
  std::vector<std::string> seen;
  // Both handlers append to one list, so it shows who was called and in which order.
  auto steam = service.create_watcher([&](FsNotification) { seen.push_back("steam"); });
  auto epic = service.create_watcher([&](FsNotification) { seen.push_back("epic"); });
  ASSERT_TRUE(steam.has_value() && epic.has_value());
  ASSERT_TRUE((*steam)->watch_folder("/games/steam/steamapps").has_value());
  ASSERT_TRUE((*epic)->watch_entry("/games/epic/installed.json").has_value());
  EXPECT_EQ(service.watched_paths(),
            (std::set<std::filesystem::path>{"/games/steam/steamapps", "/games/epic/installed.json"}));

  // deliver() returns how many watchers got the event. The folder watch matches a direct child
  // such as this manifest, while the path on the next line lies three levels down and matches
  // nothing.
  EXPECT_EQ(service.deliver("/games/steam/steamapps/appmanifest_1.acf", FsEvent{FsChange::modified, {}}), 1);
  EXPECT_EQ(service.deliver("/games/steam/steamapps/common/Game/save", FsEvent{}), 0) << "one level only";
  EXPECT_EQ(service.deliver("/games/epic/other.json", FsEvent{}), 0) << "another name of the folder";
  EXPECT_EQ(service.deliver("/games/epic/installed.json", FsEvent{}), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"steam", "epic"}));
  (*epic)->unwatch_entry("/games/epic/installed.json");
  EXPECT_EQ(service.deliver("/games/epic/installed.json", FsEvent{}), 0);

  // The arrow reaches the unique_ptr inside the expected, so this destroys the watcher itself.
  steam->reset();
  // Counts watchers, not watches: the one for epic is still alive although its entry was unwatched
  // above.
  EXPECT_EQ(service.live_watchers(), 1);
  EXPECT_EQ(service.deliver("/games/steam/steamapps/x", FsWatchError{"lost", {}}), 0);

  // A handler may release its own watcher.
  std::unique_ptr<FsWatcher> self;
  // The handler refers to self, which is filled on the next line, so nothing may be delivered in
  // between. Its watcher is destroyed while its own notification is being handled.
  auto made = service.create_watcher([&](FsNotification) { self.reset(); });
  self = std::move(*made);
  ASSERT_TRUE(self->watch_folder("/games/epic").has_value());
  // A second watcher of the same folder: the count of 2 below shows that it is still served
  // although the other one goes away during the delivery.
  ASSERT_TRUE((*epic)->watch_folder("/games/epic").has_value());
  EXPECT_EQ(service.deliver("/games/epic/a", FsEvent{}), 2);
  EXPECT_EQ(self, nullptr);

  service.fail_watch("/games/gog", "No such file or directory (os error 2)");
  EXPECT_EQ((*epic)->watch_folder("/games/gog").error(), "No such file or directory (os error 2)");
  service.fail_create("inotify: too many instances");
  EXPECT_FALSE(service.create_watcher([](FsNotification) {}).has_value());
}

TEST(FakeWindowQueries, AnswersLikeTheDesktop) {
  FakeWindowQueries desktop;
  EXPECT_EQ(desktop.foreground_window(), std::nullopt);
  desktop.windows[7] = FakeWindow{WindowRect{0, 0, 800, 600}, 1234, "", false};
  desktop.foreground = 7;
  EXPECT_EQ(desktop.window_title(7), std::nullopt);  // an empty title is none
  EXPECT_EQ(desktop.window_pid(7), 1234u);
  ASSERT_TRUE(desktop.set_attention(7, true).has_value());
  EXPECT_TRUE(desktop.windows[7].demands_attention);
  EXPECT_FALSE(desktop.set_attention(8, true).has_value());
  // Window 8 does not exist and its request failed, yet it is recorded beside the one for window
  // 7.
  EXPECT_EQ(desktop.attention_requests.size(), 2u);
}

TEST(FakeScreenCapture, PixelsTellWhereOnTheVirtualScreenTheyLie) {
  FakeScreenCapture capture;
  // A display left of and above the origin. It covers x from -1920 to -1 and y from -200 to 879,
  // so its last pixel (1919, 1079) lies at (-1, 879). The scale of 1.25 leaves the image at 1920
  // pixels wide.
  const DisplayInfo left{-1920, -200, 1920, 1080, 1.25F, false};
  capture.set_displays(std::vector<DisplayInfo>{left});
  const auto image = capture.capture_display(capture.displays()->front());
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 1920u);
  EXPECT_EQ(coordinate_at(*image, 0, 0), (VirtualPoint{-1920, -200}));
  EXPECT_EQ(coordinate_at(*image, 1919, 1079), (VirtualPoint{-1, 879}));
  EXPECT_EQ(capture.captured(), std::vector<DisplayInfo>{left});

  capture.set_displays(std::unexpected(std::string("no monitors")));
  EXPECT_EQ(capture.displays().error(), "no monitors");
}

TEST(FakeDesktop, OpenerAndNotifierRecordOrFail) {
  FakeOpener opener;
  ASSERT_TRUE(opener.open_path("/data/clips").has_value());
  opener.fail_with("No application is associated");
  EXPECT_EQ(opener.open_url("https://x.test").error(), "No application is associated");
  EXPECT_EQ(opener.opened_paths(), std::vector<std::filesystem::path>{"/data/clips"});
  // The failed call left no record, while the path opened before it is still listed.
  EXPECT_TRUE(opener.opened_urls().empty());

  FakeNotifier notifier;
  ASSERT_TRUE(notifier.notify("", "").has_value());
  notifier.fail_with("no server");
  EXPECT_FALSE(notifier.notify("t", "b").has_value());
  EXPECT_EQ(notifier.shown(), (std::vector<ShownNotification>{{"", ""}}));
}

TEST(FakeSystem, FiguresChangeOnRefreshOnly) {
  FakeSystemStats stats;
  // The shifts are done in 64 bits, as 16 << 30 does not fit an int.
  stats.set_memory(16ULL << 30, 4ULL << 30);
  stats.set_cpu_percent(12.5F);
  EXPECT_EQ(stats.total_memory_bytes(), 0u);
  stats.refresh_memory();
  stats.refresh_cpu();
  EXPECT_EQ(stats.total_memory_bytes(), 16ULL << 30);
  EXPECT_EQ(stats.available_memory_bytes(), 4ULL << 30);
  EXPECT_EQ(stats.cpu_usage_percent(), 12.5F);
  EXPECT_EQ(stats.cpu_refreshes(), 1);

  FakeDiskSpace disk(9000);
  EXPECT_EQ(disk.free_bytes("/any"), 9000u);
  disk.set_answer([](const std::filesystem::path& p) -> std::expected<std::uint64_t, std::string> {
    // No free space is a valid figure and differs from an error.
    if (p == "/full") return 0;
    return std::unexpected(std::string("Permission denied (os error 13)"));
  });
  EXPECT_EQ(disk.free_bytes("/full"), 0u);
  EXPECT_FALSE(disk.free_bytes("/other").has_value());
}

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock;
  const auto start = clock.monotonic_now();
  const auto wall = clock.wall_now();
  EXPECT_EQ(clock.monotonic_now(), start);
  // 2,999,999 microseconds are 2999.999 milliseconds, hence 2999 below. With the two times swapped
  // the result is 0 and does not wrap round to a huge unsigned number.
  clock.advance(std::chrono::microseconds(2'999'999));
  EXPECT_EQ(elapsed_millis(start, clock.monotonic_now()), 2999U) << "whole milliseconds, truncated";
  EXPECT_EQ(elapsed_millis(clock.monotonic_now(), start), 0U);
  EXPECT_EQ(clock.wall_now() - wall, std::chrono::microseconds(2'999'999));
  // Five seconds before the epoch, which millis_since_epoch turns into 0.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(millis_since_epoch(clock.wall_now()), 0);
}

TEST(RecordingSinks, KeepEventsAndCaptureLogLinesWhileInstalled) {
  RecordingEventSink events;
  events.emit("detection://phase", "\"starting\"");
  EXPECT_EQ(events.events(), (std::vector<RecordedEvent>{{"detection://phase", "\"starting\""}}));
  {
    CapturedLog outer;
    log_line("[detection] one");
    {
      // While this capture lives it takes the lines in place of the outer one. When it ends the
      // outer one is back, so "three" lands there and "two" does not.
      CapturedLog inner;
      log_line("[detection] two");
      EXPECT_EQ(inner.lines(), std::vector<std::string>{"[detection] two"});
    }
    log_line("[detection] three");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"[detection] one", "[detection] three"}));
  }
  // set_log_sink returns the sink it replaces, so a null here means that the outer capture put
  // back what it found.
  EXPECT_EQ(set_log_sink(nullptr), nullptr) << "standard error again once the captures ended";
}

}  // namespace
}  // namespace quorlane::platform::fake
