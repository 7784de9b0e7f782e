#pragma once
// A file-system watch service whose notifications the test sends.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/fs_watch.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

class FakeFsWatchService final : public FsWatchService {
 public:
  FakeFsWatchService();
  ~FakeFsWatchService() override;

  // Makes create_watcher() fail with `error` (none: succeed again).
  void fail_create(std::optional<std::string> error);
  // Makes watch_folder(path) and watch_entry(path) fail with `error`.
  void fail_watch(const std::filesystem::path& path, std::string error);

  Result<std::unique_ptr<FsWatcher>> create_watcher(FsHandler handler) override;

  // Delivers `notification`, on the calling thread, to every live watcher
  // that watches `changed` (as a folder or an entry) or the folder that
  // holds it. Returns how many got it.
  int deliver(const std::filesystem::path& changed, const FsNotification& notification);

  [[nodiscard]] int live_watchers() const;
  // The folders and entries the live watchers watch, each once.
  [[nodiscard]] std::set<std::filesystem::path> watched_paths() const;

 private:
  friend class FakeFsWatcher;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorlane::platform::fake
