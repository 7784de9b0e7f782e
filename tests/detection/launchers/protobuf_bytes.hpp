#pragma once
// Protocol-buffers wire bytes built by hand, for the Battle.net product
// database of the tests (what protoc never writes, and the Agent's own
// layout).

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quorlane::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes varint(std::uint64_t value) {
  Bytes out;
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline Bytes text(std::string_view s) { return {s.begin(), s.end()}; }
inline Bytes field(std::uint64_t number, const Bytes& value) {
  return cat({varint(number << 3 | 2), varint(value.size()), value});
}
inline Bytes tag(std::uint64_t number, std::uint64_t wire_type) { return varint(number << 3 | wire_type); }

// An install entry as the Agent writes it: the uid, the product code (a
// text), the user settings (the install path first) and the cached product
// state (its base state holds the version in field 7), among fields the
// scanner steps over.
inline Bytes agent_entry(std::string_view uid, std::string_view code, std::string_view path,
                         std::string_view version) {
  const Bytes settings = cat({field(1, text(path)), field(2, text("eu")), tag(3, 0), varint(1),
                              field(5, text("enUS")), field(6, text("enUS"))});
  const Bytes base = cat({tag(1, 0), varint(1), tag(2, 0), varint(1), field(6, text("8d1f3a0c5b")),
                          field(7, text(version)), field(8, text("b2c4"))});
  const Bytes state = cat({field(1, base), field(2, cat({tag(1, 0), varint(0)}))});
  return field(1, cat({field(1, text(uid)), field(2, text(code)), field(3, settings), field(4, state),
                       field(5, cat({tag(1, 0), varint(0)}))}));
}

}  // namespace quorlane::testing
