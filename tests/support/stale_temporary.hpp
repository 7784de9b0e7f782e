#pragma once
// A temporary file beside `target` named as an atomic write names it, left
// by a writer that is gone: a child process that has exited and been
// reaped. For tests that a writer clears what a killed one left.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorlane::testing {

// The id of a process that is gone: a child that has exited and been reaped.
inline pid_t dead_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

inline std::filesystem::path plant_stale_temporary(const std::filesystem::path& target) {
  const pid_t child = dead_process_id();
  const auto temp =
      target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(child) + "-0");
  std::ofstream(temp) << "half a write";
  return temp;
}

}  // namespace quorlane::testing
