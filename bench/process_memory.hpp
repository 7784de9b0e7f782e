#pragma once
// The memory of a process tree as the benchmarks weigh it: a process and
// every process below it (read from /proc/<pid>/task/<tid>/children), their
// proportional set size (PSS: each shared page split among its users) from
// /proc/<pid>/smaps_rollup, and the peak of their summed resident size
// while some work runs, sampled from a thread of its own.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorlane::bench {

// `root` and every process below it, `root` first.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(all[i]) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child = 0; children >> child;) all.push_back(child);
    }
  }
  return all;
}

// The process's resident size in bytes (0 once it is gone).
inline std::int64_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

// The process's PSS in bytes (0 once it is gone).
inline std::int64_t pss_bytes(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      std::int64_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// What the process itself holds resident, in bytes (0 once it is gone): its
// anonymous pages (heap, stacks, anonymous maps) and its shared-memory
// pages (RssAnon + RssShmem of /proc/<pid>/status). Unlike its PSS, this
// does not move as other processes map or unmap the libraries it uses.
inline std::int64_t held_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::int64_t kib = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) {
      std::istringstream fields(line.substr(line.find(':') + 1));
      std::int64_t part = 0;
      fields >> part;
      kib += part;
    }
  }
  return kib * 1024;
}

// What a process is, for a summary: its name, and the web engine's
// `--type=` for its helpers ("renderer", "zygote", "utility", ...).
inline std::string process_role(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string name;
  std::string arg;
  for (bool first = true; std::getline(in, arg, '\0'); first = false) {
    if (first) name = arg.substr(0, arg.find(' ')).substr(arg.substr(0, arg.find(' ')).rfind('/') + 1);
    // The engine's helpers write their arguments over their first one.
    if (const auto type = arg.find("--type="); type != std::string::npos) {
      name += ":" + arg.substr(type + 7, arg.find(' ', type) - type - 7);
    }
  }
  return name;
}

struct TreeMemory {
  std::int64_t pss = 0;
  std::size_t processes = 0;
  std::string parts;  // "role PSS MiB" of each process
};

inline TreeMemory tree_memory(pid_t root) {
  TreeMemory sum;
  for (pid_t pid : process_tree(root)) {
    const std::int64_t pss = pss_bytes(pid);
    sum.pss += pss;
    ++sum.processes;
    sum.parts +=
        (sum.parts.empty() ? "" : ", ") + process_role(pid) + " " + std::to_string(pss / (1 << 20)) + " MiB";
  }
  return sum;
}

// Samples the summed resident size of the tree below `root` every 2 ms
// until stop(), which answers the largest sum seen.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t root)
      : thread_([this, root] {
          while (!stop_.load()) {
            std::int64_t sum = 0;
            for (pid_t pid : process_tree(root)) sum += resident_bytes(pid);
            if (sum > peak_.load()) peak_.store(sum);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  ~PeakSampler() { stop(); }

  std::int64_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> peak_{0};
  std::thread thread_;
};

}  // namespace quorlane::bench
