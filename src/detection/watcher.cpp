#include "detection/watcher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "detection/process_tick.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace quorlane::detection {

namespace {

// The host path of a Windows text, names spelled as stored.
std::optional<std::filesystem::path> host_folder(const DetectionServices& services, const std::string& path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (auto resolved = services.scan.windows.files().final_path(path);
      resolved && resolved->starts_with(kVerbatim)) {
    if (auto host = services.paths.host_path(std::string_view(*resolved).substr(kVerbatim.size())))
      return host;
  }
  return services.paths.host_path(path);
}

}  // namespace

ChangeChannel::Sender::Sender(std::shared_ptr<ChangeChannel> channel) : channel_(std::move(channel)) {
  const std::lock_guard<std::mutex> hold(channel_->mutex_);
  ++channel_->senders_;
}

ChangeChannel::Sender::~Sender() {
  {
    const std::lock_guard<std::mutex> hold(channel_->mutex_);
    --channel_->senders_;
  }
  channel_->ready_.notify_all();
}

bool ChangeChannel::Sender::send(ChangeMessage message) const {
  {
    const std::lock_guard<std::mutex> hold(channel_->mutex_);
    if (channel_->receiver_gone_) return false;
    channel_->queue_.push_back(std::move(message));
  }
  channel_->ready_.notify_all();
  return true;
}

std::optional<ChangeMessage> ChangeChannel::receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty() || senders_ == 0; });
  if (queue_.empty()) return std::nullopt;
  ChangeMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

ChangeChannel::Received ChangeChannel::receive_until(std::chrono::steady_clock::time_point deadline,
                                                     const platform::Clock& clock, Sleeper& sleeper) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [this] { return !queue_.empty() || senders_ == 0; };
  // What comes once the deadline has passed belongs to the next batch.
  if (clock.monotonic_now() >= deadline) return {Outcome::timeout, std::nullopt};
  if (!ready()) sleeper.wait_until(ready_, lock, deadline, ready);
  if (!queue_.empty() && clock.monotonic_now() < deadline) {
    Received received{Outcome::message, std::move(queue_.front())};
    queue_.pop_front();
    return received;
  }
  return {queue_.empty() && senders_ == 0 ? Outcome::closed : Outcome::timeout, std::nullopt};
}

void ChangeChannel::drop_receiver() {
  const std::lock_guard<std::mutex> hold(mutex_);
  receiver_gone_ = true;
  queue_.clear();
}

void fs_event_forwarder(const ChangeChannel::Sender& sender, const std::string& provider_id,
                        platform::FsNotification notification) {
  (void)sender.send(ChangeMessage{provider_id, std::move(notification)});
}

std::string batch_text(const std::vector<std::string>& ids) {
  std::string text = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text.append(", ");
    text.push_back('"');
    text.append(ids[i]);
    text.push_back('"');
  }
  text.push_back('}');
  return text;
}

void watcher_rescan_thread(const std::shared_ptr<ChangeChannel>& channel, const DetectionHandle& handle) {
  const DetectionServices& services = *handle;
  while (auto first = channel->receive()) {
    // The batch: distinct ids in the order they first came.
    std::vector<std::string> ids{std::move(first->provider_id)};
    const auto deadline = services.clock().monotonic_now() + kWatchBatchWindow;
    while (true) {
      auto next = channel->receive_until(deadline, services.clock(), *services.sleeper);
      if (next.outcome != ChangeChannel::Outcome::message) break;
      if (std::ranges::find(ids, next.message->provider_id) == ids.end()) {
        ids.push_back(std::move(next.message->provider_id));
      }
    }
    run_guarded("fs-watch rescan", [&] {
      for (const std::string& id : ids) services.scan_cache->invalidate(id);
      platform::log_line(fmt::format("[detection] fs change → rescanning providers: {}", batch_text(ids)));
      const std::uint64_t count = rescan_and_store_catalog(services);
      emit_event(services, kCatalogUpdatedEvent, catalog_updated_payload("fs-watch", count, false, &ids));
    });
  }
  channel->drop_receiver();
}

void start_detection_watcher(const DetectionHandle& handle) {
  const DetectionServices& services = *handle;
  platform::log_line("[detection] watcher started");
  const auto pairs = providers::collect_watch_paths(services.scan.windows, services.providers);
  if (!pairs.empty() && services.fs_watch) {
    auto channel = std::make_shared<ChangeChannel>();
    // The established watches live as long as the dispatch thread, which
    // runs until the process exits while there is one.
    auto watchers = std::make_shared<std::vector<std::unique_ptr<platform::FsWatcher>>>();
    {
      const auto own_sender = std::make_shared<ChangeChannel::Sender>(channel);
      for (const providers::WatchPath& pair : pairs) {
        const std::string shown = platform::utf8_lossy(pair.path);
        // The watch service takes host paths; the provider's paths are
        // Windows texts of the side, spelled as the provider wrote them.
        const auto host = host_folder(services, pair.path);
        auto sender = std::make_shared<ChangeChannel::Sender>(channel);
        auto watcher = services.fs_watch->create_watcher(
            [sender, id = pair.provider_id](platform::FsNotification notification) {
              fs_event_forwarder(*sender, id, std::move(notification));
            });
        if (!watcher) {
          platform::log_line(fmt::format("[detection] fs watcher for {} failed: {}", shown, watcher.error()));
          continue;
        }
        if (!host) {
          platform::log_line(fmt::format("[detection] watch({}) failed: {}", shown,
                                         platform::winside::path_not_found_text()));
          continue;
        }
        if (auto watched = (*watcher)->watch_recursive(*host); !watched) {
          platform::log_line(fmt::format("[detection] watch({}) failed: {}", shown, watched.error()));
          continue;
        }
        platform::log_line(fmt::format("[detection] watching {} for provider {}", shown, pair.provider_id));
        watchers->push_back(std::move(*watcher));
      }
    }  // the start's own sender goes here
    spawn_detection_thread(kFsWatchThread, [channel, watchers, handle] {
      watcher_rescan_thread(channel, handle);
      (void)watchers;
    });
  }
  spawn_detection_thread(kLoopThread, [handle] { process_watch_loop(handle); });
}

}  // namespace quorlane::detection
