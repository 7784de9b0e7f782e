/*
 * Turns file-system notifications into rescans of the providers they concern. The watch callback
 * asks the book (what is watched, for whom) which providers a notification touches and queues one
 * message for each in the channel; the dispatch thread gathers messages into a batch, rescans once
 * and emits the catalogue event. The book is shared: refresh rewrites it while the callback reads
 * it, so it has a mutex of its own, separate from the one that lets refreshes run one at a time. A
 * refresh takes the refresh mutex first and the book's inside it, never the other way round.
 */
#include "detection/watcher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "detection/process_tick.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection {

namespace {

// The host path of a Windows text, names spelled as stored.
std::optional<std::filesystem::path> host_folder(const DetectionServices& services, const std::string& path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // A resolved path is used only in its verbatim form, and loses those four characters before it
  // is mapped: \\?\C:\Games is looked up as C:\Games. A path that does not resolve, has another
  // form or maps to no host path falls through to the text as given.
  if (auto resolved = services.scan.windows.files().final_path(path);
      resolved && resolved->starts_with(kVerbatim)) {
    if (auto host = services.paths.host_path(std::string_view(*resolved).substr(kVerbatim.size())))
      return host;
  }
  return services.paths.host_path(path);
}

// The host path of a watch target: an entry that is not there yet is
// named in its folder as stored.
std::optional<std::filesystem::path> host_target(const DetectionServices& services,
                                                 const providers::WatchTarget& target) {
  // A missing entry has no final path to resolve, so its folder is resolved instead and the last
  // name is appended unchanged. That lets a file be watched before it is created.
  if (target.kind == providers::WatchTarget::Kind::entry &&
      !services.scan.windows.files().exists(target.path)) {
    const auto parent = platform::winside::parent_path(target.path);
    const auto name = platform::winside::last_named_component(target.path);
    if (!parent || !name) return std::nullopt;
    auto folder = host_folder(services, std::string(*parent));
    if (!folder) return std::nullopt;
    return *folder / std::string(*name);
  }
  return host_folder(services, target.path);
}

// The registry's files, when a provider reads the registry.
std::vector<std::filesystem::path> watched_hives(const DetectionServices& services) {
  // Rows without a scan do not count, even if they name registry reads. With no reader left the
  // result is empty, and no hive takes up a watch.
  const bool read = std::ranges::any_of(services.providers, [](const providers::ProviderDescriptor& row) {
    return row.scan && !providers::registry_reads_of(row).empty();
  });
  if (!read) return {};
  return services.scan.windows.registry().source_files();
}

}  // namespace

std::shared_ptr<DetectionWatches> make_detection_watches() { return std::make_shared<DetectionWatches>(); }

// The count goes up under the channel's lock because the receiver reads it in its wait condition.
// The lock is taken through channel_, as the parameter has already been moved from.
ChangeChannel::Sender::Sender(std::shared_ptr<ChangeChannel> channel) : channel_(std::move(channel)) {
  const std::lock_guard<std::mutex> hold(channel_->mutex_);
  ++channel_->senders_;
}

// The wake-up is needed even though nothing was queued: a receiver blocked on an empty queue sees
// that the channel is closed only when it tests the sender count again.
ChangeChannel::Sender::~Sender() {
  {
    const std::lock_guard<std::mutex> hold(channel_->mutex_);
    --channel_->senders_;
  }
  channel_->ready_.notify_all();
}

bool ChangeChannel::Sender::send(ChangeMessage message) const {
  std::vector<ChangeMessage> one;
  one.push_back(std::move(message));
  return send_all(std::move(one));
}

// One hold of the lock covers the whole push, which is what keeps the receiver from seeing part of
// the group. An empty list succeeds without a look at whether the receiver is still there.
bool ChangeChannel::Sender::send_all(std::vector<ChangeMessage> messages) const {
  if (messages.empty()) return true;
  {
    const std::lock_guard<std::mutex> hold(channel_->mutex_);
    if (channel_->receiver_gone_) return false;
    for (ChangeMessage& message : messages) channel_->queue_.push_back(std::move(message));
  }
  channel_->ready_.notify_all();
  return true;
}

// The queue is tested before the sender count matters, so messages left behind by the last sender
// are still handed out; none is returned only when both are used up.
std::optional<ChangeMessage> ChangeChannel::receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty() || senders_ == 0; });
  if (queue_.empty()) return std::nullopt;
  ChangeMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

// The clock is read before the wait and again after it. With a deadline at 2.0 s, a message seen
// at 1.9 s is returned, while one seen at 2.0 s stays queued and gives timeout. Closed is reported
// only for an empty queue before the deadline test cuts in; a caller that gets timeout learns of
// the closing from its next receive.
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

