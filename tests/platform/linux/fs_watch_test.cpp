// Recursive inotify watches on real folders.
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
    return wait([&] { return has_event(change, path); }, bound);
  }

  bool wait_error(std::string_view part, std::chrono::milliseconds bound = 5s) {
    return wait([&] { return has_error(part); }, bound);
  }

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
  std::ofstream(path, std::ios::binary) << content;
}

TEST(InotifyWatch, FollowsNestedCreatesRenamesAndDeletes) {
  TempDir dir;
  const fs::path root = dir.path() / "library";
  const fs::path outside = dir.path() / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(outside);
  Recorder recorder;
  InotifyWatchService service;
  auto watcher = service.create_watcher(recorder.handler());
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(root).has_value());

  // Folders made in one go are all watched.
  fs::create_directories(root / "a" / "b" / "c");
  write_file(root / "a" / "b" / "c" / "f.txt");
  EXPECT_TRUE(recorder.wait_event(FsChange::created, root / "a"));
  EXPECT_TRUE(recorder.wait_event(FsChange::created, root / "a" / "b" / "c" / "f.txt"));

  // A renamed folder reports under its new name.
  fs::rename(root / "a" / "b", root / "a" / "b2");
  EXPECT_TRUE(recorder.wait_event(FsChange::moved_from, root / "a" / "b"));
  EXPECT_TRUE(recorder.wait_event(FsChange::moved_to, root / "a" / "b2"));
  write_file(root / "a" / "b2" / "c" / "g.txt");
  EXPECT_TRUE(recorder.wait_event(FsChange::created, root / "a" / "b2" / "c" / "g.txt"));

  // A folder moved out of the tree is no longer reported.
  fs::rename(root / "a" / "b2", outside / "b2");
  write_file(outside / "b2" / "c" / "h.txt");
  write_file(root / "sync");
  EXPECT_TRUE(recorder.wait_event(FsChange::created, root / "sync"));
  EXPECT_FALSE(recorder.any_event_mentions("h.txt"));

  // Moved back in, it is watched again.
  fs::rename(outside / "b2", root / "back");
  write_file(root / "back" / "c" / "i.txt");
  EXPECT_TRUE(recorder.wait_event(FsChange::created, root / "back" / "c" / "i.txt"));

  write_file(root / "a" / "m.txt", "more");
  EXPECT_TRUE(recorder.wait_event(FsChange::modified, root / "a" / "m.txt"));
  fs::remove_all(root / "back");
  EXPECT_TRUE(recorder.wait_event(FsChange::removed, root / "back" / "c" / "i.txt"));
  EXPECT_TRUE(recorder.wait_event(FsChange::removed, root / "back"));

  // Every call came on the service's own thread.
  const auto threads = recorder.threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// Launcher folders may hold links back up their own tree: the walk that
// sets up the watches does not follow links, so it ends, and a folder made
// later below a link-holding folder is watched like any other.
TEST(InotifyWatch, LinksBackUpTheTreeEndTheWalk) {
  TempDir dir;
  const fs::path root = dir.path() / "steamapps";
  fs::create_directories(root / "common" / "Game");
  fs::create_directory_symlink("../..", root / "common" / "Game" / "up");
  fs::create_directory_symlink(root, root / "self");
  Recorder recorder;
  InotifyWatchService service;
  auto watcher = service.create_watcher(recorder.handler());
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(root).has_value());
  fs::create_directories(root / "common" / "Game" / "saves");
  write_file(root / "common" / "Game" / "saves" / "slot1");
  EXPECT_TRUE(recorder.wait_event(FsChange::created, root / "common" / "Game" / "saves" / "slot1"));
  EXPECT_FALSE(recorder.any_event_mentions("up/")) << "nothing is reported through the link";
}

TEST(InotifyWatch, APlainFileIsWatchedThroughReplacements) {
  TempDir dir;
  const fs::path file = dir.path() / "libraryfolders.vdf";
  write_file(file, "v1");
  Recorder recorder;
  InotifyWatchService service;
  auto watcher = service.create_watcher(recorder.handler());
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(file).has_value());

  write_file(dir.path() / "neighbour.txt");
  write_file(file, "v2");
  EXPECT_TRUE(recorder.wait_event(FsChange::modified, file));
  // Saved the careful way: a new file renamed over the old one.
  write_file(dir.path() / "libraryfolders.vdf.tmp", "v3");
  fs::rename(dir.path() / "libraryfolders.vdf.tmp", file);
  EXPECT_TRUE(recorder.wait_event(FsChange::moved_to, file));
  write_file(file, "v4");
  fs::remove(file);
  EXPECT_TRUE(recorder.wait_event(FsChange::removed, file));
  EXPECT_FALSE(recorder.any_event_mentions("neighbour"));
  EXPECT_FALSE(recorder.any_event_mentions(".tmp"));
}

