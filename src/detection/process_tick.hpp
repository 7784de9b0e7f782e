#pragma once
// The process tick and the process loop.
//
// One tick: refresh the process table, match every process that is new
// since the last tick against the catalogue (by its Windows file name
// through the games' process names, else by its Windows path through the
// games' executable paths) or, failing that, against the unknown games
// (unknown_games.hpp); keep the running map; announce a game's first
// process with "detection://started" and its last one's end with
// "detection://stopped"; store and emit the snapshot. A launcher's own
// program or service and a game's helper (not_a_game.hpp) are never
// games, whatever the catalogue lists. A process id that
// another process took over between two ticks (its start differs) is the
// old process's end and a new process. Ticks never overlap: a tick that
// finds another one running only logs. An exception inside a tick is
// logged, and the next tick runs as usual.
//
// The loop, body of "quorlane-detection": a tick at once, then one after
// each 3-second pause, and a full rescan after the first tick that ends
// more than 300 seconds after the loop's start or the end of its last
// rescan. The rescan runs on "quorlane-detection-periodic", so that the
// ticks keep their pace however long the build takes; the next one is due
// 300 seconds after it has ended.

#include <chrono>

#include "detection/service.hpp"
#include "platform/processes.hpp"

namespace quorlane::detection {

inline constexpr std::chrono::seconds kTickPause{3};
inline constexpr std::chrono::seconds kPeriodicRescan{300};

void detection_process_tick(const DetectionServices& services, platform::ProcessTable& table);

// A tick on a fresh table made for it (the commands run one so).
void detection_process_tick_once(const DetectionServices& services);

// Never returns in the program; ends only when a test's sleeper says so.
void process_watch_loop(const DetectionHandle& handle);

}  // namespace quorlane::detection
