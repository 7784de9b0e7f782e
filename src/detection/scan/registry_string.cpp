/*
 * Reads registry text by key path: the key is opened first, then read_registry_value_string finds
 * and decodes the value. The lookup of a URL scheme's command builds on the same read, one hive
 * after the other. A failure at either step gives an empty optional, so a caller cannot tell a
 * missing key from an empty value.
 */
#include "detection/scan/registry_string.hpp"

#include "detection/scan/registry_values.hpp"
#include "detection/scan/text.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

std::optional<std::string> read_registry_string(const winside::Registry& registry, std::string_view key_path,
                                                std::string_view value_name) {
  return read_registry_string(registry, winside::RegistryHive::current_user, key_path, value_name);
}

std::optional<std::string> read_registry_string(const winside::Registry& registry, winside::RegistryHive hive,
                                                std::string_view key_path, std::string_view value_name) {
  auto key = registry.open_key(hive, utf16_from_utf8(key_path), winside::RegistryView::native);
  if (!key) return std::nullopt;
  return read_registry_value_string(**key, value_name);
}

std::optional<std::string> url_scheme_handler(const winside::Registry& registry, std::string_view scheme) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !letter(scheme.front())) return std::nullopt;
  for (const char c : scheme) {
    // Refusing every other character also keeps '\' out of the key path built below, where it
    // would lead to a different key.
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string key = "Software\\Classes\\" + std::string(scheme) + "\\shell\\open\\command";
  for (const auto hive : {winside::RegistryHive::current_user, winside::RegistryHive::local_machine}) {
    // A command that is empty or unreadable in the user's hive counts as none, and the machine's
    // is tried.
    if (auto command = read_registry_string(registry, hive, key, "")) return command;
  }
  return std::nullopt;
}

}  // namespace quorlane::detection::providers
