#include "detection/process_tick.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "detection/providers/provider_table.hpp"
#include "detection/scan/not_a_game.hpp"
#include "detection/scan/text.hpp"
#include "detection/unknown_games.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"

namespace quorlane::detection {

namespace {

using providers::KnownGame;
using providers::to_lower_unicode;

// The catalogue's lookups, built once per tick: the first game (in
// catalogue order) for each lower-cased process name and each executable
// path.
struct CatalogIndex {
  std::unordered_map<std::string, const KnownGame*> by_name;
  std::unordered_map<std::string, const KnownGame*> by_path;

  explicit CatalogIndex(const std::vector<KnownGame>& catalog) {
    by_name.reserve(catalog.size() * 2);
    for (const KnownGame& game : catalog) {
      for (const std::string& name : game.process_names) by_name.try_emplace(to_lower_unicode(name), &game);
      if (game.executable_path && !game.executable_path->empty()) {
        by_path.try_emplace(windows_path_key(*game.executable_path), &game);
      }
    }
  }

  // `path_key`: windows_path_key of the process's path.
  [[nodiscard]] const KnownGame* match(const std::string& lower_name,
                                       const std::optional<std::string>& path_key) const {
    if (const auto found = by_name.find(lower_name); found != by_name.end()) return found->second;
    if (path_key) {
      if (const auto found = by_path.find(*path_key); found != by_path.end()) return found->second;
    }
    return nullptr;
  }
};

// One process as the tick sees it.
struct Seen {
  const platform::ProcessInfo* process;
  std::optional<std::string> path;  // Windows text
  std::int64_t started_ms;
  const KnownGame* game;  // its catalogue game, if any
  bool rejected;          // judged no game at an earlier tick, and unchanged since
};

}  // namespace

// What the ticks remember of each process: its Windows view, and whether
// it was judged no game. The judgement of one process (same id, start,
// name and path) does not change while it runs, so a rejected process is
// not read and scored again at every tick; its name and path are still
// matched against the catalogue of the moment.
struct TickMemory {
  struct Process {
    std::int64_t started_ms = 0;
    std::string name;
    std::optional<std::string> reported_path;
    std::string lower_name;
    std::optional<std::string> path;      // Windows text
    std::optional<std::string> path_key;  // windows_path_key of it
    bool rejected = false;
    // A launcher's own program or a game's helper: never a game, whatever
    // the catalogue lists.
    bool never_game = false;
  };
  std::unordered_map<std::uint32_t, Process> processes;
  // The catalogue of the last tick and its index, made anew only when the
  // published catalogue differs.
  std::vector<KnownGame> catalog;
  std::optional<CatalogIndex> index;
};

std::shared_ptr<TickMemory> make_tick_memory() { return std::make_shared<TickMemory>(); }

namespace {

RunningGame running_known(const KnownGame& game, const Seen& seen) {
  RunningGame running;
  running.id = game.id;
  running.name = game.name;
  running.exe_name = seen.process->name;
  running.exe_path = seen.path;
  running.pid = seen.process->pid;
  running.started_at = seen.started_ms;
  running.process_started_at = seen.started_ms;
  running.icon_url = game.icon_url;
  running.cover_url = game.cover_url;
  running.icon_color = game.icon_color;
  running.source = game.source;
  running.known = true;
  running.confidence = 1.0F;
  return running;
}

// "pid=… exe=…": a process as a log line names it; its executable's name is
// any process's choosing, so it goes through the echo.
std::string process_text(const RunningGame& game) {
  return fmt::format("pid={} exe={}", game.pid, platform::echo_text(game.exe_name));
}

std::string detected_line(bool announced, const RunningGame& game, const ClassifiedProcess* unknown) {
  const std::string_view lead = announced ? "game detected" : "duplicate detection ignored";
  const std::string name = platform::echo_text(game.name);
  if (game.known) {
    return fmt::format("[detection] {} {} → {} ({})", lead, process_text(game), name,
                       platform::echo_text(game.source));
  }
  if (unknown != nullptr && unknown->kind == ClassifiedProcess::Kind::created) {
    return fmt::format("[detection] {} {} conf={:.2f} → {}", lead, process_text(game), unknown->score, name);
  }
  return fmt::format("[detection] {} {} → {}", lead, process_text(game), name);
}

void tick_body(const DetectionServices& services, platform::ProcessTable& table,
               std::chrono::steady_clock::time_point started) {
  DetectionState& state = *services.state;
  table.refresh();
  TickMemory& memory = *services.tick_memory;
  {
    auto published = state.catalog.lock();
    const std::vector<KnownGame> none;
    const std::vector<KnownGame>& now = published.poisoned() ? none : *published;
    if (!memory.index || memory.catalog != now) {
      memory.index.reset();
      memory.catalog = now;
    }
  }
  if (!memory.index) memory.index.emplace(memory.catalog);
  const std::vector<KnownGame>& catalog = memory.catalog;
  const CatalogIndex& index = *memory.index;
  std::unordered_map<std::uint32_t, RunningGame> previous;
  {
    auto running = state.running_games.lock();
    if (!running.poisoned()) previous = *running;
  }
  const std::int64_t now = platform::millis_since_epoch(services.clock().wall_now());

  // The earliest start known for each lower-cased game id.
  std::unordered_map<std::string, std::int64_t> earliest;
  for (const auto& [pid, game] : previous) {
    const std::string id = to_lower_unicode(game.id);
    const auto [at, inserted] = earliest.try_emplace(id, game.started_at);
    if (!inserted && game.started_at < at->second) at->second = game.started_at;
  }
  std::unordered_set<std::string> previously_running;
  for (const auto& [id, start] : earliest) previously_running.insert(id);

  const auto processes = table.processes();
  std::unordered_map<std::uint32_t, TickMemory::Process> remembered;
  remembered.reserve(processes.size());
  std::vector<Seen> seen;
  seen.reserve(processes.size());
  for (const platform::ProcessInfo& process : processes) {
    const std::int64_t started_ms = process.start_time_s * 1000;
    TickMemory::Process known;
    if (auto before = memory.processes.extract(process.pid);
        before && before.mapped().started_ms == started_ms && before.mapped().name == process.name &&
        before.mapped().reported_path == process.exe_path) {
      known = std::move(before.mapped());
    } else {
      known = {started_ms,
               process.name,
               process.exe_path,
               to_lower_unicode(process.name),
               services.paths.windows_path(process.exe_path),
               std::nullopt,
               false};
      if (known.path) known.path_key = windows_path_key(*known.path);
      known.never_game = providers::not_a_game_process(known.lower_name, known.path,
                                                       providers::launcher_not_a_game_rows()) != nullptr;
    }
    Seen one{&process, known.path, started_ms,
             known.never_game ? nullptr : index.match(known.lower_name, known.path_key),
             known.rejected || known.never_game};
    if (one.game != nullptr) {
      const auto [at, inserted] = earliest.try_emplace(to_lower_unicode(one.game->id), one.started_ms);
      if (!inserted && one.started_ms < at->second) at->second = one.started_ms;
    }
    remembered.insert_or_assign(process.pid, std::move(known));
    seen.push_back(std::move(one));
  }

  std::unordered_map<std::uint32_t, RunningGame> current;
  current.reserve(previous.size());
  std::vector<RunningGame> vanished;
  std::unordered_set<std::string> started_now;
  for (const Seen& one : seen) {
    if (auto kept = previous.extract(one.process->pid)) {
      if (kept.mapped().process_started_at == one.started_ms) {
        const RunningGame& game = kept.mapped();
        platform::log_line(fmt::format("[detection] duplicate detection ignored {} → {}", process_text(game),
                                       platform::echo_text(game.name)));
        current.insert(std::move(kept));
        continue;
      }
      // Another process took the id over: the old one has ended.
      vanished.push_back(std::move(kept.mapped()));
    }
    std::optional<ClassifiedProcess> unknown;
    RunningGame game;
    if (one.game != nullptr) {
      game = running_known(*one.game, one);
    } else {
      if (one.rejected) continue;
      unknown = classify_unknown_process(services, one.process->name, one.path, one.process->pid,
                                         one.started_ms, now);
      if (!unknown) {
        remembered.at(one.process->pid).rejected = true;
        continue;
      }
      game = unknown->game;
    }
    const std::string id = to_lower_unicode(game.id);
    if (const auto at = earliest.find(id); at != earliest.end()) game.started_at = at->second;
    const bool announced = !previously_running.contains(id) && !started_now.contains(id);
    platform::log_line(detected_line(announced, game, unknown ? &*unknown : nullptr));
    if (announced) {
      emit_event(services, kStartedEvent, running_game_json(game));
      started_now.insert(id);
    }
    earliest.insert_or_assign(id, game.started_at);
    current.insert_or_assign(game.pid, std::move(game));
  }

  memory.processes = std::move(remembered);
  for (auto& [pid, game] : previous) vanished.push_back(std::move(game));
  std::unordered_set<std::string> still_running;
  for (const auto& [pid, game] : current) still_running.insert(to_lower_unicode(game.id));
  std::unordered_set<std::string> stopped_now;
  for (const RunningGame& game : vanished) {
    const std::string id = to_lower_unicode(game.id);
    if (still_running.contains(id)) {
      platform::log_line(
          fmt::format("[detection] duplicate stop ignored {} → {} still running in another PID",
                      process_text(game), platform::echo_text(game.name)));
    } else if (stopped_now.contains(id)) {
      platform::log_line(fmt::format("[detection] duplicate stop ignored {} → {}", process_text(game),
                                     platform::echo_text(game.name)));
    } else {
      stopped_now.insert(id);
      platform::log_line(
          fmt::format("[detection] stopped {} → {}", process_text(game), platform::echo_text(game.name)));
      emit_event(services, kStoppedEvent, running_game_json(game));
    }
  }

  DetectionSnapshot snapshot;
  {
    auto unknown = state.unknown_games.lock();
    snapshot.unknown_cached_count = unknown.poisoned() ? 0 : unknown->size();
  }
  snapshot.running.reserve(current.size());
  std::vector<std::reference_wrapper<const RunningGame>> order;
  order.reserve(current.size());
  for (const auto& [pid, game] : current) {
    snapshot.running.push_back(clone_running_game(game));
    order.emplace_back(game);
  }
  sort_primary_candidates(order);
  if (!order.empty()) snapshot.primary = clone_running_game(order.front().get());
  snapshot.installed_count = catalog.size();
  const auto scan_ms = platform::elapsed_millis(started, services.clock().monotonic_now());
  snapshot.last_scan_ms = static_cast<std::int64_t>(scan_ms);
  const std::string primary_name = snapshot.primary ? platform::echo_text(snapshot.primary->name) : "-";
  const std::size_t running_count = snapshot.running.size();
  {
    auto running = state.running_games.lock();
    if (!running.poisoned()) *running = std::move(current);
  }
  const std::string payload = snapshot_json(snapshot);
  {
    auto stored = state.last_snapshot.lock();
    if (!stored.poisoned()) *stored = std::move(snapshot);
  }
  emit_event(services, kSnapshotEvent, payload);
  platform::log_line(fmt::format("[detection] tick: procs={} catalog={} running={} primary={} scan_ms={}",
                                 processes.size(), catalog.size(), running_count, primary_name, scan_ms));
}

}  // namespace

void detection_process_tick(const DetectionServices& services, platform::ProcessTable& table) {
  const auto started = services.clock().monotonic_now();
  auto tick = services.state->tick_lock.try_lock();
  if (!tick) {
    platform::log_line("[detection] duplicate detection ignored — scan already in progress");
    return;
  }
  // The tick lock guards no data: a tick that failed while holding it left
  // nothing half done, so the mark is cleared and ticks go on.
  if (tick->poisoned()) tick->clear_poison();
  run_guarded("tick", [&] { tick_body(services, table, started); });
}

void detection_process_tick_once(const DetectionServices& services) {
  if (!services.process_tables) return;
  const auto table = services.process_tables();
  detection_process_tick(services, *table);
}

namespace {

// The periodic rescan of one loop: whether one runs, and when the last one
// ended (at first, when the loop began).
class PeriodicRescans {
 public:
  explicit PeriodicRescans(std::chrono::steady_clock::time_point start) : last_end_(start) {}