// What is still queued is discarded along with the flag, under one lock, so no sender can slip a
// message in between.
void ChangeChannel::drop_receiver() {
  const std::lock_guard<std::mutex> hold(mutex_);
  receiver_gone_ = true;
  queue_.clear();
}

// The notification is copied into each message. Two providers and a hive give three messages, the
// last with an empty provider id and the registry flag set.
void fs_event_forwarder(const ChangeChannel::Sender& sender, const std::vector<std::string>& provider_ids,
                        const platform::FsNotification& notification, bool registry) {
  std::vector<ChangeMessage> messages;
  messages.reserve(provider_ids.size() + 1);
  for (const std::string& id : provider_ids) messages.push_back(ChangeMessage{id, notification});
  if (registry) messages.push_back(ChangeMessage{{}, notification, true});
  (void)sender.send_all(std::move(messages));
}

bool DetectionWatches::start(const DetectionServices& services,
                             const std::shared_ptr<ChangeChannel>& channel) {
  auto sender = std::make_shared<ChangeChannel::Sender>(channel);
  // The callback holds a plain pointer to this object, so the object must outlive the watcher;
  // watcher_ is the last member and therefore destroyed first. The callback also keeps the sender
  // alive, and with it the channel open.
  auto made = services.fs_watch->create_watcher([this, sender](platform::FsNotification notification) {
    fs_event_forwarder(*sender, providers_of(notification), notification, concerns_registry(notification));
  });
  if (!made) {
    for (const providers::WatchPath& pair :
         providers::collect_watch_paths(services.scan.windows, services.providers)) {
      platform::log_line(fmt::format("[detection] fs watcher for {} failed: {}",
                                     platform::utf8_lossy(pair.path), made.error()));
    }
    for (const std::filesystem::path& hive : watched_hives(services)) {
      platform::log_line(fmt::format("[detection] fs watcher for {} failed: {}",
                                     platform::utf8_lossy(hive.string()), made.error()));
    }
    return false;
  }
  {
    // The lock must end with this block: refresh takes the same mutex, which is not recursive, and
    // would deadlock.
    const std::lock_guard hold(refresh_mutex_);
    watcher_ = std::move(*made);
  }
  refresh(services);
  return true;
}

