#pragma once
// The file-system watcher: it watches what can change a provider's games,
// and a change (or an error the watch service reports) there drops that
// provider's cached scan and rebuilds the catalogue. Changes are gathered
// for 2 seconds from the first one of a batch, so a launcher that rewrites
// many files causes one rescan.
//
// What is watched, for each provider's fingerprint path: the folder itself
// for its own entries (Steam's steamapps folder with its app manifests and
// libraryfolders.vdf, Epic's manifest folder, ...), a file by its name,
// and the manifest folders and files below it that the provider names
// (providers::collect_watch_targets): never what lies deeper, so that the
// games' install folders and the Wine prefixes of Proton games, which are
// busy while a game runs, start no rebuild. One watcher holds every watch
// (one inotify instance and its thread), at most DetectionServices::
// watch_limit folders; what lies past the limit, what cannot be watched
// and every provider when there is no watcher at all is scanned again at
// every rescan instead. Before each rescan the watches are brought in step
// with the providers' folders (a new library, a game folder that came or
// went).
//
// The registry's hives (the prefix's system.reg and user.reg) are watched
// by their names too, when a provider reads the registry. Wine rewrites a
// hive whenever any key changed, a game's own included, so a hive's change
// starts a rescan only of the providers whose registry reads now hold
// other content than their last build read.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "detection/service.hpp"
#include "platform/fs_watch.hpp"

namespace quorlane::detection {

inline constexpr std::chrono::seconds kWatchBatchWindow{2};

// One watch's notification, with the provider it was set up for; or, for
// a hive of the registry, with none: which providers it concerns is found
// once the batch is complete (providers::registry_changes).
struct ChangeMessage {
  std::string provider_id;
  platform::FsNotification notification;
  bool registry = false;
};

// An unbounded first-in-first-out channel with any number of senders and
// one receiver; closed once the last sender is gone.
class ChangeChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<ChangeChannel> channel);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // Queues the message; false when the receiver is gone.
    bool send(ChangeMessage message) const;
    // Queues the messages together: the receiver sees none before it can
    // see them all.
    bool send_all(std::vector<ChangeMessage> messages) const;

   private:
    std::shared_ptr<ChangeChannel> channel_;
  };

  // Waits without a limit; none once the channel is closed and drained.
  [[nodiscard]] std::optional<ChangeMessage> receive();

  enum class Outcome { message, timeout, closed };
  struct Received {
    Outcome outcome = Outcome::timeout;
    std::optional<ChangeMessage> message;
  };
  // Waits until the clock reaches `deadline` at most; a queued message
  // comes at once. Once the deadline has passed, a message waits for the
  // next batch.
  [[nodiscard]] Received receive_until(std::chrono::steady_clock::time_point deadline,
                                       const platform::Clock& clock, Sleeper& sleeper);

  // The receiver is gone: later sends fail.
  void drop_receiver();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ChangeMessage> queue_;
  int senders_ = 0;
  bool receiver_gone_ = false;
};

// The watches of one service.
class DetectionWatches {
 public:
  DetectionWatches() = default;
  DetectionWatches(const DetectionWatches&) = delete;
  DetectionWatches& operator=(const DetectionWatches&) = delete;

  // Makes the one watcher, whose notifications go into `channel` once for
  // each provider they concern, and sets up the watches (refresh). False,
  // logged for each fingerprint path, when no watcher can be made.
  bool start(const DetectionServices& services, const std::shared_ptr<ChangeChannel>& channel);

  // Brings the watches in step with the providers' watch targets as they
  // are now: new ones are watched (and every one is asked for again, so a
  // folder that went and came back is watched anew), those that went are
  // no longer. Logs "[detection] watching <path> for provider <id>" for a
  // fingerprint path newly watched, "[detection] watch(<path>) failed:
  // <error>" once for a target that cannot be watched, and one line when
  // the limit is reached.
  void refresh(const DetectionServices& services);

  // The providers whose changes the watches may miss: a target of theirs
  // is not watched (past the limit, failed, or there is no watcher).
  [[nodiscard]] std::vector<std::string> unwatched() const;

  // The providers that a notification of the watcher concerns; every
  // watched one for an error that names no watched path.
  [[nodiscard]] std::vector<std::string> providers_of(const platform::FsNotification& notification) const;
  // Whether it concerns a hive of the registry: a watched hive's file, or
  // an error that names no one path (lost events).
  [[nodiscard]] bool concerns_registry(const platform::FsNotification& notification) const;

  // How many folders the watches take (one inotify watch each).
  [[nodiscard]] std::size_t folders_watched() const;

 private:
  using Key = std::pair<providers::WatchTarget::Kind, std::filesystem::path>;

  mutable std::mutex book_mutex_;              // guards the book; the watcher's thread reads it
  std::map<Key, std::set<std::string>> book_;  // what is watched, for whom
  std::set<std::filesystem::path> hives_;      // the registry's files among it
  std::vector<std::string> unwatched_;
  std::size_t folders_ = 0;

  std::mutex refresh_mutex_;                                 // one refresh at a time; guards what follows
  std::set<std::string> failed_;                             // targets whose failure was logged
  std::set<std::pair<std::string, std::string>> announced_;  // (provider, path) logged as watched
  bool limit_reached_ = false;
  std::unique_ptr<platform::FsWatcher> watcher_;
};

// The watch callback: sends a notification into the channel once for each
// provider it concerns, and once more as the registry's when it concerns
// a hive, all at once, so that one batch takes them all; a failed send is
// dropped.
void fs_event_forwarder(const ChangeChannel::Sender& sender, const std::vector<std::string>& provider_ids,
                        const platform::FsNotification& notification, bool registry = false);

// Sets up the watches (logging each), starts "quorlane-detection-fswatch"
// when there is at least one path and a watcher, then always
// "quorlane-detection" with the process loop. Throws when a thread cannot
// be created.
void start_detection_watcher(const DetectionHandle& handle);

// The body of "quorlane-detection-fswatch": batches until the channel
// closes. A batch in which a hive of the registry changed also rescans
// the providers whose registry reads changed since the last build read
// them; a batch that names no provider then starts no rescan.
void watcher_rescan_thread(const std::shared_ptr<ChangeChannel>& channel, const DetectionHandle& handle);

// The log line's form of a batch: {"steam", "epic"}.
[[nodiscard]] std::string batch_text(const std::vector<std::string>& ids);

}  // namespace quorlane::detection
