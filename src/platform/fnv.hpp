#pragma once
// The FNV-1a 64-bit hash (standard offset basis and prime): of a text's
// bytes at once, or fed piece by piece.

#include <cstdint>
#include <string_view>

namespace quorlane::platform {

inline constexpr std::uint64_t kFnv1a64Basis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ULL;

// The hash fed piece by piece: the state runs over every piece in turn,
// with nothing between one piece and the next.
class Fnv1a64 {
 public:
  constexpr void bytes(std::string_view data) {
    for (const char c : data) byte(static_cast<unsigned char>(c));
  }
  // A number as 8 bytes, least significant first.
  constexpr void u64_le(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>((value >> (8 * i)) & 0xFFU));
  }
  [[nodiscard]] constexpr std::uint64_t value() const { return state_; }

 private:
  constexpr void byte(unsigned char b) {
    state_ ^= b;
    state_ *= kFnv1a64Prime;
  }
  std::uint64_t state_ = kFnv1a64Basis;
};

[[nodiscard]] constexpr std::uint64_t fnv1a_64(std::string_view bytes) {
  Fnv1a64 hash;
  hash.bytes(bytes);
  return hash.value();
}

}  // namespace quorlane::platform
