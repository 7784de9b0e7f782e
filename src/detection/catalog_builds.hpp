#pragma once
// One catalogue build at a time. The start-up builds and every rescan (the
// file-system, periodic and manual ones) go through one CatalogBuilds, so
// that two builds never run at once: the one stored last is the one begun
// last, and the catalogue cache is written by one build at a time.
//
// A rescan asked for while a build runs is made once that build has ended,
// and every rescan asked for meanwhile, from any trigger, shares that one
// build: a burst of requests during a long build gives exactly one more
// build. Each requester still gets the count of a build begun after its
// request and sends its own events.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace quorlane::detection {

class CatalogBuilds {
 public:
  // A rescan's build: given the provider ids whose cached scans it must
  // not use (those of every request it serves), it answers its game count.
  using Rescan = std::function<std::uint64_t(const std::vector<std::string>& invalidate)>;

  // Runs `build` once no other build runs, and holds the others off
  // meanwhile (the start-up builds).
  void run_alone(const std::function<void()>& build);

  // Asks for a rescan that begins after this call, with `invalidate` among
  // its ids; waits until it has ended and answers its game count. The
  // requester whose turn it is runs `rescan` on its own thread; the others
  // wait for it.
  std::uint64_t rescan(std::span<const std::string> invalidate, const Rescan& rescan);

  // How many rescans have begun, and how many requests wait for one (for
  // tests).
  [[nodiscard]] std::uint64_t rescans_begun() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  // A build has ended: the rescan of that number, if it was one, with its
  // count when it gave one.
  void finish(std::optional<std::uint64_t> rescan, std::optional<std::uint64_t> count);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;        // a build runs
  std::uint64_t begun_ = 0;  // rescans begun
  std::uint64_t ended_ = 0;  // rescans ended
  std::uint64_t last_count_ = 0;
  std::size_t waiting_ = 0;
  std::set<std::string> pending_;  // ids for the next rescan
};

}  // namespace quorlane::detection
