#pragma once
// Little-endian fields and UTF-16LE text in byte buffers, as Windows stores
// them in registry data and executables. The readers expect the caller to
// have checked that the bytes are there.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::platform::winside {

[[nodiscard]] inline std::uint16_t read_u16_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

[[nodiscard]] inline std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(read_u16_le(bytes, at)) |
         (static_cast<std::uint32_t>(read_u16_le(bytes, at + 2)) << 16);
}

// The units as UTF-16LE bytes, with one NUL unit at the end when asked.
[[nodiscard]] std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units, bool with_nul);

// Consecutive byte pairs as UTF-16 units, low byte first; a last odd byte
// is dropped.
[[nodiscard]] std::u16string utf16le_units(std::span<const std::uint8_t> bytes);

}  // namespace quorlane::platform::winside
