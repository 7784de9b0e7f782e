/*
 * Maps a text to a palette colour by its hash; the empty text keeps the start value and gets index
 * 1.
 */
#include "detection/scan/icon_color.hpp"

#include <cstdint>

namespace quorlane::detection::providers {

std::string icon_color_for(std::string_view text) {
  std::uint32_t hash = 0x811c9dc5U;
  for (const char c : text) {
    // The cast keeps bytes above 0x7F from being sign-extended into the upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x01000193U;
  }
  return std::string(kIconPalette[hash % kIconPalette.size()]);
}

}  // namespace quorlane::detection::providers
