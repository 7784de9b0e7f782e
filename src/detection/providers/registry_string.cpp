/*
 * Opens a key of the current user's hive in the native registry view and leaves reading the value
 * to read_registry_value_string.
 */
#include "detection/providers/registry_string.hpp"

#include "detection/providers/registry_values.hpp"
#include "detection/providers/text.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

std::optional<std::string> read_registry_string(const winside::Registry& registry, std::string_view key_path,
                                                std::string_view value_name) {
  auto key = registry.open_key(winside::RegistryHive::current_user, utf16_from_utf8(key_path),
                               winside::RegistryView::native);
  // A key that does not open gives no text, and the reason is not passed on.
  if (!key) return std::nullopt;
  return read_registry_value_string(**key, value_name);
}

}  // namespace quorlane::detection::providers
