/*
 * Narrows doubles to floats, turns decimal digits into a 128-bit integer and words the message for
 * an unmatched enumeration name. The codec templates call these and wrap a refusal in the reader's
 * error themselves. No state is kept between calls.
 */
#include "wire/record.hpp"

#include <cmath>

#include "platform/utf8.hpp"

namespace quorlane::wire {

float narrow_to_f32(double value) noexcept {
  // Halfway between the largest float and 2^128: from here on the nearest
  // float is infinite (the cast itself would be undefined).
  constexpr double overflow = 0x1.ffffffp127;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value >= overflow) return std::numeric_limits<float>::infinity();
  if (value <= -overflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::optional<u128> parse_u128_digits(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  u128 value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since u128 would wrap silently. The maximum, 2^128 - 1, ends in 5:
    // once value equals its other digits, a next digit of 5 passes and a 6 is refused. Leading
    // zeros never trip it.
    if (value > (~u128{0} - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string unknown_variant_text(std::string_view found, const std::string_view* names, std::size_t count) {
  std::string text = fmt::format("unknown variant `{}`, ", platform::echo_text(found));
  if (count == 0) {
    text.append("there are no variants");
    return text;
  }
  text.append("expected ");
  if (count == 1) {
    fmt::format_to(std::back_inserter(text), "`{}`", names[0]);
  } else if (count == 2) {
    fmt::format_to(std::back_inserter(text), "`{}` or `{}`", names[0], names[1]);
  } else {
    text.append("one of ");
    for (std::size_t i = 0; i < count; ++i) {
      fmt::format_to(std::back_inserter(text), "{}`{}`", i == 0 ? "" : ", ", names[i]);
    }
  }
  return text;
}

}  // namespace quorlane::wire
