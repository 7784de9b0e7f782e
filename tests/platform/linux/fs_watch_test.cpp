// inotify watches of folders and entries on real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux/inotify_watch.hpp"
#include "support.hpp"

namespace quorlane::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::chrono_literals;

// Collects what a watcher delivers.
class Recorder {
 public:
  // The closure keeps a plain pointer to this Recorder, so the Recorder must outlive the watcher
  // that calls it. The tests declare it before the service and the watcher, and it is therefore
  // destroyed after them.
  FsHandler handler() {
    return [this](FsNotification n) {
      std::lock_guard hold(mutex_);
      threads_.insert(std::this_thread::get_id());
      notifications_.push_back(std::move(n));
      changed_.notify_all();
    };
  }

  // Waits until an event of `change` for `path` has come.
  bool wait_event(FsChange change, const fs::path& path, std::chrono::milliseconds bound = 5s) {
    // The whole history is searched, not just what comes next: an event delivered before the call
    // satisfies it at once, and so does an older one of the same kind and path.
    return wait([&] { return has_event(change, path); }, bound);
  }

  bool wait_error(std::string_view part, std::chrono::milliseconds bound = 5s) {
    return wait([&] { return has_error(part); }, bound);
  }

  // A snapshot that waits for nothing, so a false answer means little until a later event has been
  // waited for. The part is looked for in the whole path, folders included.
  [[nodiscard]] bool any_event_mentions(std::string_view part) {
    std::lock_guard hold(mutex_);
    for (const auto& n : notifications_) {
      if (const auto* e = std::get_if<FsEvent>(&n); e && e->path.string().find(part) != std::string::npos)
        return true;
    }
    return false;
  }

  [[nodiscard]] std::set<std::thread::id> threads() {
    std::lock_guard hold(mutex_);
    return threads_;
  }

  [[nodiscard]] std::size_t count() {
    std::lock_guard hold(mutex_);
    return notifications_.size();
  }

 private:
  // The caller holds mutex_ already. Taking it again here, as the public queries do, would lock a
  // non-recursive mutex twice on one thread.
  bool has_event(FsChange change, const fs::path& path) const {
    for (const auto& n : notifications_) {
      if (const auto* e = std::get_if<FsEvent>(&n); e && e->change == change && e->path == path) return true;
    }
    return false;
  }

  bool has_error(std::string_view part) const {
    for (const auto& n : notifications_) {
      if (const auto* e = std::get_if<FsWatchError>(&n); e && e->message.find(part) != std::string::npos)
        return true;
    }
    return false;
  }

  // The mutex is released while sleeping and held whenever `done` runs, so `done` may use only the
  // helpers that do not lock. The result is the last answer of `done`: false means the bound
  // passed with the condition still unmet.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, bound, done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FsNotification> notifications_;
  std::set<std::thread::id> threads_;
};

void write_file(const fs::path& path, const std::string& content = "x") {
  // The temporary stream is closed at the end of this statement, so one call on a new name yields
  // both a created and a modified event. An existing file is truncated, not created again.
  std::ofstream(path, std::ios::binary) << content;
}

std::unique_ptr<FsWatcher> make_watcher(InotifyWatchService& service, Recorder& recorder) {
  auto watcher = service.create_watcher(recorder.handler());
  // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(watcher.has_value()) << watcher.error();
  return watcher ? std::move(*watcher) : nullptr;
}

