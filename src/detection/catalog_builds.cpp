/*
 * Admits one build at a time through a busy flag, not by holding the mutex, so requests can still
 * register during a build. Rescans are numbered, and a request waits for the first number not yet
 * begun; one waiter runs it for all.
 */
#include "detection/catalog_builds.hpp"

namespace quorlane::detection {

void CatalogBuilds::run_alone(const std::function<void()>& build) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    busy_ = true;
  }
  try {
    build();
  } catch (...) {
    // Clears the flag on failure too; otherwise every later build would wait forever.
    finish(std::nullopt, std::nullopt);
    throw;
  }
  finish(std::nullopt, std::nullopt);
}

std::uint64_t CatalogBuilds::rescan(std::span<const std::string> invalidate, const Rescan& rescan) {
  std::unique_lock lock(mutex_);
  pending_.insert(invalidate.begin(), invalidate.end());
  // The first rescan that begins from now on serves this request.
  const std::uint64_t wanted = begun_ + 1;
  // While rescan 3 runs, two new requests both want 4. When it ends, one sets `begun_` to 4 and
  // builds; the other sleeps until `ended_` reaches 4.
  while (ended_ < wanted) {
    if (busy_ || begun_ >= wanted) {
      ++waiting_;
      changed_.wait(lock);
      --waiting_;
      continue;
    }
    busy_ = true;
    begun_ = wanted;
    // Ids added after this belong to the next rescan.
    const std::vector<std::string> ids(pending_.begin(), pending_.end());
    pending_.clear();
    lock.unlock();
    std::uint64_t count = 0;
    try {
      count = rescan(ids);
    } catch (...) {
      finish(wanted, std::nullopt);  // the waiters go on with the last count
      throw;
    }
    finish(wanted, count);
    return count;
  }
  return last_count_;
}

void CatalogBuilds::finish(std::optional<std::uint64_t> rescan, std::optional<std::uint64_t> count) {
  {
    const std::lock_guard hold(mutex_);
    busy_ = false;
    if (rescan) ended_ = *rescan;
    if (count) last_count_ = *count;
  }
  changed_.notify_all();
}

std::uint64_t CatalogBuilds::rescans_begun() const {
  const std::lock_guard hold(mutex_);
  return begun_;
}

std::size_t CatalogBuilds::waiting() const {
  const std::lock_guard hold(mutex_);
  return waiting_;
}

}  // namespace quorlane::detection
