/*
 * Brings the game catalogue up in stages and announces them. Initialization claims the started
 * flag, reads both caches and publishes a saved catalogue if there is one; the init thread then
 * makes a quick build, starts the watcher and leaves a full build to another thread. Each build
 * runs inside services.builds, where its result goes into the lock-guarded DetectionState members
 * and then to the catalogue cache. A poisoned state member is skipped rather than treated as an
 * error, so the remaining steps still run.
 */
#include "detection/service.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "detection/cache_files.hpp"
#include "detection/scan/compat_stack.hpp"
#include "detection/watcher.hpp"
#include "platform/log.hpp"
#include "platform/thread_name.hpp"
#include "platform/time.hpp"
#include "platform/whole_file.hpp"
#include "wire/writer.hpp"

namespace quorlane::detection {

namespace {

// Holds no state, so one instance can serve several threads at once.
class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
    return true;
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& ready) override {
    // The predicate form checks ready() before waiting and again after each wake-up, so a spurious
    // wake-up does not end the wait. The result is dropped: a caller that must tell readiness from
    // a passed deadline has to look at its own condition, still under the lock.
    cv.wait_until(lock, deadline, ready);
  }
};

// Wall time, not steady time, because the value goes into work on files that outlast the process.
std::int64_t wall_millis(const DetectionServices& services) {
  return platform::millis_since_epoch(services.clock().wall_now());
}

// The path held by a path member, none when it is unset or poisoned.
std::optional<std::filesystem::path> copy_path(
    platform::Poisonable<std::optional<std::filesystem::path>>& member) {
  // The lock lasts only until the copy is returned, so callers do their file work without holding
  // it.
  auto path = member.lock();
  if (path.poisoned()) return std::nullopt;
  return *path;
}

// Copies instead of moving, because the callers still pass the same list to save_catalog
// afterwards.
void store_catalog(DetectionState& state, const std::vector<providers::KnownGame>& games) {
  auto catalog = state.catalog.lock();
  if (!catalog.poisoned()) *catalog = games;
}

// Callers move the report in, so whatever they need from it, such as local_scan_budget_hit, has to
// be read before this call.
void store_report(DetectionState& state, providers::ScanReport report) {
  auto stored = state.last_scan_report.lock();
  if (!stored.poisoned()) *stored = std::move(report);
}

void set_ready(DetectionState& state, bool value) {
  auto ready = state.ready.lock();
  if (!ready.poisoned()) *ready = value;
}

// Saves the catalogue when a path was copied; a failure is logged with the
// caller's words.
void save_catalog(const DetectionServices& services, const std::optional<std::filesystem::path>& path,
                  const std::vector<providers::KnownGame>& games, std::string_view caller) {
  // No path means no data directory is known or the path member is poisoned; the catalogue then
  // lives in memory only.
  if (!path) return;
  if (auto saved = save_catalog_cache(*path, games, wall_millis(services)); !saved) {
    platform::log_line(fmt::format("[detection] catalog cache save ({}) failed: {}", caller, saved.error()));
  }
}

// The unknown-game cache at the start. A file that exists but cannot be
// used holds names the user gave: it is moved aside, never overwritten.
// Answers whether later writes may go to `path`.
bool load_unknown_games(const DetectionServices& services, const std::filesystem::path& path) {
  auto loaded = load_unknown_cache(path);
  if (loaded) {
    // Programs of the compatibility stack are no games, whatever an
    // earlier run kept; the next write leaves them out of the file.
    const std::size_t stack = std::erase_if(*loaded, [](const auto& entry) {
      return providers::is_compat_stack_program(entry.second.exe_name, entry.second.exe_path);
    });
    if (stack > 0) {
      platform::log_line(fmt::format(
          "[detection] {} cached unknown game(s) are programs of the compatibility stack and are dropped",
          stack));
    }
    // The filter has already run on the private copy, so other threads never see the dropped
    // entries in the shared map.
    auto games = services.state->unknown_games.lock();
    if (!games.poisoned()) *games = std::move(*loaded);
    return true;
  }
  auto moved = platform::set_aside_damaged_file(path, wall_millis(services));
  if (!moved) {
    platform::log_line(
        fmt::format("[detection] unknown-game cache {} cannot be used ({}) and cannot be set aside "
                    "({}); it is left as it is and not written this run",
                    path.string(), loaded.error(), moved.error()));
    // False makes the caller leave unknown_cache_path unset, which turns write_unknown_cache into
    // a no-op and so protects the file.
    return false;
  }
  platform::log_line(fmt::format("[detection] unknown-game cache {} cannot be used ({}); kept as {}",
                                 path.string(), loaded.error(), moved->string()));
  // The old file now has another name, so a new one may be written at this path.
  return true;
}

}  // namespace

