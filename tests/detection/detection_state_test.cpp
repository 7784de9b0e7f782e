/*
 * Checks the shared detection state: a new one starts with empty collections and unset values, and
 * a catalogue copy is detached from what the state holds. The poisoning step comes last in its
 * test, because the catalogue reads as empty from then on.
 */
#include "detection/detection_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qd = quorlane::detection;

namespace {

quorlane::detection::providers::KnownGame game(const char* id) {
  auto g = quorlane::detection::providers::known_game_default();
  g.id = id;
  return g;
}

TEST(DetectionState, ANewStateHoldsNothing) {
  const auto state = qd::new_detection_state();
  EXPECT_TRUE(state->catalog.lock()->empty());
  EXPECT_TRUE(state->unknown_games.lock()->empty());
  EXPECT_TRUE(state->running_games.lock()->empty());
  EXPECT_FALSE(*state->last_snapshot.lock());
  EXPECT_FALSE(*state->last_scan_report.lock());
  EXPECT_FALSE(*state->unknown_cache_path.lock());
  EXPECT_FALSE(*state->catalog_cache_path.lock());
  EXPECT_FALSE(*state->started.lock());
  EXPECT_FALSE(*state->ready.lock());
}

TEST(DetectionState, TheCatalogueIsCopiedAndAPoisonedLockReadsAsEmpty) {
  const auto state = qd::new_detection_state();
  *state->catalog.lock() = {game("steam:570"), game("local:racer")};
  auto copy = qd::copy_catalog(*state);
  ASSERT_EQ(copy.size(), 2u);
  copy[0].name = "changed";
  EXPECT_EQ(state->catalog.lock()->at(0).name, "") << "the copy is the caller's own";

  // The guard is destroyed while the exception unwinds, and that poisons the lock; the ordinary
  // locks taken above end normally and leave it usable.
  try {
    auto held = state->catalog.lock();
    throw std::runtime_error("a publisher fails while holding the catalogue");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(qd::copy_catalog(*state).empty());
  EXPECT_FALSE(state->ready.is_poisoned()) << "each member has its own lock";
}

}  // namespace
