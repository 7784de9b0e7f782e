/*
 * Splits a text into lines and hands each to the installed sink or, with a time stamp, to standard
 * error. The sink is read once per call, so one text goes whole to one destination.
 */
#include "platform/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quorlane::platform {

namespace {

std::atomic<LogSink*> installed{nullptr};
std::mutex stderr_lock;

}  // namespace

std::string log_stamp(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // floor rounds down also before 1970, which keeps the milliseconds within 0 to 999: half a
  // second before the epoch is second -1 and 500 ms.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  if (::localtime_r(&whole, &local) == nullptr) local = std::tm{};
  return fmt::format("{:02}:{:02}:{:02}.{:03} ", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

void log_line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  LogSink* sink = installed.load(std::memory_order_acquire);
  const std::string stamp = sink == nullptr ? log_stamp(std::chrono::system_clock::now()) : std::string();
  std::string whole;
  while (true) {
    const std::size_t end = line.find('\n');
    const std::string_view one = line.substr(0, end);
    if (sink != nullptr) {
      sink->write_line(one);
    } else {
      // Lines are gathered first and written with one call under the lock, so texts from several
      // threads do not mix.
      whole.append(stamp).append(one).push_back('\n');
    }
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  if (sink != nullptr) return;
  const std::lock_guard<std::mutex> hold(stderr_lock);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

LogSink* set_log_sink(LogSink* sink) { return installed.exchange(sink, std::memory_order_acq_rel); }

}  // namespace quorlane::platform