// A Steam library as a running Proton game keeps it busy: only what
// happens directly in the watched folder is reported.
TEST(InotifyWatch, AFolderWatchReportsItsOwnEntriesAndNothingBelow) {
  TempDir dir;
  const fs::path steamapps = dir.path() / "steamapps";
  const fs::path pfx = steamapps / "compatdata" / "620" / "pfx";
  const fs::path game = steamapps / "common" / "Portal 2";
  fs::create_directories(pfx);
  fs::create_directories(game);
  Recorder recorder;
  InotifyWatchService service;
  auto watcher = make_watcher(service, recorder);
  // The deeper folders exist before the watch starts, so making them is no event of the watched
  // folder.
  ASSERT_TRUE(watcher->watch_folder(steamapps).has_value());

  fs::create_directories(pfx / "drive_c" / "users");
  write_file(pfx / "user.reg");
  write_file(game / "portal2.log");
  fs::create_directories(game / "saves");
  write_file(game / "saves" / "slot1.sav");

  write_file(steamapps / "appmanifest_620.acf", "v1");
  EXPECT_TRUE(recorder.wait_event(FsChange::created, steamapps / "appmanifest_620.acf"));
  EXPECT_TRUE(recorder.wait_event(FsChange::modified, steamapps / "appmanifest_620.acf"));
  // Saved the careful way: a new file renamed over the old one.
  write_file(steamapps / "appmanifest_620.acf.tmp", "v2");
  // The rename reports the final name as moved_to, not as created or modified, so a reader of
  // manifests has to heed that change as well.
  fs::rename(steamapps / "appmanifest_620.acf.tmp", steamapps / "appmanifest_620.acf");
  EXPECT_TRUE(recorder.wait_event(FsChange::moved_to, steamapps / "appmanifest_620.acf"));
  fs::create_directory(steamapps / "shadercache");
  EXPECT_TRUE(recorder.wait_event(FsChange::created, steamapps / "shadercache"));
  // This folder appeared after the watch began; writing into it checks that new subfolders are not
  // picked up either.
  write_file(steamapps / "shadercache" / "620.foz");
  fs::remove(steamapps / "appmanifest_620.acf");
  EXPECT_TRUE(recorder.wait_event(FsChange::removed, steamapps / "appmanifest_620.acf"));
  // The trailing slashes limit the match to paths below those folders; an event for the folder
  // entry itself would not contain them.
  for (const char* below : {"compatdata/", "common/", "620.foz"}) {
    EXPECT_FALSE(recorder.any_event_mentions(below)) << below;
  }

  fs::remove_all(steamapps);
  EXPECT_TRUE(recorder.wait_event(FsChange::removed, steamapps)) << "the folder itself going away";
  const auto threads = recorder.threads();
  // The set gathers the thread of every delivery, so a size of one shows that all came from the
  // same thread. It also makes reading the first element below valid.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id()) << "every call on the service's own thread";
}

// A game that keeps its log open and writes a line every so often wakes
// nobody; the write is reported once the file is closed.
TEST(InotifyWatch, WritesAreReportedWhenTheFileIsClosed) {
  TempDir dir;
  Recorder recorder;
  InotifyWatchService service;
  auto watcher = make_watcher(service, recorder);
  ASSERT_TRUE(watcher->watch_folder(dir.path()).has_value());
  const fs::path log = dir.path() / "game.log";
  write_file(log);
  // Creation comes before the close, so once modified has arrived both events of this write are
  // counted and the number taken next is settled.
  ASSERT_TRUE(recorder.wait_event(FsChange::modified, log));
  const std::size_t before = recorder.count();
  {
    std::ofstream out(log, std::ios::app);
    for (int i = 0; i < 5; ++i) {
      // std::endl flushes, so each line really reaches the file while it is open instead of
      // staying in the stream's buffer.
      out << "line " << i << std::endl;
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.count(), before) << "nothing while it is open";
  }
  // Closing the stream adds exactly one notification for the five writes: before + 1, not before +
  // 5.
  EXPECT_TRUE(testing::wait_until([&] { return recorder.count() == before + 1; }));
}

TEST(InotifyWatch, AnEntryIsWatchedThroughReplacementsAndBeforeItExists) {
  TempDir temp;
  const fs::path folder = temp.path() / "steamapps";
  fs::create_directory(folder);
  const fs::path file = folder / "libraryfolders.vdf";
  const fs::path later = folder / "fuel.json";
  write_file(file, "v1");
  Recorder recorder;
  InotifyWatchService service;
  auto watcher = make_watcher(service, recorder);
  ASSERT_TRUE(watcher->watch_entry(file).has_value());
  // Only the folder has to exist for an entry's watch; the name itself may still be missing.
  ASSERT_TRUE(watcher->watch_entry(later).has_value());

  write_file(folder / "neighbour.txt");
  write_file(file, "v2");
  EXPECT_TRUE(recorder.wait_event(FsChange::modified, file));
  write_file(folder / "libraryfolders.vdf.tmp", "v3");
  // The temporary file's own name is not watched, so of this rename only the arrival under the
  // watched name is reported.
  fs::rename(folder / "libraryfolders.vdf.tmp", file);
  EXPECT_TRUE(recorder.wait_event(FsChange::moved_to, file));
  fs::remove(file);
  EXPECT_TRUE(recorder.wait_event(FsChange::removed, file));
  write_file(later);
  EXPECT_TRUE(recorder.wait_event(FsChange::created, later)) << "a name that was not there yet";
  EXPECT_FALSE(recorder.any_event_mentions("neighbour"));
  EXPECT_FALSE(recorder.any_event_mentions(".tmp"));

  // The entries' folder going away takes them with it.
  fs::remove_all(folder);
  EXPECT_TRUE(recorder.wait_event(FsChange::removed, later));
}

