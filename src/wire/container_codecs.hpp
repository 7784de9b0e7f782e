/*
 * Reads and writes optionals, vectors and string-keyed maps by handing their items to the Codec of
 * the item type, so that nested types such as a map of lists resolve at compile time. The
 * container reads peek at the kind before opening a cursor, then step it until next() answers
 * false; the first failure ends the read at once. Nothing is rolled back on failure: the target
 * may hold the items read so far.
 */
#pragma once
// The codecs of containers: optionals, lists and maps keyed by strings.
// Users include wire/record.hpp.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "wire/codec.hpp"

namespace quorlane::wire {

template <class T>
struct Codec<std::optional<T>> {
  template <class R>
  static Status read(R& r, std::optional<T>& out) {
    QUORLANE_TRY(kind, r.peek());
    if (*kind == Kind::null) {
      out.reset();
      return r.read_null();
    }
    // The value is made before it is read, so a failed read leaves the optional engaged with
    // whatever was stored.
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
    QUORLANE_TRY(kind, r.peek());
    if (*kind != Kind::array) return std::unexpected(r.invalid_type(expecting));
    QUORLANE_TRY(cursor, r.array());
    out.clear();
    while (true) {
      QUORLANE_TRY(more, cursor->next());
      if (!*more) return {};
      QUORLANE_CHECK(Codec<T>::read(cursor->value(), out.emplace_back()));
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
    QUORLANE_TRY(kind, r.peek());
    if (*kind != Kind::object) return std::unexpected(r.invalid_type(expecting));
    QUORLANE_TRY(cursor, r.object());
    out.clear();
    while (true) {
      QUORLANE_TRY(more, cursor->next());
      if (!*more) return {};
      Value value{};
      QUORLANE_CHECK(Codec<Value>::read(cursor->value(), value));
      // A key met again replaces the earlier value: members a=1, a=2 give a=2.
      out.insert_or_assign(std::string(cursor->key()), std::move(value));
    }
  }
  static void write(JsonWriter& w, const Map& values) {
    w.begin_object();
    // Members go out in the map's iteration order: sorted by Compare for std::map, unspecified for
    // std::unordered_map.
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

}  // namespace quorlane::wire
