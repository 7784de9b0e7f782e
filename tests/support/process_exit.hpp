#pragma once
// When a process of the test's own made its exit: the moment it called
// _exit (or exit_group from any thread), not the moment it is reaped. The
// kernel ends a process only once each of its threads has left what cannot
// be interrupted (a write to a disk that other tests keep busy, say), which
// may take seconds after the program has done its part.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quorlane::testing {

// Whether `pid` has made its exit: gone, a zombie, or with the kill pending
// on its main thread that the kernel sends every thread of a process whose
// exit another thread made.
inline bool exit_made(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return true;
  std::ifstream status(base + "/status");
  for (std::string entry; std::getline(status, entry);) {
    if (entry.rfind("SigPnd:", 0) != 0) continue;
    std::uint64_t pending = 0;
    std::istringstream(entry.substr(7)) >> std::hex >> pending;
    constexpr std::uint64_t kKill = std::uint64_t{1} << (9 - 1);
    return (pending & kKill) != 0;
  }
  return false;
}

// The time from `since` until `pid` made its exit, when it did within
// `bound`. `between` runs between two looks (reading what the process
// writes to a pipe of ours, so that it never waits on a full one); it
// sleeps a moment when there is none.
inline std::optional<std::chrono::steady_clock::duration> time_to_exit(
    pid_t pid, std::chrono::steady_clock::time_point since, std::chrono::milliseconds bound,
    const std::function<void()>& between = {}) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (exit_made(pid)) return std::chrono::steady_clock::now() - since;
    if (between) {
      between();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return std::nullopt;
}

}  // namespace quorlane::testing
