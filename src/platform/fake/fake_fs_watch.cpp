#include "platform/fake/fake_fs_watch.hpp"
#include "platform/result.hpp"

#include <algorithm>

namespace quorlane::platform::fake {

struct FakeFsWatchService::Shared {
  // Held while a handler runs, so that a released watcher is never called
  // afterwards; recursive so that a handler may release its own watcher.
  mutable std::recursive_mutex mutex;
  std::optional<std::string> create_error;
  std::map<std::filesystem::path, std::string> watch_errors;
  struct Entry {
    FsHandler handler;
    std::vector<std::filesystem::path> roots;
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

  Status watch_recursive(const std::filesystem::path& path) override {
    std::lock_guard hold(shared_->mutex);
    if (const auto failed = shared_->watch_errors.find(path); failed != shared_->watch_errors.end()) {
      return std::unexpected(failed->second);
    }
    shared_->watchers.at(id_).roots.push_back(path);
    return {};
  }

 private:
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
  const int id = shared_->next_id++;
  shared_->watchers[id] = Shared::Entry{std::move(handler), {}};
  return std::make_unique<FakeFsWatcher>(shared_, id);
}

int FakeFsWatchService::deliver(const std::filesystem::path& changed, const FsNotification& notification) {
  std::lock_guard hold(shared_->mutex);
  std::vector<int> targets;
  for (const auto& [id, entry] : shared_->watchers) {
    const bool covered = std::ranges::any_of(entry.roots, [&](const std::filesystem::path& root) {
      const auto [end, _] = std::mismatch(root.begin(), root.end(), changed.begin(), changed.end());
      return end == root.end();
    });
    if (covered) targets.push_back(id);
  }
  int delivered = 0;
  for (const int id : targets) {
    // A handler may have released another watcher meanwhile.
    const auto found = shared_->watchers.find(id);
    if (found == shared_->watchers.end()) continue;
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
  for (const auto& [id, entry] : shared_->watchers) paths.insert(entry.roots.begin(), entry.roots.end());
  return paths;
}

}  // namespace quorlane::platform::fake
