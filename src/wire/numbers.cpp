// Numbers in JSON text: the text reader's number scanner (integers kept
// as integers, big integers as their digits, floats checked against the
// double range), and the nearest double of an integer's text that both
// readers give a big integer.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>

#include "platform/result.hpp"
#include "wire/reader.hpp"
#include "wire/reader_detail.hpp"

namespace quorlane::wire {

using reader_detail::is_digit;
using reader_detail::kEofValue;
using reader_detail::kOutOfRange;
using reader_detail::nearest_double;

namespace {

// The power of ten of the first significant digit of a decimal number text
// that the double range could not hold, to tell overflow from underflow.
long leading_power_of_ten(std::string_view text) {
  // The result is the sum of a digit position and the written exponent. "123.4e5" has two digits
  // after its first significant one, so 2 + 5 gives 7; "0.001" counts down once per fraction digit
  // up to the 1 and gives -3.
  std::size_t i = text.starts_with('-') ? 1 : 0;
  long power = 0;
  bool significant = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (significant) {
      ++power;
    } else if (text[i] != '0') {
      significant = true;
    }
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      // An integer part that already held a nonzero digit has settled the power. The loop after
      // this one steps over the remaining fraction digits so that the exponent is still found.
      if (significant) break;
      --power;
      if (text[i] != '0') significant = true;
    }
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long exponent = 0;
    for (; i < text.size() && is_digit(text[i]); ++i)
      exponent = std::min(exponent * 10 + (text[i] - '0'), 1L << 40);
    power += negative ? -exponent : exponent;
  }
  return power;
}

}  // namespace

double reader_detail::nearest_double(std::string_view digits) {
  double value = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An integer's text can leave the double range only by being too large, never by being too
  // small, so the sign alone picks the infinity. from_chars leaves value untouched in this case.
  if (parsed.ec == std::errc::result_out_of_range) {
    return digits.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  }
  return value;
}

// Checks the grammar and moves p_ just past the number, so the caller can take the text between
// its saved start and p_. The magnitude excludes the sign and is meaningful only when neither
// is_float nor overflow is set.
Status TextReader::scan_number(bool* is_float, bool* negative, std::uint64_t* magnitude, bool* overflow) {
  *is_float = false;
  *overflow = false;
  *magnitude = 0;
  *negative = p_ < end_ && *p_ == '-';
  if (*negative) ++p_;
  if (p_ == end_) return std::unexpected(error(kEofValue));
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone: "0", "-0" and "0.5" pass, "01" fails.
    if (p_ < end_ && is_digit(*p_)) return std::unexpected(error_at_next("invalid number"));
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, as unsigned arithmetic would wrap silently. With
      // 1844674407370955161 read so far, a next digit 5 still fits (2^64-1), while 6 lowers the
      // limit to 1844674407370955160 and sets the flag. Scanning goes on regardless, because a big
      // integer needs its full text.
      if (*magnitude > (UINT64_MAX - digit) / 10) *overflow = true;
      *magnitude = *magnitude * 10 + digit;
      ++p_;
    }
  } else {
    return std::unexpected(error_at_next("invalid number"));
  }
  if (p_ < end_ && *p_ == '.') {
    *is_float = true;
    ++p_;
    if (p_ == end_) return std::unexpected(error(kEofValue));
    if (!is_digit(*p_)) return std::unexpected(error_at_next("invalid number"));
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    *is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return std::unexpected(error(kEofValue));
    if (!is_digit(*p_)) return std::unexpected(error_at_next("invalid number"));
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return {};
}

Result<Number> TextReader::read_number(std::string_view expecting) {
  QUORLANE_TRY(kind, peek());
  // peek() has skipped the whitespace, so number_here() starts exactly at the sign or first digit.
  if (*kind != Kind::number) return std::unexpected(invalid_type(expecting));
  return number_here();
}

Result<Number> TextReader::number_here() {
  const char* start = p_;
  bool is_float = false;
  bool negative = false;
  bool overflow = false;
  std::uint64_t magnitude = 0;
  QUORLANE_CHECK(scan_number(&is_float, &negative, &magnitude, &overflow));
  Number number;
  if (!is_float && !overflow) {
    // "-0" becomes unsigned 0, which keeps negative_integer strictly below zero.
    if (!negative || magnitude == 0) {
      number.type = Number::Type::unsigned_integer;
      number.u = magnitude;
      return number;
    }
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      number.type = Number::Type::negative_integer;
      // 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is chosen directly. One
      // further, -9223372036854775809, falls through to the big integer branch.
      number.i = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                     ? INT64_MIN
                     : -static_cast<std::int64_t>(magnitude);
      return number;
    }
  }
  if (!is_float) {
    // An integer that no 64-bit integer holds stays an integer.
    number.type = Number::Type::big_integer;
    // The digits are a view into the reader's input, so they are usable only as long as that text
    // lives.
    number.digits = std::string_view(start, static_cast<std::size_t>(p_ - start));
    number.f = nearest_double(number.digits);
    return number;
  }
  number.type = Number::Type::floating;
  const auto parsed = std::from_chars(start, p_, number.f);
  if (parsed.ec == std::errc::result_out_of_range) {
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    // "1e400" has power 400 and is refused; "1e-400" has power -400 and is rounded to zero,
    // keeping its sign.
    if (leading_power_of_ten(text) > 0) return std::unexpected(error(kOutOfRange));
    number.f = negative ? -0.0 : 0.0;
  } else if (parsed.ec != std::errc() || std::isinf(number.f)) {
    return std::unexpected(error(kOutOfRange));
  }
  return number;
}

}  // namespace quorlane::wire
