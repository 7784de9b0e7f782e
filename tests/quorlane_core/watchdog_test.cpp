#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorlane_core/watchdog.hpp"
#include "support/poison.hpp"

namespace quorlane::quorlane_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeHost : WatchdogHost {
  bool main = true;
  std::vector<Nanos> pings;  // at these offsets from the start
  std::vector<Nanos> reloads;
  std::vector<std::string> scripts;
  std::vector<std::string> lines;
  std::function<Nanos()> offset;

  bool main_window_exists() override { return main; }
  void ping() override { pings.push_back(offset()); }
  void run_in_main(const std::string& script) override {
    reloads.push_back(offset());
    scripts.push_back(script);
  }
  void log(const std::string& line) override { lines.push_back(line); }
};

// The task's waits, on a fake clock: each wait moves the clock on.
struct FakeScheduler : WatchdogScheduler {
  Clock::time_point now{};
  std::function<void()> pending;
  Nanos pending_delay{0};

  void after(Nanos delay, std::function<void()> step) override {
    pending_delay = delay;
    pending = std::move(step);
  }
  // Runs the steps due up to `until`; `before_step` runs first at each.
  void run_until(Clock::time_point until, const std::function<void(Clock::time_point)>& before_step = {}) {
    while (pending && now + pending_delay <= until) {
      now += pending_delay;
      auto step = std::move(pending);
      pending = nullptr;
      if (before_step) before_step(now);
      step();
    }
  }
};

class WatchdogTimeline : public ::testing::Test {
 protected:
  void start(Nanos pong_before_start = 1ms) {
    scheduler_->now = Clock::time_point{} + 1000s;
    start_ = scheduler_->now;
    *state_.last_pong.lock() = start_ - pong_before_start;
    host_.offset = [this] { return scheduler_->now - start_; };
    auto watchdog = std::make_shared<Watchdog>(state_, host_, "https://quorlane.test", &meter_);
    run_watchdog(watchdog, scheduler_, [this] { return scheduler_->now; });
  }
  void run_for(Nanos span, const std::function<void(Clock::time_point)>& before_step = {}) {
    scheduler_->run_until(start_ + span, before_step);
  }
  void TearDown() override { scheduler_->pending = nullptr; }  // the step holds the scheduler

  state::AppState state_;
  FakeHost host_;
  LoopHoldMeter meter_;
  std::shared_ptr<FakeScheduler> scheduler_ = std::make_shared<FakeScheduler>();
  Clock::time_point start_{};
};

TEST_F(WatchdogTimeline, ASilentPageIsReloadedAt75Then375Then675) {
  start();
  run_for(700s);
  EXPECT_EQ(host_.pings.front(), 45s);
  EXPECT_EQ(host_.pings[1], 75s);
  EXPECT_EQ(host_.pings.size(), 22u);  // 45 + 30k for k = 0..21
  EXPECT_EQ(host_.reloads, (std::vector<Nanos>{75s, 375s, 675s}));
  EXPECT_EQ(host_.scripts.front(), "location.replace('https://quorlane.test/?_cb=' + Date.now())");
  ASSERT_EQ(host_.lines.size(), 3u);
  EXPECT_EQ(host_.lines[0], "[watchdog] renderer silent for 75.001s \u2014 reloading main webview");
  // After a reload the silence is measured from the reload.
  EXPECT_EQ(host_.lines[1], "[watchdog] renderer silent for 300s \u2014 reloading main webview");
  EXPECT_TRUE(state_.last_reload.lock()->has_value());
}

TEST_F(WatchdogTimeline, ASilenceOfExactly75SecondsIsNoReload) {
  start(0ns);
  run_for(100s);
  EXPECT_TRUE(host_.reloads.empty());
  run_for(105s);
  EXPECT_EQ(host_.reloads, (std::vector<Nanos>{105s}));
}

TEST_F(WatchdogTimeline, APageThatAnswersEveryPingIsNeverReloaded) {
  start();
  run_for(2000s, [this](Clock::time_point now) {
    // The page answered the previous ping a moment after it.
    if (!host_.pings.empty()) state::record_watchdog_pong(state_, now - 29s);
  });
  EXPECT_GT(host_.pings.size(), 60u);
  EXPECT_TRUE(host_.reloads.empty());
}

TEST_F(WatchdogTimeline, WithoutTheMainWindowNothingIsSentOrLogged) {
  start();
  host_.main = false;
  run_for(800s);
  EXPECT_TRUE(host_.pings.empty());
  EXPECT_TRUE(host_.reloads.empty());
  EXPECT_TRUE(host_.lines.empty());
  EXPECT_FALSE(state_.last_reload.lock()->has_value());
  // The window is back: the silence since start-up reloads at once.
  host_.main = true;
  run_for(830s);
  EXPECT_EQ(host_.reloads, (std::vector<Nanos>{825s}));
}

TEST_F(WatchdogTimeline, TimeTheLoopIsHeldIsNoSilence) {
  start();
  // The page answers until 100 s; then a synchronous command holds the
  // loop from 101 s for 240 s (the page cannot answer meanwhile).
  run_for(100s, [this](Clock::time_point now) { state::record_watchdog_pong(state_, now - 1s); });
  meter_.begin(start_ + 101s);
  run_for(340s);  // checks during the hold see 1..2 s of silence
  meter_.end(start_ + 341s);
  EXPECT_TRUE(host_.reloads.empty());
  // Right after the hold the page answers again: still no reload.
  run_for(600s, [this](Clock::time_point now) { state::record_watchdog_pong(state_, now - 1s); });
  EXPECT_TRUE(host_.reloads.empty());
  // A page that really stops answering is still found: its last answer
  // came at 584 s, and at 675 s it has been silent for 91 s.
  run_for(700s);
  EXPECT_EQ(host_.reloads, (std::vector<Nanos>{675s}));
}

TEST_F(WatchdogTimeline, PoisonedTimesNeverStopTheTask) {
  start();
  testing::poison(state_.last_pong);
  run_for(200s);  // a poisoned last pong reads as "just now"
  EXPECT_TRUE(host_.reloads.empty());
  EXPECT_EQ(host_.pings.size(), 6u);
}

TEST(LoopHoldMeter, CountsHoldsWithinAWindowOnceAndForgetsOldOnes) {
  LoopHoldMeter meter;
  const auto t = Clock::time_point{} + 1000s;
  meter.begin(t);
  meter.begin(t + 1s);  // nested: one hold
  meter.end(t + 2s);
  EXPECT_EQ(meter.held_within(t, t + 10s), 10s);  // still running
  meter.end(t + 5s);
  meter.begin(t + 20s);
  meter.end(t + 20s + 100ms);  // too short to keep
  EXPECT_EQ(meter.held_within(t, t + 30s), 5s);
  EXPECT_EQ(meter.held_within(t + 3s, t + 4s), 1s);
  EXPECT_EQ(meter.held_within(t + 6s, t + 30s), 0s);
  meter.forget_before(t + 6s);
  EXPECT_EQ(meter.held_within(t, t + 30s), 0s);
  meter.end(t + 40s);  // an end without a begin changes nothing
  EXPECT_EQ(meter.held_within(t, t + 50s), 0s);
}

TEST(WatchdogTexts, SilenceIsSecondsWithTheirFraction) {
  EXPECT_EQ(format_silence(105500ms), "105.5s");
  EXPECT_EQ(format_silence(76s), "76s");
  EXPECT_EQ(format_silence(75s + 1ns), "75.000000001s");
  EXPECT_EQ(format_silence(75s + 120ms), "75.12s");
}

}  // namespace
}  // namespace quorlane::quorlane_core