std::shared_ptr<Sleeper> real_sleeper() {
  // A function-local static is built once even when several threads make the first call together.
  static const auto sleeper = std::make_shared<RealSleeper>();
  return sleeper;
}

void emit_event(const DetectionServices& services, std::string_view event, std::string payload_json) {
  if (!services.events) return;
  // Events are sent between steps of the start-up threads. An exception from the sink would
  // otherwise leave detection_fast_scan_thread before the watcher and the deep scan are started.
  try {
    services.events->emit(event, std::move(payload_json));
  } catch (...) {  // a failed emit is ignored
  }
}

void emit_phase(const DetectionServices& services, std::string_view phase) {
  std::string payload;
  // The payload is a bare JSON string, quotes included, not an object.
  wire::append_json_string(payload, phase);
  emit_event(services, kPhaseEvent, std::move(payload));
}

std::string catalog_updated_payload(std::string_view trigger, std::uint64_t total_games, bool partial,
                                    const std::vector<std::string>* providers) {
  wire::Json payload = wire::Json::object();
  payload["trigger"] = std::string(trigger);
  payload["totalGames"] = total_games;
  payload["partial"] = partial;
  // A null pointer leaves the key out, while an empty list still gives an empty array.
  if (providers != nullptr) {
    wire::Json& list = payload["providers"] = wire::Json::array();
    for (const std::string& id : *providers) list.push_back(id);
  }
  return wire::dump_json(payload);
}

// The views inside `name` are copied, not their text, so they must point at storage that outlives
// the thread, as the literals of the ThreadName constants do.
void spawn_detection_thread(const ThreadName& name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      platform::set_current_thread_name(name.kernel_name);
      // An exception leaving a std::thread body would end the whole process, so the body runs
      // behind this guard.
      run_guarded(fmt::format("thread {}", name.name), body);
    }).detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("{}: {}", name.spawn_failure, e.what()));
  }
}

void run_guarded(std::string_view what_failed, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    platform::log_line(fmt::format("[detection] {} failed: {}", what_failed, e.what()));
  } catch (...) {
    platform::log_line(fmt::format("[detection] {} failed: unknown exception", what_failed));
  }
}

void detection_service_init(const DetectionHandle& handle) {
  const DetectionServices& services = *handle;
  DetectionState& state = *services.state;
  {
    // The flag is tested and set under one lock, so of two simultaneous callers only one goes on.
    // The lock is released before anything is emitted.
    auto started = state.started.lock();
    if (!started.poisoned()) {
      if (*started) {
        platform::log_line("[detection] duplicate initialization ignored — watcher already running");
        return;
      }
      *started = true;
    }
  }
  platform::log_line("[detection] service initialized");
  emit_phase(services, "starting");

  std::vector<providers::KnownGame> persisted;
  if (!services.data_dir.empty()) {
    // The error_code overload does not throw on a file-system error, so a folder that cannot be
    // created does not stop the start.
    std::error_code ignored;
    std::filesystem::create_directories(services.data_dir, ignored);
    const auto unknown_path = services.data_dir / kUnknownCacheFile;
    platform::remove_stale_temporaries(unknown_path);
    // The path is published only after loading has succeeded or the bad file has been moved, so no
    // write can reach the file before then.
    if (load_unknown_games(services, unknown_path)) {
      auto path = state.unknown_cache_path.lock();
      if (!path.poisoned()) *path = unknown_path;
    }
    const auto catalog_path = services.data_dir / kCatalogCacheFile;
    platform::remove_stale_temporaries(catalog_path);
    persisted = load_catalog_cache(catalog_path);
    auto path = state.catalog_cache_path.lock();
    if (!path.poisoned()) *path = catalog_path;
  }

  // Counted now because the list is moved away below.
  const std::uint64_t warm_count = persisted.size();
  if (warm_count > 0) {
    {
      auto catalog = state.catalog.lock();
      if (!catalog.poisoned()) *catalog = std::move(persisted);
    }
    // Set after the catalogue is stored, so whoever sees the flag raised here finds the games
    // already in place.
    set_ready(state, true);
    platform::log_line(fmt::format("[detection] warm-start: {} game(s) from persisted catalog", warm_count));
    emit_phase(services, "catalog-ready");
    emit_event(services, kReadyEvent, std::to_string(warm_count));
  }
  // The handle is captured by value; this share keeps the services alive for the detached thread.
  spawn_detection_thread(kInitThread,
                         [handle, warm_count] { detection_fast_scan_thread(handle, warm_count); });
}

