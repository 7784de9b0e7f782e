#pragma once
// The FNV-1a 64-bit hash (standard offset basis and prime) of a text's bytes.

#include <cstdint>
#include <string_view>

namespace quorlane::platform {

[[nodiscard]] constexpr std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace quorlane::platform