  // Whether one is due at `now`; it counts as running from then on.
  bool begin_if_due(std::chrono::steady_clock::time_point now) {
    const std::lock_guard hold(mutex_);
    if (running_ || now - last_end_ <= kPeriodicRescan) return false;
    running_ = true;
    return true;
  }
  void end(std::chrono::steady_clock::time_point now) {
    const std::lock_guard hold(mutex_);
    running_ = false;
    last_end_ = now;
  }

 private:
  std::mutex mutex_;
  bool running_ = false;
  std::chrono::steady_clock::time_point last_end_;
};

}  // namespace

void process_watch_loop(const DetectionHandle& handle) {
  const DetectionServices& services = *handle;
  if (!services.process_tables) return;
  const auto table = services.process_tables();
  const auto periodic = std::make_shared<PeriodicRescans>(services.clock().monotonic_now());
  table->refresh();
  while (true) {
    detection_process_tick(services, *table);
    // The rescan runs on a thread of its own: the ticks go on meanwhile.
    if (periodic->begin_if_due(services.clock().monotonic_now())) {
      try {
        spawn_detection_thread(kPeriodicThread, [handle, periodic] {
          const DetectionServices& own = *handle;
          run_guarded("periodic rescan", [&] {
            const std::uint64_t count = rescan_and_store_catalog(own);
            emit_event(own, kCatalogUpdatedEvent, catalog_updated_payload("periodic", count, false));
          });
          periodic->end(own.clock().monotonic_now());
        });
      } catch (const std::exception& e) {
        periodic->end(services.clock().monotonic_now());
        platform::log_line(fmt::format("[detection] periodic rescan failed: {}", e.what()));
      }
    }
    if (!services.sleeper->sleep_for(kTickPause)) return;
  }
}

}  // namespace quorlane::detection
