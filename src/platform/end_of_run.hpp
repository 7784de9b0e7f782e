#pragma once
// The program's one way out. Whatever asks for the end (the tray's quit,
// quit_app, a signal at the session's end), the program stops taking
// calls, writes what it holds unwritten and ends the process with its exit
// code, within a bound whatever is still in flight. Nothing is destroyed on
// the way: the threads and tasks still running keep the states they use
// until the process is gone, so none of them meets a half-destroyed
// object, and none is waited for.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorlane::platform {

class EndOfRun {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes what must not be lost; it may wait for a writer in flight, up to
  // the deadline.
  using Flush = std::function<void(Clock::time_point deadline)>;

  // Adds a flush; they run in the order they were added.
  void on_end(std::string name, Flush flush);

  // The first call asks for the end with `code` and answers true; every
  // later one answers false and changes nothing.
  bool ask(int code);
  [[nodiscard]] bool asked() const;
  [[nodiscard]] int code() const;

  // Runs every flush once, here, each given `deadline`; one that throws is
  // logged and the next runs. A second call runs none.
  void flush(Clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Flush>> flushes_;
  bool asked_ = false;
  bool flushed_ = false;
  int code_ = 0;
};

// Ends the process now with `code`: the standard streams flushed, no
// destructor and no exit handler run (threads still running keep what
// they use).
[[noreturn]] void end_process(int code);

// Ends the process with `code` at `deadline`, from a thread of its own,
// whatever runs then: the bound of an orderly end. It says so in the log
// when that takes no more than a moment, and ends the process all the same
// when standard error blocks (a full pipe, a stopped terminal); it flushes
// nothing. A process that ends before needs nothing more.
void end_process_at(EndOfRun::Clock::time_point deadline, int code);

// Takes `mutex` once no one holds it, or gives up at `deadline`: how a
// flush waits for a writer in flight. True when it was taken (and is held).
[[nodiscard]] bool lock_until(std::mutex& mutex, EndOfRun::Clock::time_point deadline);

}  // namespace quorlane::platform
