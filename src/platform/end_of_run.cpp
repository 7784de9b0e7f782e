#include "platform/end_of_run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "platform/log.hpp"
#include "platform/thread_name.hpp"

namespace quorlane::platform {

void EndOfRun::on_end(std::string name, Flush flush) {
  std::lock_guard hold(mutex_);
  flushes_.emplace_back(std::move(name), std::move(flush));
}

bool EndOfRun::ask(int code) {
  std::lock_guard hold(mutex_);
  if (asked_) return false;
  asked_ = true;
  code_ = code;
  return true;
}

bool EndOfRun::asked() const {
  std::lock_guard hold(mutex_);
  return asked_;
}

int EndOfRun::code() const {
  std::lock_guard hold(mutex_);
  return code_;
}

void EndOfRun::flush(Clock::time_point deadline) {
  std::vector<std::pair<std::string, Flush>> flushes;
  {
    std::lock_guard hold(mutex_);
    if (flushed_) return;
    flushed_ = true;
    flushes = flushes_;
  }
  for (const auto& [name, flush] : flushes) {
    try {
      flush(deadline);
    } catch (const std::exception& e) {
      log_line(fmt::format("[end] writing {} failed: {}", name, e.what()));
    } catch (...) {
      log_line(fmt::format("[end] writing {} failed", name));
    }
  }
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void end_process_at(EndOfRun::Clock::time_point deadline, int code) {
  try {
    std::thread([deadline, code] {
      set_current_thread_name("quorlane-end");
      std::this_thread::sleep_until(deadline);
      log_line("[end] the end ran out of time; the process ends now");
      end_process(code);
    }).detach();
  } catch (const std::exception&) {
    // No thread to be had: the end goes on without its bound.
  }
}

bool lock_until(std::mutex& mutex, EndOfRun::Clock::time_point deadline) {
  while (!mutex.try_lock()) {
    if (EndOfRun::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quorlane::platform
