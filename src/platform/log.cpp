#include "platform/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace quorlane::platform {

namespace {

std::atomic<LogSink*> installed{nullptr};
std::mutex stderr_lock;

}  // namespace

void log_line(std::string_view line) {
  if (LogSink* sink = installed.load(std::memory_order_acquire)) {
    sink->write_line(line);
    return;
  }
  std::string whole(line);
  whole.push_back('\n');
  const std::lock_guard<std::mutex> hold(stderr_lock);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

LogSink* set_log_sink(LogSink* sink) { return installed.exchange(sink, std::memory_order_acq_rel); }

}  // namespace quorlane::platform
