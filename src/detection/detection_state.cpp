/*
 * Creates the detection state on the heap and copies its catalogue out while holding only the
 * catalogue's lock.
 */
#include "detection/detection_state.hpp"

namespace quorlane::detection {

std::unique_ptr<DetectionState> new_detection_state() { return std::make_unique<DetectionState>(); }

std::vector<providers::KnownGame> copy_catalog(DetectionState& state) {
  auto catalog = state.catalog.lock();
  if (catalog.poisoned()) return {};
  return *catalog;
}

}  // namespace quorlane::detection
