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
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/result.hpp"
#include "wire/codec.hpp"

namespace quorlane::wire {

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
    QUORLANE_TRY(kind, r.peek());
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
    QUORLANE_TRY(cursor, r.object());
    std::array<bool, field_count> seen{};
    // Members mostly come in declared order: the field after the last one
    // found is tried first.
    std::size_t next = 0;
    while (true) {
      QUORLANE_TRY(more, cursor->next());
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
      QUORLANE_CHECK(std::move(status));
    }
    Status status;
    (void)((status = complete(r, out, std::get<I>(fields), seen[I])) && ...);
    return status;
  }

  // The element at `position`, or what stands in for it when the array ended.
  template <class R, class Cursor, class F>
  static Status read_element(R& r, Cursor& cursor, T& out, const F& field, std::size_t position) {
    QUORLANE_TRY(more, cursor.next());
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
    QUORLANE_TRY(cursor, r.array());
    Status status;
    (void)((status = read_element(r, *cursor, out, std::get<I>(fields), I)) && ...);
    QUORLANE_CHECK(std::move(status));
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
    QUORLANE_TRY(kind, r.peek());
    if (*kind == Kind::string) {
      std::string name;
      QUORLANE_CHECK(r.read_string(name));
      return select(r, name, out);
    }
    if (*kind == Kind::object) {
      QUORLANE_TRY(cursor, r.object());
      QUORLANE_TRY(more, cursor->next());
      if (!*more) return std::unexpected(r.error(invalid_value_text("map", "map with a single key")));
      QUORLANE_CHECK(select(r, cursor->key(), out));
      auto& value = cursor->value();
      QUORLANE_TRY(value_kind, value.peek());
      if (*value_kind != Kind::null) return std::unexpected(value.invalid_type("unit variant"));
      QUORLANE_CHECK(value.read_null());
      QUORLANE_TRY(further, cursor->next());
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