// Works in steps: collect what is wanted, add it to the book, ask for the watches, end those no
// longer wanted, then replace the book. The book's lock is held only for the short steps on the
// book and never across a call to the watcher, whose callback needs that lock.
void DetectionWatches::refresh(const DetectionServices& services) {
  using Kind = providers::WatchTarget::Kind;
  const std::lock_guard hold(refresh_mutex_);
  const auto targets = providers::collect_watch_targets(services.scan.windows, services.providers);
  std::set<std::string> unwatched;
  // Without a watcher every provider that has a target counts as unwatched, so that none relies on
  // events that cannot come.
  if (!watcher_) {
    for (const providers::ProviderWatchTarget& target : targets) unwatched.insert(target.provider_id);
    const std::lock_guard book(book_mutex_);
    unwatched_.assign(unwatched.begin(), unwatched.end());
    return;
  }

  // What is wanted, in the targets' order, within the limit of folders.
  struct Wanted {
    Key key;
    std::string shown;
    std::set<std::string> providers;
    std::vector<std::string> fingerprint_of;  // the providers whose fingerprint path it is
  };
  std::vector<Wanted> wanted;
  std::map<Key, std::size_t> index;
  std::set<std::filesystem::path> folders;
  std::set<std::string> past_limit;
  std::size_t left_out = 0;
  std::set<std::string> failed;
  // Compares with the failures of the previous refresh: a target that keeps failing stays quiet,
  // and one that worked in between is logged again.
  const auto fail = [&](const std::string& shown, const std::string& error) {
    if (!failed_.contains(shown))
      platform::log_line(fmt::format("[detection] watch({}) failed: {}", shown, error));
    failed.insert(shown);
  };
  // The entry of `key` in what is wanted; none past the limit.
  const auto want = [&](const Key& key, std::string shown) -> Wanted* {
    // The returned pointer goes into a vector that the next new key may reallocate, so it must be
    // used before want is called again.
    auto found = index.find(key);
    if (found == index.end()) {
      const std::filesystem::path folder = key.first == Kind::folder ? key.second : key.second.parent_path();
      // The limit counts folders, not targets, and an entry costs its parent folder. With a limit
      // of 2, the entries /a/x and /a/y take one place and the folder /b the other; /c is then
      // refused, but /b/z still fits.
      if (!folders.contains(folder) && folders.size() >= services.watch_limit) return nullptr;
      folders.insert(folder);
      found = index.emplace(key, wanted.size()).first;
      wanted.push_back({key, std::move(shown), {}, {}});
    }
    return &wanted[found->second];
  };
  // The hives first: one folder, for every provider that reads the registry.
  std::set<std::filesystem::path> hives;
  // Taking the hives before the providers' targets gives them first claim on the limited folders.
  for (const std::filesystem::path& hive : watched_hives(services)) {
    if (want({Kind::entry, hive}, platform::utf8_lossy(hive.string())) != nullptr) {
      hives.insert(hive);
    } else {
      ++left_out;
    }
  }
  for (const providers::ProviderWatchTarget& target : targets) {
    std::string shown = platform::utf8_lossy(target.target.path);
    const auto host = host_target(services, target.target);
    if (!host) {
      unwatched.insert(target.provider_id);
      fail(shown, platform::winside::path_not_found_text());
      continue;
    }
    Wanted* entry = want({target.target.kind, *host}, std::move(shown));
    // Going past the limit is not a failure of the path: it is counted for the one summary line
    // below instead of being logged by itself.
    if (entry == nullptr) {
      unwatched.insert(target.provider_id);
      past_limit.insert(target.provider_id);
      ++left_out;
      continue;
    }
    entry->providers.insert(target.provider_id);
    if (target.fingerprint_path) entry->fingerprint_of.push_back(target.provider_id);
  }

  // A new target enters the book before its watch exists, so that none of
  // its events is lost; one that went leaves it after its watch.
  {
    // The new ids are merged into the old sets, so for the moment the book may name providers that
    // no longer want a path; they go when the book is replaced at the end.
    const std::lock_guard book(book_mutex_);
    for (const Wanted& entry : wanted)
      book_[entry.key].insert(entry.providers.begin(), entry.providers.end());
    hives_.insert(hives.begin(), hives.end());
  }
  std::map<Key, std::set<std::string>> watched;
  std::set<std::pair<std::string, std::string>> announced;
  for (Wanted& entry : wanted) {
    const std::filesystem::path& path = entry.key.second;
    const Status status =
        entry.key.first == Kind::folder ? watcher_->watch_folder(path) : watcher_->watch_entry(path);
    if (!status) {
      unwatched.insert(entry.providers.begin(), entry.providers.end());
      hives.erase(path);
      fail(entry.shown, status.error());
      continue;
    }
    // The announcements are rebuilt on each refresh, so a path that went and came back is logged
    // again.
    for (const std::string& id : entry.fingerprint_of) {
      if (!announced_.contains({id, entry.shown})) {
        platform::log_line(fmt::format("[detection] watching {} for provider {}", entry.shown, id));
      }
      announced.emplace(id, entry.shown);
    }
    // The kind is tested too, because a provider's folder target could carry the same path as a
    // hive. The empty id marks the registry's own announcement.
    if (hives.contains(path) && entry.key.first == Kind::entry) {
      if (!announced_.contains({"", entry.shown}))
        platform::log_line(fmt::format("[detection] watching {} for the registry", entry.shown));
      announced.emplace("", entry.shown);
    }
    watched.emplace(entry.key, std::move(entry.providers));
  }
  // Holds the targets that are no longer wanted and also those whose watch has just failed, since
  // both are in the book but not in watched. They are collected under the lock and ended outside
  // it.
  std::vector<Key> ended;
  {
    const std::lock_guard book(book_mutex_);
    for (const auto& [key, ids] : book_) {
      if (!watched.contains(key)) ended.push_back(key);
    }
  }
  for (const Key& key : ended) {
    if (key.first == Kind::folder) {
      watcher_->unwatch_folder(key.second);
    } else {
      watcher_->unwatch_entry(key.second);
    }
  }
  // Counts distinct folders: the entries /g/a and /g/b together with the folder /g make one.
  std::set<std::filesystem::path> used;
  for (const auto& [key, ids] : watched)
    used.insert(key.first == Kind::folder ? key.second : key.second.parent_path());
  {
    const std::lock_guard book(book_mutex_);
    book_ = std::move(watched);
    hives_ = std::move(hives);
    unwatched_.assign(unwatched.begin(), unwatched.end());
    folders_ = used.size();
  }
  failed_ = std::move(failed);
  announced_ = std::move(announced);
  // Logged only when the limit is first passed; the flag clears once a refresh leaves nothing out,
  // so a later overrun is logged anew. The count is of targets, not of folders or providers.
  if (left_out > 0 && !limit_reached_) {
    platform::log_line(fmt::format(
        "[detection] watch limit of {} folders reached; {} more path(s) of {} are left to the rescans, "
        "which scan those providers again every time",
        services.watch_limit, left_out, batch_text({past_limit.begin(), past_limit.end()})));
  }
  limit_reached_ = left_out > 0;
}

std::vector<std::string> DetectionWatches::unwatched() const {
  const std::lock_guard hold(book_mutex_);
  return unwatched_;
}

std::size_t DetectionWatches::folders_watched() const {
  const std::lock_guard hold(book_mutex_);
  return folders_;
}