TEST(InotifyWatch, EndingOneWatchOfAFolderKeepsTheOther) {
  TempDir dir;
  const fs::path installed = dir.path() / "installed.json";
  Recorder recorder;
  InotifyWatchService service;
  auto watcher = make_watcher(service, recorder);
  ASSERT_TRUE(watcher->watch_folder(dir.path()).has_value());
  // Both watches rest on the same folder, so ending one must not take away what the other still
  // needs.
  ASSERT_TRUE(watcher->watch_entry(installed).has_value());
  watcher->unwatch_folder(dir.path());
  write_file(dir.path() / "other.json");
  write_file(installed);
  EXPECT_TRUE(recorder.wait_event(FsChange::modified, installed)) << "the entry's watch stays";
  EXPECT_FALSE(recorder.any_event_mentions("other.json"));
  watcher->unwatch_entry(installed);
  // Ending a watch that was never made has to be harmless.
  watcher->unwatch_entry(dir.path() / "never-watched");
  const std::size_t before = recorder.count();
  write_file(installed, "again");
  write_file(dir.path() / "other.json", "again");
  // Silence has no event to wait for, so a fixed pause gives a wrong notification time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count(), before);

  // A folder that went and came back is watched again when asked again.
  ASSERT_FALSE(watcher->watch_folder(dir.path() / "sub").has_value());
  fs::create_directory(dir.path() / "sub");
  ASSERT_TRUE(watcher->watch_folder(dir.path() / "sub").has_value());
  fs::remove(dir.path() / "sub");
  // The removal must have been delivered before the folder is made again, so that the next
  // watch_folder call does not meet the old watch still in place.
  EXPECT_TRUE(recorder.wait_event(FsChange::removed, dir.path() / "sub"));
  fs::create_directory(dir.path() / "sub");
  // An inotify watch belongs to the folder itself and not to its name, so the new folder needs a
  // watch of its own.
  ASSERT_TRUE(watcher->watch_folder(dir.path() / "sub").has_value());
  write_file(dir.path() / "sub" / "back");
  EXPECT_TRUE(recorder.wait_event(FsChange::created, dir.path() / "sub" / "back"));
}

