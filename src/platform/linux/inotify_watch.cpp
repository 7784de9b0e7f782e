#include "platform/linux/inotify_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/thread_name.hpp"

namespace quorlane::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

// A file's writes are reported once it is closed (IN_CLOSE_WRITE), not
// for every write: a log kept open and written line by line wakes nobody.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string watch_error_text(int err) {
  if (err == ENOSPC) return "inotify watch limit reached: " + os_error_text(err);
  return os_error_text(err);
}

// What one inotify watch descriptor stands for: a folder watched for all
// its entries, for some names in it, or both.
struct Watch {
  fs::path dir;
  bool whole = false;
  std::set<std::string> names;
};

// Everything the watcher's thread uses; shared so that a watcher released
// from inside its own handler can let the thread finish on its own.
struct State {
  FsHandler handler;
  Fd inotify;
  Fd wake;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards everything below
  std::unordered_map<int, Watch> watches;
  std::map<fs::path, int> by_dir;  // every path a folder was watched by

  // The watch of `dir` (mutex held); the errno when there is none.
  Result<Watch*, int> add(const fs::path& dir) {
    const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), kMask);
    if (wd < 0) return std::unexpected(errno);
    Watch& watch = watches[wd];
    if (watch.dir.empty()) watch.dir = dir;
    by_dir[dir] = wd;
    return &watch;
  }

  // The watch `dir` was watched by, if any (mutex held).
  std::optional<int> find(const fs::path& dir) const {
    const auto found = by_dir.find(dir);
    if (found == by_dir.end()) return std::nullopt;
    return found->second;
  }

  // Forgets a watch the kernel dropped or that is no longer needed (mutex
  // held).
  void forget(int wd) {
    watches.erase(wd);
    std::erase_if(by_dir, [wd](const auto& entry) { return entry.second == wd; });
  }

  // Removes the watch once nothing is asked of it any more (mutex held).
  void release_if_unused(int wd) {
    const auto found = watches.find(wd);
    if (found == watches.end() || found->second.whole || !found->second.names.empty()) return;
    ::inotify_rm_watch(inotify.get(), wd);
    forget(wd);
  }
};

class InotifyWatcher final : public FsWatcher {
 public:
  explicit InotifyWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {
    thread_ = std::thread([state = state_] { run(*state); });
  }

  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  ~InotifyWatcher() override {
    state_->stopping = true;
    const std::uint64_t one = 1;
    (void)!::write(state_->wake.get(), &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // released by its own handler: the thread ends after it
    } else {
      thread_.join();
    }
  }

  Status watch_folder(const fs::path& path) override {
    std::lock_guard hold(state_->mutex);
    auto watch = state_->add(path);
    if (!watch) return std::unexpected(watch_error_text(watch.error()));
    (*watch)->whole = true;
    return {};
  }

  Status watch_entry(const fs::path& path) override {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::lock_guard hold(state_->mutex);
    auto watch = state_->add(dir);
    if (!watch) return std::unexpected(watch_error_text(watch.error()));
    (*watch)->names.insert(path.filename().string());
    return {};
  }

  void unwatch_folder(const fs::path& path) override {
    std::lock_guard hold(state_->mutex);
    const auto wd = state_->find(path);
    if (!wd) return;
    state_->watches[*wd].whole = false;
    state_->release_if_unused(*wd);
  }

  void unwatch_entry(const fs::path& path) override {
    std::lock_guard hold(state_->mutex);
    const auto wd = state_->find(path.has_parent_path() ? path.parent_path() : fs::path("."));
    if (!wd) return;
    state_->watches[*wd].names.erase(path.filename().string());
    state_->release_if_unused(*wd);
  }

 private:
  static void deliver(State& state, FsNotification notification) {
    try {
      state.handler(std::move(notification));
    } catch (const std::exception& e) {
      log_line(std::string("[fswatch] handler failed: ") + e.what());
    } catch (...) {
      log_line("[fswatch] handler failed");
    }
  }

  static std::optional<FsChange> change_of(std::uint32_t mask) {
    if ((mask & IN_CREATE) != 0) return FsChange::created;
    if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) return FsChange::removed;
    if ((mask & IN_CLOSE_WRITE) != 0) return FsChange::modified;
    if ((mask & (IN_MOVED_FROM | IN_MOVE_SELF)) != 0) return FsChange::moved_from;
    if ((mask & IN_MOVED_TO) != 0) return FsChange::moved_to;
    if ((mask & IN_ATTRIB) != 0) return FsChange::attributes;
    return std::nullopt;
  }

  // Turns one batch of inotify records into notifications.
  static void handle_batch(State& state, const char* data, std::size_t size,
                           std::vector<FsNotification>& out) {
    std::lock_guard hold(state.mutex);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(data + at);
      at += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        out.push_back(FsWatchError{"inotify event queue overflowed: events were lost", {}});
        continue;
      }
      const auto found = state.watches.find(event->wd);
      if (found == state.watches.end()) continue;
      if ((event->mask & IN_IGNORED) != 0) {  // the folder went, and its watch with it
        state.forget(event->wd);
        continue;
      }
      const Watch& watch = found->second;
      const auto change = change_of(event->mask);
      if (!change) continue;
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      if (name.empty()) {  // the folder itself
        if (watch.whole) out.push_back(FsEvent{*change, watch.dir});
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          for (const std::string& entry : watch.names)
            out.push_back(FsEvent{FsChange::removed, watch.dir / entry});
        }
      } else if (watch.whole || watch.names.contains(name)) {
        out.push_back(FsEvent{*change, watch.dir / name});
      }
    }
  }

  static void run(State& state) {
    set_current_thread_name("quorlane-fswatch");
    alignas(inotify_event) char buffer[64 * 1024];
    std::vector<FsNotification> batch;
    while (!state.stopping) {
      std::array<pollfd, 2> fds{{{state.inotify.get(), POLLIN, 0}, {state.wake.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        deliver(state, FsWatchError{"inotify wait failed: " + last_os_error_text(), {}});
        return;
      }
      if (state.stopping) return;
      if ((fds[0].revents & POLLIN) != 0) {
        const ssize_t n = ::read(state.inotify.get(), buffer, sizeof buffer);
        if (n > 0) handle_batch(state, buffer, static_cast<std::size_t>(n), batch);
      }
      for (auto& notification : batch) {
        if (state.stopping) return;
        deliver(state, std::move(notification));
      }
      batch.clear();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> InotifyWatchService::create_watcher(FsHandler handler) {
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  state->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!state->inotify.valid()) return std::unexpected(last_os_error_text());
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake.valid()) return std::unexpected(last_os_error_text());
  return std::make_unique<InotifyWatcher>(std::move(state));
}

}  // namespace quorlane::platform::linux_backend
