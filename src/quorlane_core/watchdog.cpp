/*
 * Decides from instants when a silent page is to be reloaded. run_watchdog() chains single timers,
 * and each step calls wake(), which judges the silence since the last pong before it sends the
 * next ping. Time recorded by LoopHoldMeter is taken off that silence. The instants of the last
 * pong and the last reload live in AppState, each behind its own lock.
 */
#include "quorlane_core/watchdog.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorlane::quorlane_core {

// ---------------------------------------------------------------- LoopHoldMeter

void LoopHoldMeter::begin(MonotonicInstant at) {
  std::lock_guard hold(mutex_);
  // Only the outermost begin sets the start: begins at 0 s and 1 s with ends at 2 s and 3 s make
  // one hold from 0 to 3.
  if (depth_++ == 0) started_ = at;
}

void LoopHoldMeter::end(MonotonicInstant at) {
  std::lock_guard hold(mutex_);
  // An end without a begin is ignored; a negative depth would keep the next begin from setting its
  // start.
  if (depth_ == 0) return;
  if (--depth_ != 0) return;
  // Holds are appended in the order they end, which lets forget_before() stop at the first one
  // recent enough to keep.
  if (at - started_ >= kShortestKept) holds_.emplace_back(started_, at);
}

Nanos LoopHoldMeter::held_within(MonotonicInstant from, MonotonicInstant to) const {
  std::lock_guard hold(mutex_);
  Nanos total{0};
  auto add = [&](MonotonicInstant a, MonotonicInstant b) {
    // Clips a hold to the span asked for: one from 10 s to 20 s adds 5 s to a span from 15 s to 40
    // s, and one outside it adds nothing.
    const auto lo = std::max(a, from);
    const auto hi = std::min(b, to);
    if (hi > lo) total += hi - lo;
  };
  for (const auto& [a, b] : holds_) add(a, b);
  if (depth_ > 0) add(started_, to);
  return total;
}

void LoopHoldMeter::forget_before(MonotonicInstant before) {
  std::lock_guard hold(mutex_);
  while (!holds_.empty() && holds_.front().second < before) holds_.pop_front();
}

// ---------------------------------------------------------------- texts

std::string watchdog_reload_script(std::string_view remote_origin) {
  // The page evaluates Date.now() itself, so the script is built once and still gives a new query
  // on each run.
  return fmt::format("location.replace('{}/?_cb=' + Date.now())", remote_origin);
}

std::string format_silence(Nanos silence) {
  if (silence < Nanos::zero()) silence = Nanos::zero();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(silence);
  auto fraction = static_cast<std::uint64_t>((silence - secs).count());
  if (fraction == 0) return fmt::format("{}s", secs.count());
  // The padding keeps the place value: 1 ns becomes "000000001", and half a second "500000000",
  // which is cut to "5".
  std::string digits = fmt::format("{:09}", fraction);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", secs.count(), digits);
}

// ---------------------------------------------------------------- Watchdog

Watchdog::Watchdog(state::AppState& state, WatchdogHost& host, std::string remote_origin,
                   LoopHoldMeter* meter)
    : state_(state), host_(host), reload_script_(watchdog_reload_script(remote_origin)), meter_(meter) {}

Nanos Watchdog::wake(MonotonicInstant now) {
  // The first step only pings, since no earlier ping could have been answered.
  if (pinged_) check(now);
  pinged_ = true;
  if (host_.main_window_exists()) host_.ping();
  return kWatchdogInterval;
}

void Watchdog::check(MonotonicInstant now) {
  // With a poisoned lock this stays `now`, so the silence is 0 at most and no reload follows.
  MonotonicInstant last_pong = now;
  {
    auto guard = state_.last_pong.lock();
    if (!guard.poisoned()) last_pong = *guard;
  }
  Nanos silence = now - last_pong;
  if (meter_ != nullptr) {
    silence -= meter_->held_within(last_pong, now);
    // Holds before the last answer can never count again.
    meter_->forget_before(last_pong);
  }
  // With a last pong at 0 s and checks at 75 s and 105 s, the first is not over the limit and the
  // second reloads.
  if (silence <= kWatchdogSilence) return;

  std::optional<MonotonicInstant> last_reload;
  {
    auto guard = state_.last_reload.lock();
    if (!guard.poisoned()) last_reload = *guard;
  }
  // The last pong is left alone here, so the silence keeps growing and a later step can still
  // reload.
  if (last_reload && now - *last_reload < kWatchdogCooldown) return;
  if (!host_.main_window_exists()) return;

  host_.log(fmt::format("[watchdog] renderer silent for {} \u2014 reloading main webview",
                        format_silence(silence)));
  host_.run_in_main(reload_script_);
  {
    auto guard = state_.last_reload.lock();
    if (!guard.poisoned()) *guard = now;
  }
  {
    // Silence counts from the reload on, so the old page's silence is not charged to the new one.
    auto guard = state_.last_pong.lock();
    if (!guard.poisoned()) *guard = now;
  }
}

// ---------------------------------------------------------------- driver

namespace {

void schedule(std::shared_ptr<Watchdog> watchdog, std::shared_ptr<WatchdogScheduler> scheduler,
              std::function<MonotonicInstant()> clock, Nanos delay) {
  // Taken first because the pointer is moved into the closure below, which then keeps the
  // scheduler alive.
  auto& s = *scheduler;
  s.after(delay,
          [watchdog = std::move(watchdog), scheduler = std::move(scheduler), clock = std::move(clock)] {
            const Nanos next = watchdog->wake(clock());
            // The next wait is set only after the step is done. The captures are const here, so
            // the next closure gets copies.
            schedule(watchdog, scheduler, clock, next);
          });
}

}  // namespace

void run_watchdog(std::shared_ptr<Watchdog> watchdog, std::shared_ptr<WatchdogScheduler> scheduler,
                  std::function<MonotonicInstant()> clock) {
  // Read before the pointer is moved away in the next call.
  const Nanos first = watchdog->first_delay();
  schedule(std::move(watchdog), std::move(scheduler), std::move(clock), first);
}

}  // namespace quorlane::quorlane_core
