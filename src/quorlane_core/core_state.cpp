#include "quorlane_core/core_state.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace quorlane::quorlane_core {

std::uint64_t CoreClock::uptime_ms(std::chrono::steady_clock::time_point now) const {
  if (now <= start) return 0;
  const auto elapsed = now - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

SystemInfo::SystemInfo(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

void SystemInfo::refresh_cpu_usage() {
  std::ifstream in(proc_root_ / "stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return;
  // user nice system idle iowait irq softirq steal (guest times are already
  // inside user and nice).
  std::uint64_t fields[8] = {};
  for (auto& f : fields) {
    if (!(in >> f)) break;
  }
  const std::uint64_t idle = fields[3] + fields[4];
  std::uint64_t total = 0;
  for (auto f : fields) total += f;
  const std::uint64_t busy = total - idle;
  if (have_counters_ && total > last_total_) {
    const auto d_total = static_cast<double>(total - last_total_);
    const auto d_busy = busy >= last_busy_ ? static_cast<double>(busy - last_busy_) : 0.0;
    cpu_usage_ = static_cast<float>(d_busy * 100.0 / d_total);
  }
  last_busy_ = busy;
  last_total_ = total;
  have_counters_ = true;
}

void SystemInfo::refresh_cpu_frequency() {
  std::ifstream in(proc_root_ / "cpuinfo");
  frequencies_.clear();
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu MHz", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    try {
      frequencies_.push_back(static_cast<std::uint64_t>(std::stod(line.substr(colon + 1))));
    } catch (const std::exception&) {
      frequencies_.push_back(0);
    }
  }
}

void SystemInfo::refresh_memory() {
  std::ifstream in(proc_root_ / "meminfo");
  std::uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") total = kib;
    else if (key == "MemAvailable:") available = kib;
    else if (key == "SwapTotal:") swap_total = kib;
    else if (key == "SwapFree:") swap_free = kib;
  }
  total_memory_ = total * 1024;
  used_memory_ = (total > available ? total - available : 0) * 1024;
  total_swap_ = swap_total * 1024;
  used_swap_ = (swap_total > swap_free ? swap_total - swap_free : 0) * 1024;
}

namespace {
SystemInfo loaded(std::filesystem::path proc_root) {
  SystemInfo info(std::move(proc_root));
  info.refresh_cpu_usage();
  info.refresh_cpu_frequency();
  info.refresh_memory();
  return info;
}
}  // namespace

CoreSysinfo::CoreSysinfo() : sys(loaded("/proc")) {}
CoreSysinfo::CoreSysinfo(std::filesystem::path proc_root) : sys(loaded(std::move(proc_root))) {}

}  // namespace quorlane::quorlane_core
