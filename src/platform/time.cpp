/*
 * Turns system-clock instants into whole milliseconds for records, holding earlier ones at 0.
 */
#include "platform/time.hpp"

namespace quorlane::platform {

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point at) {
  // The cast drops the fraction: 1.9 ms becomes 1.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::int64_t>(since.count());
}

std::int64_t now_millis() { return millis_since_epoch(std::chrono::system_clock::now()); }

}  // namespace quorlane::platform
