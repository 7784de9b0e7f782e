#pragma once
// File-system change notifications for chosen folders and files.
//
// A watch covers one level only: a folder's own entries, or one name in a
// folder. Nothing below is watched, so that a folder whose subfolders are
// busy (a game's install folder, a Wine prefix) costs nothing and uses one
// watch of the user's limited supply.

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
// overflow).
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

  // Watches the folder `path` itself: an entry made, removed, renamed,
  // written (reported once it is closed) or changed in its attributes
  // directly in it, and the folder itself removed or moved. Events carry
  // `path` joined with the entry's name, or `path` for the folder itself.
  virtual Status watch_folder(const std::filesystem::path& path) = 0;

  // Watches one name in an existing folder: the entry `path` made (also
  // when it is not there yet), written, replaced by a rename, removed, or
  // changed in its attributes. Events carry `path`.
  virtual Status watch_entry(const std::filesystem::path& path) = 0;

  // Ends watch_folder(path) or watch_entry(path); a path not watched so is
  // ignored. Events already on their way may still come.
  virtual void unwatch_folder(const std::filesystem::path& path) = 0;
  virtual void unwatch_entry(const std::filesystem::path& path) = 0;
};

class FsWatchService {
 public:
  virtual ~FsWatchService() = default;

  virtual Result<std::unique_ptr<FsWatcher>> create_watcher(FsHandler handler) = 0;
};

}  // namespace quorlane::platform
