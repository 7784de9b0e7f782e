#pragma once
// The renderer watchdog: pings the main window's page every 30 seconds and,
// when the page has not answered (`watchdog_pong`) for more than 75 seconds,
// reloads the remote web application there, at most once every 300 seconds.
//
// Time during which a synchronous command holds the event loop does not
// count as silence: the page cannot answer while the loop is held, and a
// slow command (a large clip's bytes read whole) must not make the
// watchdog reload the page right after it. The bridge reports those holds
// to a LoopHoldMeter. The bodies that wait run off the loop, on threads of
// their own, and hold no loop: the page answers meanwhile, and their time
// is not held.
//
// The watchdog itself is a step function over instants; a scheduler gives
// it its waits (the program: timers of the async runtime, each step run on
// the event-loop thread; tests: a fake that advances a fake clock).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "state/app_state.hpp"

namespace quorlane::quorlane_core {

using state::MonotonicInstant;
using Nanos = std::chrono::nanoseconds;

inline constexpr std::chrono::seconds kWatchdogFirstPing{45};
inline constexpr std::chrono::seconds kWatchdogInterval{30};
inline constexpr std::chrono::seconds kWatchdogSilence{75};
inline constexpr std::chrono::seconds kWatchdogCooldown{300};

// Records when synchronous commands held the event loop. begin/end come
// from the event-loop thread (nested calls count once); the watchdog asks
// from wherever it runs.
class LoopHoldMeter {
 public:
  // Holds shorter than this are not kept: they cannot make a page look silent.
  static constexpr std::chrono::milliseconds kShortestKept{250};

  void begin(MonotonicInstant at);
  void end(MonotonicInstant at);

  // How much of [from, to] the loop was held, the hold still running included.
  [[nodiscard]] Nanos held_within(MonotonicInstant from, MonotonicInstant to) const;
  // Drops holds that ended before `before`.
  void forget_before(MonotonicInstant before);

  // A hold for the life of the object.
  class Scope {
   public:
    Scope(LoopHoldMeter* meter, std::function<MonotonicInstant()> clock)
        : meter_(meter), clock_(std::move(clock)) {
      if (meter_ != nullptr) meter_->begin(clock_());
    }
    ~Scope() {
      if (meter_ != nullptr) meter_->end(clock_());
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    LoopHoldMeter* meter_;
    std::function<MonotonicInstant()> clock_;
  };

 private:
  mutable std::mutex mutex_;
  int depth_ = 0;
  MonotonicInstant started_{};
  std::deque<std::pair<MonotonicInstant, MonotonicInstant>> holds_;
};

// What the watchdog does to the application.
class WatchdogHost {
 public:
  virtual ~WatchdogHost() = default;
  [[nodiscard]] virtual bool main_window_exists() = 0;
  // Broadcasts "watchdog://ping" (payload null); failures are dropped.
  virtual void ping() = 0;
  // Runs `script` in the main window's page; failures are dropped.
  virtual void run_in_main(const std::string& script) = 0;
  // One line on standard error (the line feed is added).
  virtual void log(const std::string& line) = 0;
};

// "location.replace('<origin>/?_cb=' + Date.now())".
[[nodiscard]] std::string watchdog_reload_script(std::string_view remote_origin);

// Seconds with up to nine fraction digits, trailing zeros dropped, then
// "s": 105.5s, 76s, 75.000000001s.
[[nodiscard]] std::string format_silence(Nanos silence);

class Watchdog {
 public:
  Watchdog(state::AppState& state, WatchdogHost& host, std::string remote_origin,
           LoopHoldMeter* meter = nullptr);

  // The wait before the first step.
  [[nodiscard]] Nanos first_delay() const { return kWatchdogFirstPing; }
  // One step at `now`: after the first, the check (and maybe a reload),
  // then the ping. Answers the wait before the next step.
  Nanos wake(MonotonicInstant now);

 private:
  void check(MonotonicInstant now);

  state::AppState& state_;
  WatchdogHost& host_;
  std::string reload_script_;
  LoopHoldMeter* meter_;
  bool pinged_ = false;
};

// Gives the watchdog its waits: runs `step` once, `delay` from now.
class WatchdogScheduler {
 public:
  virtual ~WatchdogScheduler() = default;
  virtual void after(Nanos delay, std::function<void()> step) = 0;
};

// Runs the watchdog for good: waits its first delay, then steps and waits
// what each step answers. `clock` reads the monotonic instant of a step.
void run_watchdog(std::shared_ptr<Watchdog> watchdog, std::shared_ptr<WatchdogScheduler> scheduler,
                  std::function<MonotonicInstant()> clock);

}  // namespace quorlane::quorlane_core
