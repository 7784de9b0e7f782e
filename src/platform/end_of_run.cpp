#include "platform/end_of_run.hpp"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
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

namespace {

// How long the bound waits for its line to be written before the process
// ends without it.
constexpr std::chrono::milliseconds kLastLineWait{100};

// Says `line` from a thread of its own and waits for it at most `wait`:
// standard error may be a full pipe or a stopped terminal, and the log's
// lock may be held by a thread blocked there.
void say_at_most(std::string line, std::chrono::milliseconds wait) {
  struct Said {
    std::mutex mutex;
    std::condition_variable done;
    bool said = false;
  };
  auto said = std::make_shared<Said>();
  try {
    std::thread([said, line = std::move(line)] {
      log_line(line);
      std::lock_guard hold(said->mutex);
      said->said = true;
      said->done.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return;
  }
  std::unique_lock hold(said->mutex);
  said->done.wait_for(hold, wait, [&] { return said->said; });
}

}  // namespace

void end_process_at(EndOfRun::Clock::time_point deadline, int code) {
  try {
    std::thread([deadline, code] {
      set_current_thread_name("quorlane-end");
      std::this_thread::sleep_until(deadline);
      say_at_most("[end] the end ran out of time; the process ends now", kLastLineWait);
      // Nothing here may wait on the standard streams: no flush, no lock;
      // so the system call itself (a sanitizer's _exit flushes them first).
      (void)::syscall(SYS_exit_group, code);
      ::_exit(code);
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
