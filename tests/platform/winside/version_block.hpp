#pragma once
// Hand-made version blocks (the layout windres writes) for cases that no
// resource compiler produces: lengths past the value, several NULs.

#include <cstdint>
#include <string>
#include <vector>

namespace quorlane::testing {

// A root "VS_VERSION_INFO" without fixed information holding
// StringFileInfo\<table>\<key> with `units` stored and `length` given as
// the value's length.
inline std::vector<std::uint8_t> make_version_block(const std::u16string& key, const std::u16string& units,
                                                    std::uint16_t length,
                                                    const std::u16string& table = u"040904b0") {
  std::vector<std::uint8_t> out;
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto append = [&](const std::u16string& text) {
    for (char16_t c : text) {
      out.push_back(static_cast<std::uint8_t>(c));
      out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    while (out.size() % 4 != 0) out.push_back(0);
  };
  auto node = [&](const std::u16string& name, std::uint16_t value_length, const std::u16string& value) {
    const std::size_t start = out.size();
    out.resize(start + 6);
    put16(start + 2, value_length);
    put16(start + 4, 1);
    append(name + u'\0');
    append(value);
    return start;
  };
  const std::size_t root = node(u"VS_VERSION_INFO", 0, u"");
  const std::size_t file_info = node(u"StringFileInfo", 0, u"");
  const std::size_t string_table = node(table, 0, u"");
  const std::size_t string = node(key, length, units);
  for (std::size_t at : {string, string_table, file_info, root})
    put16(at, static_cast<std::uint16_t>(out.size() - at));
  return out;
}

}  // namespace quorlane::testing
