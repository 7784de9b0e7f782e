/*
 * Checks the starting values of AppState and how its helper functions behave when a lock is
 * poisoned, that is, when a holder left by an exception. Each value has its own lock, and a
 * poisoned one can still be taken and read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "state/app_state.hpp"
#include "support/poison.hpp"

namespace quorlane::state {
namespace {

using namespace std::chrono_literals;

TEST(AppState, StartsFromTheInitialValues) {
  // The two readings bracket the construction, which shows that last_pong starts at the time of
  // creation.
  const auto before = std::chrono::steady_clock::now();
  AppState state;
  const auto after = std::chrono::steady_clock::now();
  EXPECT_TRUE(*state.close_to_tray.lock());
  EXPECT_TRUE(state.hotkeys.lock()->empty());
  EXPECT_FALSE(state.last_reload.lock()->has_value());
  EXPECT_FALSE(*state.replay_buffer_active.lock());
  EXPECT_FALSE(*state.recording_active.lock());
  const auto pong = *state.last_pong.lock();
  EXPECT_GE(pong, before);
  EXPECT_LE(pong, after);
}

TEST(AppState, WatchdogPongStoresTheInstant) {
  AppState state;
  const auto later = std::chrono::steady_clock::now() + 5s;
  record_watchdog_pong(state, later);
  EXPECT_EQ(*state.last_pong.lock(), later);
}

TEST(AppState, WatchdogPongOnAPoisonedLockStoresNothing) {
  AppState state;
  const auto original = *state.last_pong.lock();
  // The exception unwinds through the live guard, and that is what poisons the lock.
  EXPECT_THROW(
      {
        auto guard = state.last_pong.lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  record_watchdog_pong(state, original + 10s);
  // Locking still works after that; the guard reports the poison and shows the old instant, not
  // the one 10 s later.
  auto guard = state.last_pong.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, original);
}

TEST(AppState, CloseToTrayIsSetAndRead) {
  AppState state;
  EXPECT_TRUE(close_to_tray(state));
  ASSERT_TRUE(set_close_to_tray(state, false).has_value());
  EXPECT_FALSE(close_to_tray(state));
  ASSERT_TRUE(set_close_to_tray(state, true).has_value());
  EXPECT_TRUE(close_to_tray(state));
}

TEST(AppState, APoisonedCloseToTrayRefusesChangesAndReadsAsTrue) {
  AppState state;
  // Storing false first proves that the true read at the end is the fallback and not the stored
  // value.
  ASSERT_TRUE(set_close_to_tray(state, false).has_value());
  testing::poison(state.close_to_tray);
  EXPECT_EQ(set_close_to_tray(state, true).error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(*state.close_to_tray.lock());  // unchanged
  EXPECT_TRUE(close_to_tray(state));          // yet the window is kept
}

}  // namespace
}  // namespace quorlane::state
