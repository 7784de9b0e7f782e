#pragma once
// UTF-8 / UTF-16 conversion and the case-insensitive name comparison that
// Windows applies to registry key names and file names.
//
// Windows hands out text as UTF-16 that need not be valid (an unpaired
// surrogate is allowed); the program's own text is UTF-8. Decoding never
// fails: each unpaired surrogate, and each byte that is not part of a valid
// UTF-8 sequence, becomes U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace quorlane::platform::winside {

inline constexpr char32_t replacement_character = 0xFFFD;

// UTF-8 itself: platform/utf8.hpp.
using platform::append_utf8;
using platform::is_valid_utf8;
using platform::next_code_point;

// Appends the characters of UTF-16 units as UTF-8; every unpaired surrogate
// gives U+FFFD and the unit after an unpaired high surrogate is decoded on
// its own. Zero units are characters like any other.
void append_utf16_as_utf8(std::u16string_view units, std::string& out);

// True when the units hold no unpaired surrogate.
[[nodiscard]] bool is_valid_utf16(std::u16string_view units);

// UTF-8 to UTF-16; each invalid byte becomes U+FFFD.
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8 with unpaired surrogates as U+FFFD.
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view units);

// The upper-case form of one UTF-16 unit, as Windows compares names: the
// simple (one-to-one) Unicode upper-case mapping of a BMP character;
// surrogate units are left as they are.
[[nodiscard]] char16_t upcase_unit(char16_t unit);

// Compares two UTF-16 names unit by unit after upcase_unit: <0, 0 or >0.
[[nodiscard]] int compare_names(std::u16string_view a, std::u16string_view b);

// A key for comparing UTF-8 names without regard to case: every valid code
// point is replaced by its simple upper-case mapping, every invalid byte is
// kept as it is. Two names match when their keys are equal.
[[nodiscard]] std::string name_key(std::string_view name);

}  // namespace quorlane::platform::winside
