#pragma once
// Codec<T>, the tag records and enumerations are declared by, and the entry
// points that read and write a value through its codec. Users include
// wire/record.hpp, which brings every codec.

#include <string>
#include <string_view>

#include "platform/result.hpp"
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
  QUORLANE_CHECK(Codec<T>::read(reader, out));
  QUORLANE_CHECK(reader.finish());
  return out;
}

template <class T>
Result<T> read_value(const Json& value) {
  ValueReader reader(value);
  T out{};
  QUORLANE_CHECK(Codec<T>::read(reader, out));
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

}  // namespace quorlane::wire