TEST(InotifyWatch, WhatIsNotThereOrNoFolderCannotBeWatched) {
  TempDir dir;
  write_file(dir.path() / "file");
  Recorder recorder;
  InotifyWatchService service;
  auto watcher = make_watcher(service, recorder);
  EXPECT_EQ(watcher->watch_folder(dir.path() / "not-installed").error(),
            "No such file or directory (os error 2)");
  // Here the parent folder is missing, which is an error, unlike a missing entry in a folder that
  // exists.
  EXPECT_EQ(watcher->watch_entry(dir.path() / "not-installed" / "x").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(watcher->watch_folder(dir.path() / "file").error(), "Not a directory (os error 20)");
}

TEST(InotifyWatch, AReleasedWatcherWaitsForItsHandlerAndStaysQuiet) {
  TempDir dir;
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  InotifyWatchService service;
  auto watcher = service.create_watcher([&](FsNotification) {
    ++calls;
    // Set before the pause, while `finished` is set after it, so the test can release the watcher
    // in the 100 ms between them.
    inside = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_folder(dir.path()).has_value());
  write_file(dir.path() / "one");
  ASSERT_TRUE(testing::wait_until([&] { return inside.load(); }));
  watcher->reset();  // while the handler runs
  // Checked without waiting: it holds only if reset() blocked until the running handler had
  // returned.
  EXPECT_TRUE(finished.load());
  const int seen = calls.load();
  write_file(dir.path() / "two");
  write_file(dir.path() / "three");
  std::this_thread::sleep_for(50ms);
  // Compared with the count at release and not with 1, since writing "one" causes two events and
  // both may have been delivered by then.
  EXPECT_EQ(calls.load(), seen);
}

TEST(InotifyWatch, AHandlerMayReleaseItsOwnWatcherAndSurvivesItsOwnFailures) {
  TempDir dir;
  InotifyWatchService service;
  std::unique_ptr<FsWatcher> watcher;
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  auto made = service.create_watcher([&](FsNotification) {
    // The exception is thrown on the service's thread; if it escaped there, the process would end.
    // The next event must still reach the handler.
    if (++calls == 1) throw std::runtime_error("first call fails");
    // Runs inside the handler, so this release cannot wait for the handler to finish as a release
    // from another thread does; it would wait for itself.
    watcher.reset();
    // Uses the closure's captures after the watcher is gone, so the service must keep the handler
    // alive until the call returns.
    released = true;
  });
  ASSERT_TRUE(made.has_value()) << made.error();
  // Moved into place before any folder is watched, so no handler call can meet an empty `watcher`.
  watcher = std::move(*made);
  ASSERT_TRUE(watcher->watch_folder(dir.path()).has_value());
  write_file(dir.path() / "one");
  ASSERT_TRUE(testing::wait_until([&] { return calls.load() >= 1; }));
  write_file(dir.path() / "two");
  // The test leaves `watcher` alone until the handler is done with it.
  ASSERT_TRUE(testing::wait_until([&] { return released.load(); }));
  write_file(dir.path() / "three");
  std::this_thread::sleep_for(50ms);
  // Call 1 threw and call 2 released the watcher; a third would mean delivery after the release.
  EXPECT_EQ(calls.load(), 2);
}

std::size_t max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  // Stays 0 when the limit cannot be read, which makes the caller skip its test.
  std::size_t value = 0;
  in >> value;
  return value;
}

TEST(InotifyWatch, AnOverflowIsReported) {
  const std::size_t limit = max_queued_events();
  // The test creates more files than the limit, so a very large limit would make it too slow;
  // 16384, for example, means 16884 files.
  if (limit == 0 || limit > 100000) GTEST_SKIP() << "event queue limit " << limit;
  TempDir dir;
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open_gate = false;
  Recorder recorder;
  FsHandler record = recorder.handler();
  InotifyWatchService service;
  auto watcher = service.create_watcher([&](FsNotification n) {
    std::unique_lock hold(gate_mutex);
    gate_changed.wait(hold, [&] { return open_gate; });
    // The gate is unlocked before recording, so the two mutexes are never held together.
    hold.unlock();
    record(std::move(n));
  });
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_folder(dir.path()).has_value());

  // The handler holds the thread while the queue fills past its limit.
  write_file(dir.path() / "first");
  std::this_thread::sleep_for(50ms);
  // Each file has its own name because inotify merges identical events that follow one another,
  // and merged events would not fill the queue.
  for (std::size_t i = 0; i < limit + 500; ++i) {
    const int fd =
        ::open((dir.path() / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  {
    std::lock_guard hold(gate_mutex);
    // Changed under the mutex so that a handler between checking the gate and going to sleep
    // cannot miss the notification.
    open_gate = true;
  }
  gate_changed.notify_all();

  // The long bound allows for the backlog: the queued events pass through the handler before the
  // overflow does.
  EXPECT_TRUE(recorder.wait_error("overflow", 20s));
  write_file(dir.path() / "after");
  EXPECT_TRUE(recorder.wait_event(FsChange::created, dir.path() / "after", 20s)) << "the watch goes on";
}

// In a child process with its own user namespace, whose inotify watch
// limit is set low: running out of watches is reported, not hidden.
TEST(InotifyWatch, RunningOutOfWatchesIsReported) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) fs::create_directories(dir.path() / ("d" + std::to_string(i)));

  const int code = testing::run_in_child([&] {
    const auto put = [](const char* path, const std::string& text) {
      std::ofstream out(path);
      out << text;
      // Closed before the check, because the buffered text reaches the kernel only now and a
      // refused write shows only then.
      out.close();
      return static_cast<bool>(out);
    };
    if (::unshare(CLONE_NEWUSER) != 0) return 77;
    // The order matters: an unprivileged process must deny setgroups before it may write gid_map,
    // and the limit is set before the service makes its first watch. Any refusal ends in 77, which
    // the parent turns into a skip.
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 0 1") ||
        !put("/proc/self/gid_map", "0 0 1") || !put("/proc/sys/user/max_inotify_watches", "3")) {
      return 77;
    }
    Recorder recorder;
    InotifyWatchService service;
    auto watcher = service.create_watcher(recorder.handler());
    if (!watcher) return 10;
    for (int i = 0; i < 3; ++i) {
      // d0, d1 and d2 use up the limit of 3.
      if (!(*watcher)->watch_folder(dir.path() / ("d" + std::to_string(i)))) return 11;
    }
    // Succeeds at the limit only because the entry shares the watch that d0 already has.
    if (!(*watcher)->watch_entry(dir.path() / "d0" / "x")) return 12;  // the folder's one watch
    // The fourth folder needs a fourth watch, one more than allowed.
    const auto full = (*watcher)->watch_folder(dir.path() / "d3");
    if (full || full.error() != "inotify watch limit reached: No space left on device (os error 28)")
      return 13;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no user namespace with its own inotify limits here";
  EXPECT_EQ(code, 0) << "10: create, 11: within the limit, 12: a second watch of one folder, 13: wrong error";
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
