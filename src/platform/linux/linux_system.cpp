/*
 * Reads CPU and memory figures from text files under a proc root, and free disk space through
 * statvfs. The two refresh calls parse their file and keep the result in members, which the
 * getters return without reading anything. CPU load is the difference between two readings, so it
 * stays 0 until a second one is taken at least kCpuWindow after the first.
 */
#include "platform/linux/linux_system.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "platform/linux/proc_files.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {
namespace {

// The value of a "Key:   1234 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon test makes the key match whole, so a longer name that only begins with it is
    // skipped.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc()) return std::nullopt;
    const bool kilobytes =
        std::string_view(ptr, rest.data() + rest.size()).find("kB") != std::string_view::npos;
    return kilobytes ? value * 1024 : value;
  }
  return std::nullopt;
}

}  // namespace

ProcSystemStats::ProcSystemStats(std::filesystem::path proc_root, Clock now)
    : proc_root_(std::move(proc_root)), now_(std::move(now)) {}

void ProcSystemStats::refresh_cpu() {
  const auto at = now_();
  // Returning before the stored reading is replaced lets the interval keep growing, so even very
  // frequent callers get a new figure once the window has passed.
  if (last_cpu_ && at - last_cpu_at_ < kCpuWindow) return;
  const auto stat = read_small_file(proc_root_ / "stat");
  if (!stat || !stat->starts_with("cpu ")) return;
  // user nice system idle iowait irq softirq steal (guest time is already
  // inside user and nice).
  std::istringstream line(stat->substr(4, stat->find('\n') - 4));
  std::uint64_t fields[8] = {};
  for (std::uint64_t& field : fields) {
    if (!(line >> field)) field = 0;
  }
  CpuTimes now;
  for (const std::uint64_t field : fields) now.total += field;
  now.busy = now.total - fields[3] - fields[4];
  // Counters that stood still or went back would divide by zero or wrap the unsigned difference,
  // so the old percentage is kept while the new reading still becomes the baseline. If total rises
  // by 200 and busy by 50, the load is 25 percent.
  if (last_cpu_ && now.total > last_cpu_->total && now.busy >= last_cpu_->busy) {
    cpu_percent_ = static_cast<float>(static_cast<double>(now.busy - last_cpu_->busy) /
                                      static_cast<double>(now.total - last_cpu_->total) * 100.0);
  }
  last_cpu_ = now;
  last_cpu_at_ = at;
}

void ProcSystemStats::refresh_memory() {
  const auto meminfo = read_small_file(proc_root_ / "meminfo");
  if (!meminfo) return;
  total_memory_ = meminfo_bytes(*meminfo, "MemTotal").value_or(0);
  if (const auto available = meminfo_bytes(*meminfo, "MemAvailable")) {
    available_memory_ = *available;
  } else {
    // Kernels before 3.14 have no MemAvailable.
    available_memory_ = meminfo_bytes(*meminfo, "MemFree").value_or(0) +
                        meminfo_bytes(*meminfo, "Buffers").value_or(0) +
                        meminfo_bytes(*meminfo, "Cached").value_or(0);
  }
}

Result<std::uint64_t> StatvfsDiskSpace::free_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path probe = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  for (;;) {
    struct statvfs info {};
    if (::statvfs(probe.c_str(), &info) == 0) {
      return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
    }
    const int err = errno;
    // A path that does not exist yet will live on its parent's file system.
    if ((err != ENOENT && err != ENOTDIR) || probe == probe.root_path()) {
      return std::unexpected(os_error_text(err));
    }
    // With only /data present, /data/a/b is answered after two steps up; the root check above ends
    // the climb, since the root is its own parent.
    probe = probe.parent_path();
  }
}

}  // namespace quorlane::platform::linux_backend
