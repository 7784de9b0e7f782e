/*
 * Turns one registry value into UTF-8 text with two queries, the first for its size and the second
 * for its bytes, then decodes the bytes and trims the end.
 */
#include "detection/scan/registry_values.hpp"

#include <vector>

#include "detection/scan/text.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

std::optional<std::string> read_registry_value_string(const winside::RegistryKey& key,
                                                      std::string_view value_name) {
  const std::u16string name = utf16_from_utf8(value_name);
  std::uint32_t probed = 0;
  // Only the size the probe leaves counts; its status is not looked at.
  (void)key.query_value(name, nullptr, nullptr, &probed);
  if (probed == 0) return std::nullopt;

  // Zero-filled because the whole buffer is decoded: if the value shrank after the probe, the
  // unused rest becomes U+0000 and is trimmed below.
  std::vector<std::uint8_t> data(probed, 0);
  std::uint32_t size = probed;
  if (key.query_value(name, nullptr, data.data(), &size) != winside::reg_success) return std::nullopt;

  const std::vector<char16_t> units = utf16_units_from_bytes(data);
  std::string text;
  push_utf16_lossy(units, text);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace quorlane::detection::providers
