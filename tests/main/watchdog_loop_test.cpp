// The renderer watchdog on the real event loop and its precise timers, with
// the timeline sped up: a page that never answers is reloaded at about 75,
// 375 and 675 seconds, also when the timers end early by the clock.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/bridge_harness.hpp"
#include "main/setup_hook.hpp"
#include "quorlane_core/watchdog.hpp"
#include "state/app_state.hpp"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

struct RecordingHost : quorlane_core::WatchdogHost {
  std::function<double()> offset;  // seconds of the watchdog's clock since the start
  std::vector<double> pings, reloads;
  std::vector<std::string> lines;

  bool main_window_exists() override { return true; }
  void ping() override { pings.push_back(offset()); }
  void run_in_main(const std::string&) override { reloads.push_back(offset()); }
  void log(const std::string& line) override { lines.push_back(line); }
};

// `times` start at `first` (less than `first_slack` late) and follow each
// other at least `step` apart, each less than `slack` late (the event loop
// of a busy machine may be late; it is never early).
void expect_steps(const char* what, const std::vector<double>& times, double first, double first_slack,
                  double step, double slack) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double since = i == 0 ? times[0] - first : times[i] - times[i - 1] - step;
    EXPECT_GE(since, 0.0) << what << " " << i << " at " << times[i];
    EXPECT_LT(since, i == 0 ? first_slack : slack) << what << " " << i << " at " << times[i];
  }
}

TEST(WatchdogOnTheEventLoop, ASilentPageIsReloadedOnTheTimeline) {
  ensure_core_application();
  // The timers believe that 60 seconds of the watchdog's clock pass in one
  // real second. At 57 they do not: then every timer ends 5 % early by that
  // clock, as coarse timers may, and a wait must be armed again.
  constexpr double kSpeed = 60;
  for (const double clock_rate : {kSpeed, kSpeed * 0.95}) {
    SCOPED_TRACE("clock rate " + std::to_string(clock_rate));
    const Clock::time_point origin = Clock::now();
    main_app::WatchdogPace pace;
    pace.speed = kSpeed;
    pace.clock = [origin, clock_rate] {
      return origin + std::chrono::duration_cast<Clock::duration>((Clock::now() - origin) * clock_rate);
    };
    const auto offset = [pace, origin] { return Seconds(pace.clock() - origin).count(); };

    state::AppState state;
    *state.last_pong.lock() = origin;
    RecordingHost host;
    host.offset = offset;
    QObject context;
    auto watchdog = std::make_shared<quorlane_core::Watchdog>(state, host, "https://quorlane.test");
    quorlane_core::run_watchdog(watchdog, main_app::event_loop_scheduler(&context, pace), pace.clock);

    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (offset() > 720) loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(30s, &loop, &QEventLoop::quit);  // a bound, far beyond the 12 s it takes
    loop.exec();

    // Pings at 45, 75, 105, ...: never before their time, never skipped.
    ASSERT_GE(host.pings.size(), 22u);
    expect_steps("ping", host.pings, 45, 10, 30, 20);
    // Reloads at the first check (75 s) and then at the first check at
    // least 300 s after the one before: 375, 675.
    ASSERT_EQ(host.reloads.size(), 3u);
    // (Timers that end early, unchecked, put the first at 99.75 s.)
    expect_steps("reload", host.reloads, 75, 10, 300, 25);
    ASSERT_EQ(host.lines.size(), 3u);
    // The line says how long the page was silent: from the last pong (the
    // origin) to that reload, however late a loaded machine fired it.
    const std::string_view said = host.lines[0];
    const std::string_view head = "[watchdog] renderer silent for ";
    ASSERT_TRUE(said.starts_with(head)) << said;
    const double silent = std::stod(std::string(said.substr(head.size())));
    EXPECT_NEAR(silent, host.reloads[0], 6.0) << said;
    EXPECT_TRUE(said.ends_with("s — reloading main webview")) << said;
  }
}

}  // namespace
}  // namespace quorlane::testing