TEST(InotifyWatch, AMissingPathCannotBeWatched) {
  TempDir dir;
  Recorder recorder;
  InotifyWatchService service;
  auto watcher = service.create_watcher(recorder.handler());
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  const auto result = (*watcher)->watch_recursive(dir.path() / "not-installed");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

TEST(InotifyWatch, AReleasedWatcherWaitsForItsHandlerAndStaysQuiet) {
  TempDir dir;
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  InotifyWatchService service;
  auto watcher = service.create_watcher([&](FsNotification) {
    ++calls;
    inside = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(dir.path()).has_value());
  write_file(dir.path() / "one");
  ASSERT_TRUE(testing::wait_until([&] { return inside.load(); }));
  watcher->reset();  // while the handler runs
  EXPECT_TRUE(finished.load());
  const int seen = calls.load();
  write_file(dir.path() / "two");
  write_file(dir.path() / "three");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), seen);
}

TEST(InotifyWatch, AHandlerMayReleaseItsOwnWatcherAndSurvivesItsOwnFailures) {
  TempDir dir;
  InotifyWatchService service;
  std::unique_ptr<FsWatcher> watcher;
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  auto made = service.create_watcher([&](FsNotification) {
    if (++calls == 1) throw std::runtime_error("first call fails");
    watcher.reset();
    released = true;
  });
  ASSERT_TRUE(made.has_value()) << made.error();
  watcher = std::move(*made);
  ASSERT_TRUE(watcher->watch_recursive(dir.path()).has_value());
  write_file(dir.path() / "one");
  ASSERT_TRUE(testing::wait_until([&] { return calls.load() >= 1; }));
  write_file(dir.path() / "two");
  // The test leaves `watcher` alone until the handler is done with it.
  ASSERT_TRUE(testing::wait_until([&] { return released.load(); }));
  write_file(dir.path() / "three");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 2);
}

std::size_t max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  std::size_t value = 0;
  in >> value;
  return value;
}

TEST(InotifyWatch, AnOverflowIsReportedAndFoldersMadeMeanwhileAreWatched) {
  const std::size_t limit = max_queued_events();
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
    hold.unlock();
    record(std::move(n));
  });
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(dir.path()).has_value());

  // The handler holds the thread while the queue fills past its limit.
  write_file(dir.path() / "first");
  std::this_thread::sleep_for(50ms);
  for (std::size_t i = 0; i < limit + 500; ++i) {
    const int fd =
        ::open((dir.path() / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directories(dir.path() / "late");
  {
    std::lock_guard hold(gate_mutex);
    open_gate = true;
  }
  gate_changed.notify_all();

  EXPECT_TRUE(recorder.wait_error("overflow", 20s));
  // "late" was made after the queue was full; the walk after the overflow
  // found it.
  write_file(dir.path() / "late" / "x");
  EXPECT_TRUE(recorder.wait_event(FsChange::created, dir.path() / "late" / "x", 20s));
}

// In a child process with its own user namespace, whose inotify watch
// limit is set low: running out of watches is reported, not hidden.
TEST(InotifyWatch, RunningOutOfWatchesIsReported) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  for (int i = 0; i < 6; ++i) fs::create_directories(tree / ("d" + std::to_string(i)));
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);

  const int code = testing::run_in_child([&] {
    const auto put = [](const char* path, const std::string& text) {
      std::ofstream out(path);
      out << text;
      out.close();
      return static_cast<bool>(out);
    };
    if (::unshare(CLONE_NEWUSER) != 0) return 77;
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 0 1") ||
        !put("/proc/self/gid_map", "0 0 1") || !put("/proc/sys/user/max_inotify_watches", "3")) {
      return 77;
    }
    Recorder recorder;
    InotifyWatchService service;
    auto watcher = service.create_watcher(recorder.handler());
    if (!watcher) return 10;
    if (!(*watcher)->watch_recursive(tree)) return 11;  // the root itself fits
    if (!recorder.wait_error("watch limit reached")) return 12;
    const auto full = (*watcher)->watch_recursive(other);
    if (full || full.error() != "inotify watch limit reached: No space left on device (os error 28)")
      return 13;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no user namespace with its own inotify limits here";
  EXPECT_EQ(code, 0) << "10: create, 11: root, 12: no error event, 13: wrong error";
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
