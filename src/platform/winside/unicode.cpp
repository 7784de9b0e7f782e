/*
 * Converts text between UTF-8 and UTF-16 and folds letter case so that names can be compared. Both
 * directions walk the input once and put a replacement character where it is malformed, so callers
 * get text back and no error. compare_names orders UTF-16 names through upcase_unit, while
 * name_key builds a folded UTF-8 key that can be stored and compared for equality.
 */
#include "platform/winside/unicode.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace quorlane::platform::winside {

namespace {

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void append_utf16_as_utf8(std::u16string_view units, std::string& out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (is_high_surrogate(unit)) {
      if (i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
        const char32_t low = units[i + 1];
        // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
      } else {
        append_utf8(out, replacement_character);
      }
    } else if (is_low_surrogate(unit)) {
      append_utf8(out, replacement_character);
    } else {
      append_utf8(out, unit);
    }
  }
}

bool is_valid_utf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (is_high_surrogate(units[i])) {
      if (i + 1 >= units.size() || !is_low_surrogate(units[i + 1])) return false;
      ++i;
    } else if (is_low_surrogate(units[i])) {
      return false;
    }
  }
  return true;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: a sequence of up to three bytes gives one unit, one of four bytes gives
  // two.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos).value_or(replacement_character);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  append_utf16_as_utf8(units, out);
  return out;
}

char16_t upcase_unit(char16_t unit) {
  if (unit < 0x80) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
  }
  if (is_high_surrogate(unit) || is_low_surrogate(unit)) return unit;
  const UChar32 upper = u_toupper(static_cast<UChar32>(unit));
  // A mapping outside the BMP would not fit one unit, so the unit then stays unchanged.
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

int compare_names(std::u16string_view a, std::u16string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    const char16_t x = upcase_unit(a[i]);
    const char16_t y = upcase_unit(b[i]);
    // Sorted subkeys rely on this order. Upper-casing puts "_" (0x5F) after the letters, so "a"
    // sorts before "_".
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string name_key(std::string_view name) {
  // The ASCII shortcut must give the same key as the loop below, or equal names would stop
  // matching.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string key(name);
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return key;
  }
  std::string key;
  key.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const auto cp = next_code_point(name, pos);
    if (!cp) {
      // Kept raw rather than replaced, so names with different invalid bytes get different keys.
      key.push_back(name[start]);
      continue;
    }
    const char32_t upper = *cp < 0x80 ? ((*cp >= U'a' && *cp <= U'z') ? *cp - 32 : *cp)
                                      : static_cast<char32_t>(u_toupper(static_cast<UChar32>(*cp)));
    append_utf8(key, upper);
  }
  return key;
}

}  // namespace quorlane::platform::winside
