/*
 * Reads scalars through a reader and writes them through JsonWriter. The numeric codecs start with
 * read_number_for, which yields a tagged Number; the codec then goes by the tag and either stores
 * the value or builds an error. In the integer codecs a number that does not fit is an invalid
 * value, while one of floating type is an invalid type. Strings are read straight into the
 * caller's object; the other codecs that fill it do so only once the value is accepted.
 */
#pragma once
// The codecs of scalars: strings, flags, null, integers (u128 included),
// floats and the dynamic Json value. Users include wire/record.hpp.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/result.hpp"
#include "wire/codec.hpp"

namespace quorlane::wire {

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  // The readers' read_string refuses other values as "a string" themselves.
  template <class R>
  static Status read(R& r, std::string& out) {
    return r.read_string(out);
  }
  static void write(JsonWriter& w, const std::string& value) { w.string(value); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  template <class R>
  static Status read(R& r, bool& out) {
    QUORLANE_TRY(value, r.read_bool());  // refuses other values as "a boolean"
    out = *value;
    return {};
  }
  static void write(JsonWriter& w, bool value) { w.boolean(value); }
};

template <>
struct Codec<std::nullptr_t> {
  template <class R>
  static Status read(R& r, std::nullptr_t&) {
    QUORLANE_TRY(kind, r.peek());
    if (*kind != Kind::null) return std::unexpected(r.invalid_type("unit"));
    return r.read_null();
  }
  static void write(JsonWriter& w, std::nullptr_t) { w.null(); }
};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return is_signed ? "i8" : "u8";
    case 2:
      return is_signed ? "i16" : "u16";
    case 4:
      return is_signed ? "i32" : "u32";
    default:
      return is_signed ? "i64" : "u64";
  }
}

// The next value as a number, or "invalid type" naming `expecting`.
template <class R>
Result<Number> read_number_for(R& r, std::string_view expecting) {
  return r.read_number(expecting);
}

// Character types such as char match too and are therefore read and written as numbers. The size
// limit keeps the 64-bit casts below free of loss.
template <std::integral T>
requires(!std::same_as<T, bool> && sizeof(T) <= 8) struct Codec<T> {
  static constexpr std::string_view expecting = integer_name<T>();
  template <class R>
  static Status read(R& r, T& out) {
    QUORLANE_TRY(number, read_number_for(r, expecting));
    switch (number->type) {
      case Number::Type::unsigned_integer:
        // The maximum is never negative, so casting it to unsigned is exact. For u8, 255 is stored
        // and 256 leaves the switch for the "invalid value" error.
        if (number->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
        out = static_cast<T>(number->u);
        return {};
      case Number::Type::negative_integer:
        // For an unsigned T this branch is compiled out and -1 ends as "invalid value"; for i8,
        // -128 is stored and -129 is refused.
        if constexpr (std::is_signed_v<T>) {
          if (number->i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) break;
          out = static_cast<T>(number->i);
          return {};
        }
        break;
      case Number::Type::floating:
        return std::unexpected(r.error(invalid_type_text(describe(*number), expecting)));
      case Number::Type::big_integer:
        break;  // an integer, out of range
    }
    return std::unexpected(r.error(invalid_value_text(describe(*number), expecting)));
  }
  static void write(JsonWriter& w, T value) {
    if constexpr (std::is_signed_v<T>) {
      w.number(static_cast<std::int64_t>(value));
    } else {
      w.number(static_cast<std::uint64_t>(value));
    }
  }
};

// The value of decimal digits (no sign) that fit in 128 bits.
[[nodiscard]] std::optional<u128> parse_u128_digits(std::string_view digits) noexcept;

template <>
struct Codec<u128> {
  static constexpr std::string_view expecting = "u128";
  template <class R>
  static Status read(R& r, u128& out) {
    QUORLANE_TRY(number, read_number_for(r, expecting));
    if (number->type == Number::Type::unsigned_integer) {
      out = number->u;
      return {};
    }
    // parse_u128_digits refuses a sign or a value above 2^128 - 1, and control then falls through
    // to the "invalid value" error below.
    if (number->type == Number::Type::big_integer) {
      if (auto big = parse_u128_digits(number->digits)) {
        out = *big;
        return {};
      }
    }
    if (number->type != Number::Type::floating) {
      return std::unexpected(r.error(invalid_value_text(describe(*number), expecting)));
    }
    return std::unexpected(r.error(invalid_type_text(describe(*number), expecting)));
  }
  static void write(JsonWriter& w, u128 value) { w.number_u128(value); }
};

// A double narrowed to the nearest float; beyond the float range: infinite.
[[nodiscard]] float narrow_to_f32(double value) noexcept;

// long double matches as well, but its value passes through double in both directions.
template <std::floating_point T>
struct Codec<T> {
  static constexpr std::string_view expecting = sizeof(T) == 4 ? "f32" : "f64";
  template <class R>
  static Status read(R& r, T& out) {
    QUORLANE_TRY(number, read_number_for(r, expecting));
    double value = 0;
    switch (number->type) {
      case Number::Type::unsigned_integer:
        value = static_cast<double>(number->u);
        break;
      case Number::Type::negative_integer:
        value = static_cast<double>(number->i);
        break;
      case Number::Type::floating:
        value = number->f;
        break;
      case Number::Type::big_integer:
        // An integer too large for a double is refused instead of becoming infinite. One that fits
        // a double but not a float, such as 1 followed by 39 zeros, goes on, and narrow_to_f32
        // makes it infinite.
        if (std::isinf(number->f)) return std::unexpected(r.error("number out of range"));
        value = number->f;
        break;
    }
    if constexpr (sizeof(T) == 4) {
      // Integers narrow straight to float, so that no double rounding occurs.
      if (number->type == Number::Type::unsigned_integer) {
        // For example, 2^60 + 2^36 + 1 lies just above the midpoint of two floats and rounds up to
        // 2^60 + 2^37. Going through a double would drop the final 1, and the tie would then round
        // down to 2^60.
        out = static_cast<float>(number->u);
      } else if (number->type == Number::Type::negative_integer) {
        out = static_cast<float>(number->i);
      } else {
        out = narrow_to_f32(value);
      }
    } else {
      out = static_cast<T>(value);
    }
    return {};
  }
  static void write(JsonWriter& w, T value) {
    if constexpr (sizeof(T) == 4) {
      // Widening first would expose digits the float never had: 0.1f as a double is
      // 0.10000000149011612.
      w.number_f32(value);
    } else {
      w.number_f64(static_cast<double>(value));
    }
  }
};

template <>
struct Codec<Json> {
  template <class R>
  static Status read(R& r, Json& out) {
    QUORLANE_TRY(value, r.read_json());
    out = std::move(*value);
    return {};
  }
  static void write(JsonWriter& w, const Json& value) { w.value(value); }
};

}  // namespace quorlane::wire
