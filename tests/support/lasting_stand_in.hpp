// A shell script standing in for a program that runs until it is ended
// (a QEMU, a hung adb), which the program under test may leave running on
// purpose: each run writes its process id to a list beside the script, so
// that the test ends whatever is still running when it is done.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorlane::testing {

inline std::filesystem::path stand_in_list(const std::filesystem::path& script) {
  return script.parent_path() / (script.filename().string() + ".pids");
}

// The script's body (after "#!/bin/sh"): it notes its process id, then
// becomes `sleep 600`.
inline std::string lasting_stand_in_body(const std::filesystem::path& script) {
  return "echo $$ >> '" + stand_in_list(script).string() + "'\nexec sleep 600";
}

// Ends every run of the script that still runs. A listed id is signalled
// only while it is still that `sleep 600`, never a process that reused it.
inline void end_lasting_stand_ins(const std::filesystem::path& script) {
  std::ifstream list(stand_in_list(script));
  pid_t pid = 0;
  while (list >> pid) {
    const std::string file = "/proc/" + std::to_string(pid) + "/cmdline";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char line[32] = {};
    const ssize_t n = ::read(fd, line, sizeof line);
    ::close(fd);
    if (n == 10 && std::string(line, 10) == std::string("sleep\0600\0", 10)) ::kill(pid, SIGKILL);
  }
}

}  // namespace quorlane::testing
