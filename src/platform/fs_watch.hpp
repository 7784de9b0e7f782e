#pragma once
// File-system change notifications with recursive watches.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/result.hpp"

namespace quorlane::platform {

enum class FsChange { created, removed, modified, moved_from, moved_to, attributes };

struct FsEvent {
  FsChange change = FsChange::modified;
  std::filesystem::path path;
};

// Something the service could not do or see: events were lost (queue
// overflow), or a directory could not be watched (the watch limit).
struct FsWatchError {
  std::string message;
  std::filesystem::path path;  // empty when it concerns no one path
};

using FsNotification = std::variant<FsEvent, FsWatchError>;

// Called on the service's own thread, one notification at a time.
using FsHandler = std::function<void(FsNotification)>;

class FsWatcher {
 public:
  // Releasing a watcher ends its notifications: when the destructor
  // returns, the handler is not running and is never called again.
  virtual ~FsWatcher() = default;

  // Watches `path` and everything below it; directories created later are
  // watched as they appear. `path` may be a plain file.
  virtual Status watch_recursive(const std::filesystem::path& path) = 0;
};

class FsWatchService {
 public:
  virtual ~FsWatchService() = default;

  virtual Result<std::unique_ptr<FsWatcher>> create_watcher(FsHandler handler) = 0;
};

}  // namespace quorlane::platform
