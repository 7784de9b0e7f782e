#pragma once
// Codecs and the record toolkit: declare a record once, read it from JSON
// text or from a parsed value, and write it.
//
// Declaring a record (next to the struct, in its namespace, found by ADL):
//
//   struct LaunchRequest { std::string providerId; std::string providerGameId; };
//   inline auto wire_record(wire::Tag<LaunchRequest>) {
//     return wire::record<LaunchRequest>("LaunchRequest",
//         wire::required("providerId", &LaunchRequest::providerId),
//         wire::required("providerGameId", &LaunchRequest::providerGameId));
//   }
//
// Field kinds:
//   required(key, &T::m)          the key must be present; an array must
//                                 hold the element
//   optional(key, &T::m)          a missing key leaves the member empty (m is
//                                 usually std::optional<U>, whose null is
//                                 empty too); an array must hold the element
//   defaulted(key, &T::m[, v])    a missing key, or an array that ends
//                                 before the element, gives v (default: the
//                                 member type's empty value); null only where
//                                 the member type takes it
//
// Reading (the same declaration serves both readers of wire/reader.hpp):
//   object form  members in any order; a known key given twice fails with
//                "duplicate field `k`" before its value is read; unknown keys
//                are skipped with their values; at the end the first missing
//                required field in declared order fails with "missing field
//                `k`". From a parsed value the members are examined in
//                ascending byte order of their keys.
//   array form   the fields by position; too short fails with "invalid length
//                N, expected struct Name with M elements"; too long fails
//                with "trailing characters" (text) or "invalid length N,
//                expected fewer elements in array" (parsed value).
//   other        "invalid type: <found>, expected struct Name".
//
// Writing: an object with every field in declared order; an empty optional
// is written as null. float members are written as 32-bit floats.
//
// Enumerations of named values (written as their name):
//   inline auto wire_enum(wire::Tag<AssetKind>) {
//     return wire::enumeration<AssetKind>("AssetKind",
//         {{"required", AssetKind::required}, {"optional", AssetKind::optional}});
//   }
//   read from a string, or from an object with one member whose value is null;
//   an unknown name fails with "unknown variant `x`, expected `a` or `b`".
//
// Other codecs: std::string ("a string"), bool ("a boolean"), integers
// ("u16", "u32", "u64", "i64", ...; out of range: "invalid value"; with
// fraction or exponent: "invalid type"), float and double (any number,
// narrowed), u128 (written as decimal), Json (any value, null included),
// std::optional<T> (null is empty), std::vector<T> ("a sequence"),
// std::map / std::unordered_map from text ("a map"; a repeated key keeps the
// later value). A type of one's own gets a specialisation of Codec<T> with
// `template <class R> static Status read(R&, T&)` and
// `static void write(JsonWriter&, const T&)`.
//
// Entry points:
//   read_text<T>(text)      one whole document (only whitespace around it)
//   read_value<T>(json)     from a parsed value
//   read<T>(reader, out)    the next value of a reader
//   to_json(v[, layout])    the text of a value
//   write(writer, v)        a value into a writer

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace quorlane::wire {

template <class T>
struct Tag {};

template <class T>
struct Codec;

// ---------------------------------------------------------------- entry points

template <class T, class R>
Status read(R& reader, T& out) {
  return Codec<T>::read(reader, out);
}

template <class T>
Result<T> read_text(std::string_view text) {
  TextReader reader(text);
  T out{};
  QUORLANE_WIRE_CHECK(Codec<T>::read(reader, out));
  QUORLANE_WIRE_CHECK(reader.finish());
  return out;
}

template <class T>
Result<T> read_value(const Json& value) {
  ValueReader reader(value);
  T out{};
  QUORLANE_WIRE_CHECK(Codec<T>::read(reader, out));
  return out;
}

template <class T>
void write(JsonWriter& writer, const T& value) {
  Codec<T>::write(writer, value);
}

template <class T>
void append_json(std::string& out, const T& value, Layout layout = Layout::compact, int depth = 0) {
  JsonWriter writer(out, layout, depth);
  Codec<T>::write(writer, value);
}

template <class T>
[[nodiscard]] std::string to_json(const T& value, Layout layout = Layout::compact) {
  std::string out;
  append_json(out, value, layout);
  return out;
}

// ---------------------------------------------------------------- scalars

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
    QUORLANE_WIRE_TRY(value, r.read_bool());  // refuses other values as "a boolean"
    out = *value;
    return {};
  }
  static void write(JsonWriter& w, bool value) { w.boolean(value); }
};