void detection_fast_scan_thread(const DetectionHandle& handle, std::uint64_t warm_count) {
  const DetectionServices& services = *handle;
  emit_phase(services, "detecting-launchers");
  emit_phase(services, "scanning-libraries");
  std::uint64_t count = 0;
  bool partial = false;
  // Storing and saving belong inside the exclusive section: outside it, a slower thread could put
  // an older build over a newer one, in memory or on disk.
  services.builds->run_alone([&] {
    providers::CatalogBuild build = providers::build_catalog_fast(services.sources(), services.events.get());
    emit_phase(services, "building-catalog");
    count = build.games->size();
    // Read before the report is moved into the state below.
    partial = build.report.local_scan_budget_hit;
    DetectionState& state = *services.state;
    store_catalog(state, *build.games);
    store_report(state, std::move(build.report));
    set_ready(state, true);
    save_catalog(services, copy_path(state.catalog_cache_path), *build.games, "phase 1");
  });
  platform::log_line(fmt::format(
      "[detection] fast-path catalog ready — {} game(s) from launcher/registry providers", count));
  emit_phase(services, "catalog-ready");
  // The ready event goes out once per start. With 12 cached games, init has sent it and this line
  // is skipped; with none, it is sent here, even when the count is 0.
  if (warm_count == 0) emit_event(services, kReadyEvent, std::to_string(count));
  emit_event(services, kCatalogUpdatedEvent, catalog_updated_payload("fast-scan-complete", count, partial));

  start_detection_watcher(handle);
  // Started only after the quick build is stored, so the fuller result replaces the quick one and
  // not the other way round.
  spawn_detection_thread(kDeepThread, [handle] { detection_deep_scan_thread(handle); });
}

// Leaves the ready flag alone, since the quick build that precedes this thread has already set it.
void detection_deep_scan_thread(const DetectionHandle& handle) {
  const DetectionServices& services = *handle;
  std::uint64_t count = 0;
  bool partial = false;
  services.builds->run_alone([&] {
    providers::CatalogBuild build = providers::build_catalog(services.sources(), services.events.get());
    count = build.games->size();
    partial = build.report.local_scan_budget_hit;
    DetectionState& state = *services.state;
    store_catalog(state, *build.games);
    store_report(state, std::move(build.report));
    save_catalog(services, copy_path(state.catalog_cache_path), *build.games, "phase 2");
  });
  platform::log_line(fmt::format("[detection] deep filesystem scan complete — {} total game(s) (partial={})",
                                 count, partial));
  emit_event(services, kCatalogUpdatedEvent, catalog_updated_payload("deep-scan-complete", count, partial));
}

// Sends no catalog-updated event itself; the count is returned so that the caller can announce it
// with its own trigger.
std::uint64_t rescan_and_store_catalog(const DetectionServices& services,
                                       std::span<const std::string> invalidate) {
  // `asked` is used instead of `invalidate` because one build may serve several callers, and the
  // ids named by each of them must be dropped.
  return services.builds->rescan(invalidate, [&](const std::vector<std::string>& asked) {
    // What the watches cannot tell about is scanned again at every rescan.
    services.watches->refresh(services);
    // Both invalidation loops must come before the build, which would otherwise reuse the cached
    // scans. The refresh comes first so that unwatched() reflects the current folders.
    for (const std::string& id : asked) services.scan_cache->invalidate(id);
    for (const std::string& id : services.watches->unwatched()) services.scan_cache->invalidate(id);
    providers::CatalogBuild build = providers::build_catalog(services.sources(), services.events.get());
    const std::uint64_t count = build.games->size();
    DetectionState& state = *services.state;
    const auto path = copy_path(state.catalog_cache_path);
    store_catalog(state, *build.games);
    store_report(state, std::move(build.report));
    set_ready(state, true);
    save_catalog(services, path, *build.games, "manual rescan");
    return count;
  });
}

}  // namespace quorlane::detection
