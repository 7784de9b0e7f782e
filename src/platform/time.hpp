#pragma once
// Wall-clock time as the program's records carry it: milliseconds since the
// Unix epoch in a signed 64-bit integer, 0 for any instant before the epoch.

#include <chrono>
#include <cstdint>

namespace quorlane::platform {

[[nodiscard]] std::int64_t millis_since_epoch(std::chrono::system_clock::time_point at);

[[nodiscard]] std::int64_t now_millis();

}  // namespace quorlane::platform
