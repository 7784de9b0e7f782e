#include "platform/linux/inotify_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/thread_name.hpp"

namespace quorlane::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string watch_error_text(int err) {
  if (err == ENOSPC) return "inotify watch limit reached: " + os_error_text(err);
  return os_error_text(err);
}

// Errors that only mean the directory is gone or not ours to see.
bool ignorable(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES; }

// What one inotify watch descriptor stands for: a directory, watched as a
// whole, or only for some names in it (the plain files asked for).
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
  std::vector<fs::path> trees;         // directory roots, walked again after an overflow
  std::deque<FsNotification> pending;  // errors found off the thread

  void post(FsNotification notification) {
    {
      std::lock_guard hold(mutex);
      pending.push_back(std::move(notification));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // Watches one directory as a whole (mutex held). The errno, or 0.
  int add_dir(const fs::path& dir) {
    const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), kDirMask);
    if (wd < 0) return errno;
    Watch& watch = watches[wd];
    watch.dir = dir;  // also renames the watch of a folder that moved
    watch.whole = true;
    return 0;
  }

  // add_tree for a folder that appeared while running: its failure is
  // reported too, and with `announce` so is everything already inside it,
  // which may have been made before its watch existed.
  void add_found_tree(const fs::path& root, bool announce, std::vector<FsNotification>& out) {
    if (const int err = add_tree(root, out, announce); err != 0 && !ignorable(err)) {
      out.push_back(FsWatchError{watch_error_text(err), root});
    }
  }

  // Watches `root` and every directory below it (mutex held). Failures
  // below the root become error notifications; the root's own is returned.
  // Each folder is watched before it is listed, so nothing made in it is
  // missed: it is either listed or reported.
  int add_tree(const fs::path& root, std::vector<FsNotification>& out, bool announce = false) {
    if (const int err = add_dir(root); err != 0) return err;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (announce) out.push_back(FsEvent{FsChange::created, it->path()});
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      if (const int err = add_dir(it->path()); err != 0 && !ignorable(err)) {
        out.push_back(FsWatchError{watch_error_text(err), it->path()});
      }
    }
    return 0;
  }

  // Drops the watches of `dir` and every directory below it (mutex held):
  // a folder moved out of the tree is no longer ours to report.
  void remove_tree(const fs::path& dir) {
    for (auto it = watches.begin(); it != watches.end();) {
      const auto [end, _] =
          std::mismatch(dir.begin(), dir.end(), it->second.dir.begin(), it->second.dir.end());
      if (end == dir.end() && it->second.whole) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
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

  Status watch_recursive(const fs::path& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_os_error_text());
    std::vector<FsNotification> errors;
    {
      std::lock_guard hold(state_->mutex);
      if (S_ISDIR(info.st_mode)) {
        if (const int err = state_->add_tree(path, errors); err != 0) {
          return std::unexpected(watch_error_text(err));
        }
        state_->trees.push_back(path);
      } else {
        const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
        const int wd = ::inotify_add_watch(state_->inotify.get(), dir.c_str(), kDirMask);
        if (wd < 0) return std::unexpected(watch_error_text(errno));
        Watch& watch = state_->watches[wd];
        if (watch.dir.empty()) watch.dir = dir;
        watch.names.insert(path.filename().string());
      }
    }
    for (auto& error : errors) state_->post(std::move(error));
    return {};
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
    if ((mask & IN_MODIFY) != 0) return FsChange::modified;
    if ((mask & (IN_MOVED_FROM | IN_MOVE_SELF)) != 0) return FsChange::moved_from;
    if ((mask & IN_MOVED_TO) != 0) return FsChange::moved_to;
    if ((mask & IN_ATTRIB) != 0) return FsChange::attributes;
    return std::nullopt;
  }

  // Turns one batch of inotify records into notifications, keeping the
  // watch table in step with the folders that came, went or moved.
  static void handle_batch(State& state, const char* data, std::size_t size,
                           std::vector<FsNotification>& out) {
    std::vector<const inotify_event*> events;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      events.push_back(reinterpret_cast<const inotify_event*>(data + at));
      at += sizeof(inotify_event) + events.back()->len;
    }
    std::lock_guard hold(state.mutex);
    std::uint32_t renaming = 0;  // cookie of a folder moving within the tree
    for (std::size_t i = 0; i < events.size(); ++i) {
      const inotify_event* event = events[i];
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        out.push_back(FsWatchError{"inotify event queue overflowed: events were lost", {}});
        for (const fs::path& tree : state.trees) state.add_found_tree(tree, false, out);
        continue;
      }
      const auto found = state.watches.find(event->wd);
      if (found == state.watches.end()) continue;
      if ((event->mask & IN_IGNORED) != 0) {
        state.watches.erase(found);
        continue;
      }
      const Watch& watch = found->second;
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      const auto change = change_of(event->mask);
      if (!change) continue;
      if (watch.whole) {
        const fs::path path = name.empty() ? watch.dir : watch.dir / name;
        const bool is_dir = (event->mask & IN_ISDIR) != 0;
        out.push_back(FsEvent{*change, path});
        if (is_dir && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          // Also re-points the watches of a folder moved within the tree,
          // whose content is not new.
          const bool renamed = (event->mask & IN_MOVED_TO) != 0 && event->cookie == renaming;
          state.add_found_tree(path, !renamed, out);
        } else if (is_dir && (event->mask & IN_MOVED_FROM) != 0) {
          // A rename queues its two halves together: without the second
          // right behind, the folder left the tree, and events of its
          // watches that follow are no longer ours.
          const inotify_event* next = i + 1 < events.size() ? events[i + 1] : nullptr;
          if (next != nullptr && (next->mask & IN_MOVED_TO) != 0 && next->cookie == event->cookie) {
            renaming = event->cookie;
          } else {
            state.remove_tree(path);
          }
        }
      } else if (name.empty()) {
        // The folder of watched files itself went away.
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          for (const std::string& file : watch.names)
            out.push_back(FsEvent{FsChange::removed, watch.dir / file});
        }
      } else if (watch.names.contains(name)) {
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
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(state.wake.get(), &count, sizeof count);
      }
      if (state.stopping) return;
      {
        std::lock_guard hold(state.mutex);
        while (!state.pending.empty()) {
          batch.push_back(std::move(state.pending.front()));
          state.pending.pop_front();
        }
      }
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