template <>
struct Codec<std::nullptr_t> {
  template <class R>
  static Status read(R& r, std::nullptr_t&) {
    QUORLANE_WIRE_TRY(kind, r.peek());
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

template <std::integral T>
requires(!std::same_as<T, bool> && sizeof(T) <= 8) struct Codec<T> {
  static constexpr std::string_view expecting = integer_name<T>();
  template <class R>
  static Status read(R& r, T& out) {
    QUORLANE_WIRE_TRY(number, read_number_for(r, expecting));
    switch (number->type) {
      case Number::Type::unsigned_integer:
        if (number->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
        out = static_cast<T>(number->u);
        return {};
      case Number::Type::negative_integer:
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
    QUORLANE_WIRE_TRY(number, read_number_for(r, expecting));
    if (number->type == Number::Type::unsigned_integer) {
      out = number->u;
      return {};
    }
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

template <std::floating_point T>
struct Codec<T> {
  static constexpr std::string_view expecting = sizeof(T) == 4 ? "f32" : "f64";
  template <class R>
  static Status read(R& r, T& out) {
    QUORLANE_WIRE_TRY(number, read_number_for(r, expecting));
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
        if (std::isinf(number->f)) return std::unexpected(r.error("number out of range"));
        value = number->f;
        break;
    }
    if constexpr (sizeof(T) == 4) {
      // Integers narrow straight to float, so that no double rounding occurs.
      if (number->type == Number::Type::unsigned_integer) {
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
    QUORLANE_WIRE_TRY(value, r.read_json());
    out = std::move(*value);
    return {};
  }
  static void write(JsonWriter& w, const Json& value) { w.value(value); }
};

// ---------------------------------------------------------------- containers

template <class T>
struct Codec<std::optional<T>> {
  template <class R>
  static Status read(R& r, std::optional<T>& out) {
    QUORLANE_WIRE_TRY(kind, r.peek());
    if (*kind == Kind::null) {
      out.reset();
      return r.read_null();
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(JsonWriter& w, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(w, *value);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  template <class R>
  static Status read(R& r, std::vector<T>& out) {
    QUORLANE_WIRE_TRY(kind, r.peek());
    if (*kind != Kind::array) return std::unexpected(r.invalid_type(expecting));
    QUORLANE_WIRE_TRY(cursor, r.array());
    out.clear();
    while (true) {
      QUORLANE_WIRE_TRY(more, cursor->next());
      if (!*more) return {};
      QUORLANE_WIRE_CHECK(Codec<T>::read(cursor->value(), out.emplace_back()));
    }
  }
  static void write(JsonWriter& w, const std::vector<T>& values) {
    w.begin_array();
    for (const T& value : values) Codec<T>::write(w, value);
    w.end_array();
  }
};

template <class Map>
struct MapCodec {
  using Value = typename Map::mapped_type;
  static constexpr std::string_view expecting = "a map";
  template <class R>
  static Status read(R& r, Map& out) {
    QUORLANE_WIRE_TRY(kind, r.peek());
    if (*kind != Kind::object) return std::unexpected(r.invalid_type(expecting));
    QUORLANE_WIRE_TRY(cursor, r.object());
    out.clear();
    while (true) {
      QUORLANE_WIRE_TRY(more, cursor->next());
      if (!*more) return {};
      Value value{};
      QUORLANE_WIRE_CHECK(Codec<Value>::read(cursor->value(), value));
      out.insert_or_assign(std::string(cursor->key()), std::move(value));
    }
  }
  static void write(JsonWriter& w, const Map& values) {
    w.begin_object();
    for (const auto& [key, value] : values) {
      w.key(key);
      Codec<Value>::write(w, value);
    }
    w.end_object();
  }
};

template <class V, class Compare, class Allocator>
struct Codec<std::map<std::string, V, Compare, Allocator>>
    : MapCodec<std::map<std::string, V, Compare, Allocator>> {};

template <class V, class Hash, class Equal, class Allocator>
struct Codec<std::unordered_map<std::string, V, Hash, Equal, Allocator>>
    : MapCodec<std::unordered_map<std::string, V, Hash, Equal, Allocator>> {};

// ---------------------------------------------------------------- records

enum class Presence : std::uint8_t { required, optional, defaulted };

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  Presence presence;
  M fallback;
};

template <class T, class M>
Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::required, M{}};
}

template <class T, class M>
Field<T, M> optional(std::string_view key, M T::*member) {
  return {key, member, Presence::optional, M{}};
}

template <class T, class M>
Field<T, M> defaulted(std::string_view key, M T::*member, std::type_identity_t<M> fallback = M{}) {
  return {key, member, Presence::defaulted, std::move(fallback)};
}

template <class T, class... F>
struct RecordDef {
  std::string_view name;
  std::tuple<F...> fields;
};

template <class T, class... F>
RecordDef<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::same_as<typename F::Owner, T> && ...), "every field must belong to the record");
  return {name, std::tuple<F...>(std::move(fields)...)};
}

template <class T>
concept Record = requires {
  wire_record(Tag<T>{});
};

template <Record T>
struct Codec<T> {
  static const auto& definition() {
    static const auto def = wire_record(Tag<T>{});
    return def;
  }
  static constexpr std::size_t field_count =
      std::tuple_size_v<std::remove_cvref_t<decltype(wire_record(Tag<T>{}).fields)>>;

  template <class R>
  static Status read(R& r, T& out) {
    QUORLANE_WIRE_TRY(kind, r.peek());
    if (*kind == Kind::object) return read_object(r, out, Indices{});
    if (*kind == Kind::array) return read_array(r, out, Indices{});
    return std::unexpected(r.invalid_type(fmt::format("struct {}", definition().name)));
  }

  static void write(JsonWriter& w, const T& value) { write_fields(w, value, Indices{}); }

 private:
  using Indices = std::make_index_sequence<field_count>;

  template <std::size_t... I>
  static void write_fields(JsonWriter& w, const T& value, std::index_sequence<I...>) {
    const auto& fields = definition().fields;
    w.begin_object();
    ((w.key(std::get<I>(fields).key), write_member(w, value, std::get<I>(fields))), ...);
    w.end_object();
  }

  template <class F>
  static void write_member(JsonWriter& w, const T& value, const F& field) {
    Codec<typename F::Member>::write(w, value.*field.member);
  }

  // A member whose key matched `field`.
  template <class R, class F>
  static Status read_member(R& r, R& value, T& out, const F& field, bool& seen) {
    if (seen) return std::unexpected(r.error(duplicate_field_text(field.key)));
    seen = true;
    return Codec<typename F::Member>::read(value, out.*field.member);
  }

  // A field after the end of the object.
  template <class R, class F>
  static Status complete(R& r, T& out, const F& field, bool seen) {
    if (seen) return {};
    if (field.presence == Presence::required) return std::unexpected(r.error(missing_field_text(field.key)));
    out.*field.member = field.fallback;
    return {};
  }

  // The fields' keys, and whether no key is declared twice.
  template <std::size_t... I>
  static std::array<std::string_view, field_count> field_keys(std::index_sequence<I...>) {
    return {std::get<I>(definition().fields).key...};
  }
  static const std::array<std::string_view, field_count>& keys() {
    static const auto value = field_keys(std::make_index_sequence<field_count>{});
    return value;
  }
  static bool unique_keys() {
    static const bool value = [] {
      const auto& k = keys();
      for (std::size_t i = 0; i < field_count; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (k[i] == k[j]) return false;
        }
      }
      return true;
    }();
    return value;
  }

  // The first field with this key, or field_count; `hint` is tried first
  // when that cannot change the answer.
  static std::size_t field_index(std::string_view key, std::size_t hint) {
    const auto& k = keys();
    if (hint < field_count && k[hint] == key && unique_keys()) return hint;
    for (std::size_t i = 0; i < field_count; ++i) {
      if (k[i] == key) return i;
    }
    return field_count;
  }

  template <class R, std::size_t... I>
  static Status read_object(R& r, T& out, std::index_sequence<I...>) {
    const auto& fields = definition().fields;
    QUORLANE_WIRE_TRY(cursor, r.object());
    std::array<bool, field_count> seen{};
    // Members mostly come in declared order: the field after the last one
    // found is tried first.
    std::size_t next = 0;
    while (true) {
      QUORLANE_WIRE_TRY(more, cursor->next());
      if (!*more) break;
      const std::size_t index = field_index(cursor->key(), next);
      Status status;
      if (index < field_count) {
        next = index + 1;
        (void)((index == I &&
                (status = read_member(r, cursor->value(), out, std::get<I>(fields), seen[I]), true)) ||
               ...);
      } else {
        status = cursor->value().skip_value();
      }
      QUORLANE_WIRE_CHECK(std::move(status));
    }
    Status status;
    (void)((status = complete(r, out, std::get<I>(fields), seen[I])) && ...);
    return status;
  }

  // The element at `position`, or what stands in for it when the array ended.
  template <class R, class Cursor, class F>
  static Status read_element(R& r, Cursor& cursor, T& out, const F& field, std::size_t position) {
    QUORLANE_WIRE_TRY(more, cursor.next());
    if (*more) return Codec<typename F::Member>::read(cursor.value(), out.*field.member);
    if (field.presence == Presence::defaulted) {
      out.*field.member = field.fallback;
      return {};
    }
    return std::unexpected(
        r.error(invalid_length_text(position, record_length_expectation(definition().name, field_count))));
  }

  template <class R, std::size_t... I>
  static Status read_array(R& r, T& out, std::index_sequence<I...>) {
    const auto& fields = definition().fields;
    QUORLANE_WIRE_TRY(cursor, r.array());
    Status status;
    (void)((status = read_element(r, *cursor, out, std::get<I>(fields), I)) && ...);
    QUORLANE_WIRE_CHECK(std::move(status));
    return cursor->finish();
  }
};

// ---------------------------------------------------------------- enumerations

template <class E, std::size_t N>
struct EnumDef {
  std::string_view name;
  std::array<std::pair<std::string_view, E>, N> variants;
};

template <class E, std::size_t N>
EnumDef<E, N> enumeration(std::string_view name, const std::pair<std::string_view, E> (&variants)[N]) {
  EnumDef<E, N> def{name, {}};
  for (std::size_t i = 0; i < N; ++i) def.variants[i] = variants[i];
  return def;
}

// "unknown variant `x`, expected `a` or `b`".
[[nodiscard]] std::string unknown_variant_text(std::string_view found, const std::string_view* names,
                                               std::size_t count);

template <class E>
concept Enumeration = requires {
  wire_enum(Tag<E>{});
};

template <Enumeration E>
struct Codec<E> {
  static const auto& definition() {
    static const auto def = wire_enum(Tag<E>{});
    return def;
  }

  template <class R>
  static Status read(R& r, E& out) {
    QUORLANE_WIRE_TRY(kind, r.peek());
    if (*kind == Kind::string) {
      std::string name;
      QUORLANE_WIRE_CHECK(r.read_string(name));
      return select(r, name, out);
    }
    if (*kind == Kind::object) {
      QUORLANE_WIRE_TRY(cursor, r.object());
      QUORLANE_WIRE_TRY(more, cursor->next());
      if (!*more) return std::unexpected(r.error(invalid_value_text("map", "map with a single key")));
      QUORLANE_WIRE_CHECK(select(r, cursor->key(), out));
      auto& value = cursor->value();
      QUORLANE_WIRE_TRY(value_kind, value.peek());
      if (*value_kind != Kind::null) return std::unexpected(value.invalid_type("unit variant"));
      QUORLANE_WIRE_CHECK(value.read_null());
      QUORLANE_WIRE_TRY(further, cursor->next());
      if (*further) return std::unexpected(r.error(invalid_value_text("map", "map with a single key")));
      return {};
    }
    if constexpr (std::same_as<R, TextReader>) {
      return std::unexpected(r.error_at_next("expected value"));
    } else {
      return std::unexpected(r.invalid_type("string or map"));
    }
  }

  static void write(JsonWriter& w, E value) {
    for (const auto& [name, variant] : definition().variants) {
      if (variant == value) {
        w.string(name);
        return;
      }
    }
    w.null();
  }

 private:
  template <class R>
  static Status select(R& r, std::string_view name, E& out) {
    const auto& def = definition();
    for (const auto& [variant_name, variant] : def.variants) {
      if (variant_name == name) {
        out = variant;
        return {};
      }
    }
    std::array<std::string_view, std::tuple_size_v<decltype(def.variants)>> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = def.variants[i].first;
    return std::unexpected(r.error(unknown_variant_text(name, names.data(), names.size())));
  }
};

}  // namespace quorlane::wire
