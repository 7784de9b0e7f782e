#pragma once
// File-system watches on inotify.

#include "platform/fs_watch.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// Each watcher has its own inotify instance and its own thread, on which
// its handler is called. Every folder watched, for its own entries or for
// some names in it, takes one inotify watch. A folder reached by two paths
// (a link) is one watch, reported under the path it was first watched by.
// Lost events (queue overflow) reach the handler as FsWatchError.
class InotifyWatchService final : public FsWatchService {
 public:
  Result<std::unique_ptr<FsWatcher>> create_watcher(FsHandler handler) override;
};

}  // namespace quorlane::platform::linux_backend
