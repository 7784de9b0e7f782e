#pragma once
// Recursive file-system watches on inotify.

#include "platform/fs_watch.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// Each watcher has its own inotify instance and its own thread, on which
// its handler is called. A directory gets one watch; directories that
// appear below a watched one are added as they appear, and what they
// already hold by then is reported as created. A plain file is
// watched through its folder, so that a file replaced by a rename is still
// seen. Lost events (queue overflow) and directories that cannot be
// watched (the watch limit) reach the handler as FsWatchError; after an
// overflow the trees are walked again so new folders are not missed.
class InotifyWatchService final : public FsWatchService {
 public:
  Result<std::unique_ptr<FsWatcher>> create_watcher(FsHandler handler) override;
};

}  // namespace quorlane::platform::linux_backend
