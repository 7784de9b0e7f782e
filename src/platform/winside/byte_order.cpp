/*
 * Converts UTF-16 text to little-endian bytes and back, the same on hosts of either byte order.
 */
#include "platform/winside/byte_order.hpp"

namespace quorlane::platform::winside {

std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units, bool with_nul) {
  std::vector<std::uint8_t> bytes;
  // Room for one unit beyond the text, so that the optional NUL never forces a reallocation.
  bytes.reserve((units.size() + 1) * 2);
  for (char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  if (with_nul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

std::u16string utf16le_units(std::span<const std::uint8_t> bytes) {
  // The division rounds down: five bytes give two units, and the last read ends at byte 3.
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(read_u16_le(bytes, 2 * i));
  return units;
}

}  // namespace quorlane::platform::winside