// Goes through a set, so a provider matched by several keys is named once and the ids come out
// sorted.
std::vector<std::string> DetectionWatches::providers_of(const platform::FsNotification& notification) const {
  using Kind = providers::WatchTarget::Kind;
  const std::lock_guard hold(book_mutex_);
  std::set<std::string> ids;
  const auto add = [&](Kind kind, const std::filesystem::path& path) {
    if (const auto found = book_.find({kind, path}); found != book_.end())
      ids.insert(found->second.begin(), found->second.end());
  };
  // The entry itself, the folder itself, or an entry of a watched folder.
  const auto concerning = [&](const std::filesystem::path& path) {
    // Only the direct parent is looked up: with the folder /s watched, a change to /s/a matches,
    // but one to /s/b/c does not unless /s/b or the file itself is in the book.
    add(Kind::entry, path);
    add(Kind::folder, path);
    add(Kind::folder, path.parent_path());
  };
  if (const auto* event = std::get_if<platform::FsEvent>(&notification)) {
    concerning(event->path);
  } else if (const auto* error = std::get_if<platform::FsWatchError>(&notification)) {
    if (!error->path.empty()) concerning(error->path);
    // An error without a path, or with one the book does not know, may have cost events anywhere,
    // so it is charged to every provider in the book. An ordinary event that matches nothing
    // yields no ids.
    if (ids.empty()) {
      for (const auto& [key, providers] : book_) ids.insert(providers.begin(), providers.end());
    }
  }
  return {ids.begin(), ids.end()};
}

bool DetectionWatches::concerns_registry(const platform::FsNotification& notification) const {
  const std::lock_guard hold(book_mutex_);
  if (hives_.empty()) return false;
  if (const auto* event = std::get_if<platform::FsEvent>(&notification)) return hives_.contains(event->path);
  // Unlike in providers_of, an error that names a path other than a hive does not count here; only
  // an empty path is taken to concern the hives as well.
  const auto& error = std::get<platform::FsWatchError>(notification);
  return error.path.empty() || hives_.contains(error.path);
}

// Ids are put between the quotes unescaped; an empty list gives {}.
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
    // The batch: distinct ids in the order they first came, and whether a
    // hive of the registry changed.
    std::vector<std::string> ids;
    bool registry = false;
    const auto take = [&](ChangeMessage& message) {
      if (message.registry) {
        registry = true;
      } else if (std::ranges::find(ids, message.provider_id) == ids.end()) {
        ids.push_back(std::move(message.provider_id));
      }
    };
    take(*first);
    // Fixed once per batch, so steady changes cannot put the rescan off: after a first message at
    // 0 s, those at 1.5 s and 1.9 s join it and one at 2.1 s waits for the next batch.
    const auto deadline = services.clock().monotonic_now() + kWatchBatchWindow;
    while (true) {
      auto next = channel->receive_until(deadline, services.clock(), *services.sleeper);
      // Timeout and closed both end the batch, which is still rescanned; after a closing, the
      // outer receive then ends the loop.
      if (next.outcome != ChangeChannel::Outcome::message) break;
      take(*next.message);
    }
    run_guarded("fs-watch rescan", [&] {
      if (registry) {
        // Asked once per batch, however many hive messages came. Providers already in the batch
        // through their own files are not added twice.
        for (std::string& id : providers::registry_changes(services.sources())) {
          if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
        }
      }
      // A hive that was written without a change to what any provider reads.
      if (ids.empty()) return;
      platform::log_line(fmt::format("[detection] fs change → rescanning providers: {}", batch_text(ids)));
      // The rescan drops the batch's providers from the scan cache first.
      const std::uint64_t count = rescan_and_store_catalog(services, ids);
      emit_event(services, kCatalogUpdatedEvent, catalog_updated_payload("fs-watch", count, false, &ids));
    });
  }
  channel->drop_receiver();
}

void start_detection_watcher(const DetectionHandle& handle) {
  const DetectionServices& services = *handle;
  platform::log_line("[detection] watcher started");
  if (services.fs_watch &&
      (!providers::collect_watch_paths(services.scan.windows, services.providers).empty() ||
       !watched_hives(services).empty())) {
    // Notifications that arrive before the thread below runs wait in the channel. If start fails,
    // no thread is made for it.
    auto channel = std::make_shared<ChangeChannel>();
    // The watcher holds the channel's one sender for the life of the
    // process, so the dispatch thread runs until the process exits.
    if (services.watches->start(services, channel)) {
      spawn_detection_thread(kFsWatchThread, [channel, handle] { watcher_rescan_thread(channel, handle); });
    }
  }
  // Started whether or not there is a file watcher, as the process loop does not depend on one.
  spawn_detection_thread(kLoopThread, [handle] { process_watch_loop(handle); });
}

}  // namespace quorlane::detection
