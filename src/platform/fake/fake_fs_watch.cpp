/*
 * Passes file change notifications to registered handlers when a test calls deliver(). The service
 * and its watchers share one state object, so a watcher may outlive the service. create_watcher()
 * stores the handler under a new id, the watcher's calls edit the path sets of that id, and its
 * destructor removes the entry. Handlers run on the thread that calls deliver().
 */
#include "platform/fake/fake_fs_watch.hpp"

#include <algorithm>

#include "platform/result.hpp"

namespace quorlane::platform::fake {

struct FakeFsWatchService::Shared {
  // Held while a handler runs, so that a released watcher is never called
  // afterwards; recursive so that a handler may release its own watcher.
  mutable std::recursive_mutex mutex;
  std::optional<std::string> create_error;
  // Matched by exact path, for folder and entry watches alike.
  std::map<std::filesystem::path, std::string> watch_errors;
  struct Entry {
    FsHandler handler;
    std::set<std::filesystem::path> folders;
    std::set<std::filesystem::path> entries;
  };
  std::map<int, Entry> watchers;
  int next_id = 0;
};

class FakeFsWatcher final : public FsWatcher {
 public:
  FakeFsWatcher(std::shared_ptr<FakeFsWatchService::Shared> shared, int id)
      : shared_(std::move(shared)), id_(id) {}
  FakeFsWatcher(const FakeFsWatcher&) = delete;
  FakeFsWatcher& operator=(const FakeFsWatcher&) = delete;

  ~FakeFsWatcher() override {
    std::lock_guard hold(shared_->mutex);
    shared_->watchers.erase(id_);
  }

  Status watch_folder(const std::filesystem::path& path) override { return add(path, &Entry::folders); }
  Status watch_entry(const std::filesystem::path& path) override { return add(path, &Entry::entries); }
  void unwatch_folder(const std::filesystem::path& path) override {
    std::lock_guard hold(shared_->mutex);
    // at() relies on the entry living as long as its watcher: only the destructor erases it. A
    // path that is not watched is ignored.
    shared_->watchers.at(id_).folders.erase(path);
  }
  void unwatch_entry(const std::filesystem::path& path) override {
    std::lock_guard hold(shared_->mutex);
    shared_->watchers.at(id_).entries.erase(path);
  }

 private:
  using Entry = FakeFsWatchService::Shared::Entry;

  // The member pointer picks the folder or the entry set, so both kinds share the error check. The
  // sets hold a path once, so one unwatch undoes repeated watches.
  Status add(const std::filesystem::path& path, std::set<std::filesystem::path> Entry::*kind) {
    std::lock_guard hold(shared_->mutex);
    if (const auto failed = shared_->watch_errors.find(path); failed != shared_->watch_errors.end()) {
      return std::unexpected(failed->second);
    }
    (shared_->watchers.at(id_).*kind).insert(path);
    return {};
  }

  std::shared_ptr<FakeFsWatchService::Shared> shared_;
  int id_;
};

FakeFsWatchService::FakeFsWatchService() : shared_(std::make_shared<Shared>()) {}
FakeFsWatchService::~FakeFsWatchService() = default;

void FakeFsWatchService::fail_create(std::optional<std::string> error) {
  std::lock_guard hold(shared_->mutex);
  shared_->create_error = std::move(error);
}

void FakeFsWatchService::fail_watch(const std::filesystem::path& path, std::string error) {
  std::lock_guard hold(shared_->mutex);
  shared_->watch_errors[path] = std::move(error);
}

Result<std::unique_ptr<FsWatcher>> FakeFsWatchService::create_watcher(FsHandler handler) {
  std::lock_guard hold(shared_->mutex);
  if (shared_->create_error) return std::unexpected(*shared_->create_error);
  // Ids are not reused, so an id collected by deliver() cannot come to mean a newer watcher.
  const int id = shared_->next_id++;
  shared_->watchers[id] = Shared::Entry{std::move(handler), {}, {}};
  return std::make_unique<FakeFsWatcher>(shared_, id);
}

int FakeFsWatchService::deliver(const std::filesystem::path& changed, const FsNotification& notification) {
  std::lock_guard hold(shared_->mutex);
  // Ids are collected first because a handler may release or create watchers, and erasing the
  // current element would break a loop over the map.
  std::vector<int> targets;
  for (const auto& [id, entry] : shared_->watchers) {
    // A watched folder matches itself and its direct children: for /a, a change to /a/b is
    // delivered but one to /a/b/c is not.
    if (entry.entries.contains(changed) || entry.folders.contains(changed) ||
        entry.folders.contains(changed.parent_path())) {
      targets.push_back(id);
    }
  }
  int delivered = 0;
  for (const int id : targets) {
    // A handler may have released another watcher meanwhile.
    const auto found = shared_->watchers.find(id);
    if (found == shared_->watchers.end()) continue;
    // A copy, because a handler that releases its own watcher destroys the stored function while
    // it is still running.
    const FsHandler handler = found->second.handler;
    handler(notification);
    ++delivered;
  }
  return delivered;
}

int FakeFsWatchService::live_watchers() const {
  std::lock_guard hold(shared_->mutex);
  return static_cast<int>(shared_->watchers.size());
}

std::set<std::filesystem::path> FakeFsWatchService::watched_paths() const {
  std::lock_guard hold(shared_->mutex);
  std::set<std::filesystem::path> paths;
  for (const auto& [id, entry] : shared_->watchers) {
    paths.insert(entry.folders.begin(), entry.folders.end());
    paths.insert(entry.entries.begin(), entry.entries.end());
  }
  return paths;
}

}  // namespace quorlane::platform::fake
