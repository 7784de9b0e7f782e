/*
 * Turns floating-point numbers and 128-bit integers into decimal text, and measures one UTF-8
 * sequence. Floats take two steps: shortest_decimal splits the value into digits and an exponent,
 * and append_decimal lays these out in plain or exponent form. append_float chooses the form from
 * the exponent, while format_f64_plain forces the plain one. The append functions add to the end
 * of the given string and leave what it already holds.
 */
#include "wire/text.hpp"

#include "platform/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace quorlane::wire {

namespace {

// The shortest decimal form of a value that reads back as the same value:
// its significant digits and the power of ten of the first digit.
struct Decimal {
  bool negative = false;
  // A float needs at most 9 significant digits and a double 17.
  char digits[24] = {};
  int count = 0;
  int exponent = 0;  // value = d.ddd x 10^exponent
};

// The value must be finite, since the text is taken apart as digits, 'e' and exponent; both
// callers check that first. 1250 is written as 1.25e+03, hence digits 125, count 3 and exponent 3.
template <class Float>
Decimal shortest_decimal(Float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  Decimal decimal;
  const char* p = buffer;
  if (*p == '-') {
    decimal.negative = true;
    ++p;
  }
  for (; p < result.ptr && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[decimal.count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  // to_chars writes a sign for positive exponents as well, so one character is skipped either way.
  ++p;  // sign
  int exponent = 0;
  for (; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  decimal.exponent = negative_exponent ? -exponent : exponent;
  return decimal;
}

void append_decimal(std::string& out, const Decimal& d, bool plain) {
  if (d.negative) out.push_back('-');
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (!plain) {
    out.push_back(digits[0]);
    if (d.count > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(d.exponent < 0 ? '-' : '+');
    char buffer[8];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, d.exponent < 0 ? -d.exponent : d.exponent);
    out.append(buffer, result.ptr);
    return;
  }
  // The exponent decides where the point falls. With digits 125, exponent 3 gives 1250.0, exponent
  // 1 gives 12.5 and exponent -3 gives 0.00125.
  if (d.exponent >= d.count - 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(d.exponent - (d.count - 1)), '0');
    out.append(".0");
  } else if (d.exponent >= 0) {
    const auto whole = static_cast<std::size_t>(d.exponent + 1);
    out.append(digits.substr(0, whole));
    out.push_back('.');
    out.append(digits.substr(whole));
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(digits);
  }
}

template <class Float>
void append_float(std::string& out, Float value, int plain_from, int plain_to) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  const Decimal d = shortest_decimal(value);
  append_decimal(out, d, d.exponent >= plain_from && d.exponent <= plain_to);
}

}  // namespace

int utf8_sequence(const char* p, const char* end) noexcept {
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  const std::size_t length = platform::utf8_sequence_length(rest, 0);
  if (length > 0) return static_cast<int>(length);
  return -static_cast<int>(platform::utf8_ill_formed_length(rest, 0));
}

void append_f32(std::string& out, float value) { append_float(out, value, -6, 12); }

void append_f64(std::string& out, double value) { append_float(out, value, -5, 15); }

std::string format_f32(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string format_f64_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_decimal(out, shortest_decimal(value), true);
  return out;
}

void append_u128(std::string& out, u128 value) {
  char buffer[40];
  char* p = buffer + sizeof buffer;
  // Digits come lowest first, so they are filled in from the end. The body runs once even for 0,
  // which gives "0", and the largest value has 39 digits, which fit the 40 bytes.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, buffer + sizeof buffer);
}

std::string format_u128(u128 value) {
  std::string out;
  append_u128(out, value);
  return out;
}

}  // namespace quorlane::wire
