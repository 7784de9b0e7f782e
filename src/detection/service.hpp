#pragma once
// The game detection service: its start, its four threads and the one
// catalogue rescan they share.
//
//   detection_service_init (setup hook, event-loop thread)
//     loads both cache files, publishes a cached catalogue at once (warm
//     start), starts "quorlane-detection-init":
//   detection_fast_scan_thread
//     the quick build (every provider but the local scan), published,
//     cached and announced; then start_detection_watcher starts
//     "quorlane-detection-fswatch" (when there are paths to watch) and
//     "quorlane-detection" (the process loop), and last
//     "quorlane-detection-deep" runs detection_deep_scan_thread: one full
//     build, published, cached, announced.
//   The process loop hands each periodic rescan to a short thread of its
//   own, "quorlane-detection-periodic", so that its ticks keep their pace
//   while the build runs.
//
// Builds run one at a time (catalog_builds.hpp): a rescan asked for during
// a build, from any trigger, is made once that build has ended, and all
// asked for meanwhile share it.
//
// Linux keeps 15 bytes of a thread name, so the threads carry the distinct
// kernel names "quorlane-det-in", "quorlane-det-fs", "quorlane-detect",
// "quorlane-det-dp" and "quorlane-det-pr"; log lines use their full names.
// No thread is joined or stopped. An exception escaping a thread body, a
// tick or a batch is logged and the service goes on.
//
// What the service runs on is a DetectionServices value shared by its
// threads and commands (the handle); it holds no part of the application
// but a share of its DetectionState, so the threads can outlive it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/catalog_builds.hpp"
#include "detection/detection_state.hpp"
#include "detection/providers/catalog_build.hpp"
#include "detection/side_paths.hpp"
#include "platform/event_sink.hpp"
#include "platform/fs_watch.hpp"
#include "platform/processes.hpp"

namespace quorlane::detection {

// How the service's threads let time pass: real time in the program, a
// test's clock in tests.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Sleeps for `duration`. False: the calling loop is to end (only a
  // test's sleeper answers so; the program's never does).
  virtual bool sleep_for(std::chrono::nanoseconds duration) = 0;
  // Waits under `lock` until `ready()` holds, `cv` is notified and
  // `ready()` holds, or the service's clock reaches `deadline`.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& ready) = 0;
};

// Real sleeps and waits on the steady clock (the system clock's monotonic side).
[[nodiscard]] std::shared_ptr<Sleeper> real_sleeper();

// What the process tick remembers of the processes it has seen: its own,
// used only under the tick lock (process_tick.cpp).
struct TickMemory;
[[nodiscard]] std::shared_ptr<TickMemory> make_tick_memory();

// The file-system watches of the service (watcher.hpp).
class DetectionWatches;
[[nodiscard]] std::shared_ptr<DetectionWatches> make_detection_watches();

// How many folders the watches may hold at most: a share of the user's
// inotify watches, which every program of the desktop draws on. Past it,
// the providers left unwatched are scanned again at every rescan.
inline constexpr std::size_t kWatchLimit = 1024;

struct DetectionServices {
  std::shared_ptr<DetectionState> state;
  std::shared_ptr<platform::EventSink> events;  // none: events are dropped
  // The Windows side and the service's one clock (builds, ticks, records,
  // the loop's schedule, the watcher's window).
  providers::ScanContext scan;
  std::vector<providers::ProviderDescriptor> providers;  // the table, in scan order
  providers::ProviderScanCache* scan_cache = &providers::process_scan_cache();
  std::filesystem::path data_dir;  // empty: the per-user data directory is unknown
  platform::ProcessTableFactory process_tables;
  std::shared_ptr<platform::FsWatchService> fs_watch;  // none: nothing is watched
  std::shared_ptr<Sleeper> sleeper = real_sleeper();
  SidePaths paths;  // the side's drive map
  std::shared_ptr<TickMemory> tick_memory = make_tick_memory();
  std::shared_ptr<CatalogBuilds> builds = std::make_shared<CatalogBuilds>();
  std::shared_ptr<DetectionWatches> watches = make_detection_watches();
  std::size_t watch_limit = kWatchLimit;

  [[nodiscard]] const platform::Clock& clock() const { return *scan.clock; }
  [[nodiscard]] providers::CatalogSources sources() const { return {scan, providers, scan_cache}; }
};

using DetectionHandle = std::shared_ptr<const DetectionServices>;

// Event names of the service.
inline constexpr std::string_view kPhaseEvent = "detection://phase";
inline constexpr std::string_view kReadyEvent = "detection://ready";
inline constexpr std::string_view kCatalogUpdatedEvent = "detection://catalog-updated";
inline constexpr std::string_view kStartedEvent = "detection://started";
inline constexpr std::string_view kStoppedEvent = "detection://stopped";
inline constexpr std::string_view kSnapshotEvent = "detection://snapshot";

// Sends one event; a missing sink or a failed delivery is ignored.
void emit_event(const DetectionServices& services, std::string_view event, std::string payload_json);
void emit_phase(const DetectionServices& services, std::string_view phase);
// The "detection://catalog-updated" payload, members in byte order of the
// keys; `providers` only for the trigger "fs-watch".
[[nodiscard]] std::string catalog_updated_payload(std::string_view trigger, std::uint64_t total_games,
                                                  bool partial,
                                                  const std::vector<std::string>* providers = nullptr);

// One of the service's threads: the name its log lines use and the one
// the kernel shows.
struct ThreadName {
  std::string_view name;
  std::string_view kernel_name;
  std::string_view spawn_failure;  // what a failed creation is reported as
};
inline constexpr ThreadName kInitThread{"quorlane-detection-init", "quorlane-det-in", "spawn detection init"};
inline constexpr ThreadName kFsWatchThread{"quorlane-detection-fswatch", "quorlane-det-fs",
                                           "spawn fs-watch dispatch"};
inline constexpr ThreadName kLoopThread{"quorlane-detection", "quorlane-detect", "spawn detection watcher"};
inline constexpr ThreadName kDeepThread{"quorlane-detection-deep", "quorlane-det-dp",
                                        "spawn detection deep-scan"};
inline constexpr ThreadName kPeriodicThread{"quorlane-detection-periodic", "quorlane-det-pr",
                                            "spawn detection periodic rescan"};

// Starts a detached thread running `body`; an exception escaping it is
// logged as "[detection] thread <name> failed: <what>". A thread that
// cannot be created throws std::runtime_error("<spawn failure>: <error>").
void spawn_detection_thread(const ThreadName& name, std::function<void()> body);

// Runs `body`; an exception escaping it is logged as "[detection] <what
// failed>: <what>" and swallowed.
void run_guarded(std::string_view what_failed, const std::function<void()>& body);

// The service start; a second call only logs. Throws when the init thread
// cannot be created (the setup hook then fails the start).
void detection_service_init(const DetectionHandle& handle);

// The bodies of the start-up threads.
void detection_fast_scan_thread(const DetectionHandle& handle, std::uint64_t warm_count);
void detection_deep_scan_thread(const DetectionHandle& handle);

// A full build, stored (catalogue, report, ready flag) and saved to the
// catalogue cache; answers the number of games. Used by the manual,
// periodic and file-system rescans. It waits for a build that runs, then
// (or with the rescans asked for meanwhile) brings the watches in step
// with the providers' folders and drops from the scan cache the providers
// named in `invalidate` and those whose changes the watches may miss.
std::uint64_t rescan_and_store_catalog(const DetectionServices& services,
                                       std::span<const std::string> invalidate = {});

}  // namespace quorlane::detection
