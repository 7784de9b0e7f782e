#pragma once
// Semantic versions ("2.0.7", "2.1.0-beta.2+build.5") and their precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorlane::framework::plugins {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
  std::string build;             // ignored by the order

  // Precedence: numbers first; a pre-release sorts before its release;
  // pre-release identifiers compare one by one, numeric ones as numbers and
  // below alphanumeric ones, a shorter list first when all else is equal.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Strict: three numbers without leading zeros, then optional "-pre" and
// "+build" of [0-9A-Za-z-] identifiers. One leading "v" is allowed.
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

}  // namespace quorlane::framework::plugins
