#pragma once
// The folder of a test that ran programs: who still uses it, and its
// clean-up, which never fails the test. A program's web engine runs helper
// processes that outlive the program for a moment and write into its data
// folder meanwhile (a removal racing one of them meets files that vanish);
// the folder goes once they have ended.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quorlane::testing {

// The processes other than this one whose environment names `root` or a
// path below it (their home, runtime or data folder there): the programs a
// test started there, their engines' helpers and whatever they started.
inline std::vector<pid_t> processes_using(const std::filesystem::path& root) {
  std::vector<pid_t> found;
  const std::string path = root.lexically_normal().string();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const std::string file = "/proc/" + std::string(entry->d_name) + "/environ";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string environ;
    char buffer[8192];
    ssize_t n = 0;
    while (environ.size() < (1u << 20) && (n = ::read(fd, buffer, sizeof buffer)) > 0)
      environ.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // "NAME=<root>" or "NAME=<root>/...", each variable ending in NUL.
    for (std::size_t at = environ.find("=" + path); at != std::string::npos;
         at = environ.find("=" + path, at + 1)) {
      const std::size_t after = at + 1 + path.size();
      if (after == environ.size() || environ[after] == '\0' || environ[after] == '/') {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

// Waits (at most `bound`) until no process uses `root`, then removes it
// with the non-throwing removal, again a few times while something still
// writes there. What is left is said on standard error; the test goes on.
inline void remove_test_folder(const std::filesystem::path& root,
                               std::chrono::milliseconds bound = std::chrono::seconds(15)) {
  if (root.empty()) return;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!processes_using(root).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::error_code error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    error.clear();
    std::filesystem::remove_all(root, error);
    if (!error && !std::filesystem::exists(root, error)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::fprintf(stderr, "left the test folder %s: %s\n", root.c_str(), error.message().c_str());
}

}  // namespace quorlane::testing
