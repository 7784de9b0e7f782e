#pragma once
// The answer of a launch: a game started through its launcher, or an app
// started in the mobile runtime.

#include <cstdint>
#include <optional>

#include "wire/record.hpp"

namespace quorlane::state {

struct LaunchResult {
  std::optional<std::uint32_t> pid;
  std::int64_t started_at = 0;  // ms since the Unix epoch

  bool operator==(const LaunchResult&) const = default;
};

inline auto wire_record(wire::Tag<LaunchResult>) {
  return wire::record<LaunchResult>("LaunchResult",  //
                                    wire::optional("pid", &LaunchResult::pid),
                                    wire::required("startedAt", &LaunchResult::started_at));
}

}  // namespace quorlane::state
