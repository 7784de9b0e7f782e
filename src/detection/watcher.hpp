#pragma once
// The file-system watcher: one recursive watch per fingerprint path of
// every provider; a change (or an error the watch service reports) under a
// provider's paths drops that provider's cached scan and rebuilds the
// catalogue. Changes are gathered for 2 seconds from the first one of a
// batch, so a launcher that rewrites many files causes one rescan.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "detection/service.hpp"
#include "platform/fs_watch.hpp"

namespace quorlane::detection {

inline constexpr std::chrono::seconds kWatchBatchWindow{2};

// One watch's notification, with the provider it was set up for.
struct ChangeMessage {
  std::string provider_id;
  platform::FsNotification notification;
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

// The watch callback: sends every notification, with its provider id, into
// the channel; a failed send is dropped.
void fs_event_forwarder(const ChangeChannel::Sender& sender, const std::string& provider_id,
                        platform::FsNotification notification);

// Sets up the watches (logging each), starts "quorlane-detection-fswatch"
// when there is at least one path, then always "quorlane-detection" with the
// process loop. Throws when a thread cannot be created.
void start_detection_watcher(const DetectionHandle& handle);

// The body of "quorlane-detection-fswatch": batches until the channel
// closes.
void watcher_rescan_thread(const std::shared_ptr<ChangeChannel>& channel, const DetectionHandle& handle);

// The log line's form of a batch: {"steam", "epic"}.
[[nodiscard]] std::string batch_text(const std::vector<std::string>& ids);

}  // namespace quorlane::detection
