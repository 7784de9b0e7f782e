#pragma once
// One text value below HKEY_CURRENT_USER (where launchers such as Steam
// note their install folders).

#include <optional>
#include <string>
#include <string_view>

#include "platform/winside/registry.hpp"

namespace quorlane::detection::providers {

// The value `value_name` of the key `key_path` (parts separated by '\')
// below the current user's hive, decoded as read_registry_value_string
// does. No value when the key cannot be opened, the value is missing or
// unreadable, or it decodes to nothing; never an error.
[[nodiscard]] std::optional<std::string> read_registry_string(const platform::winside::Registry& registry,
                                                              std::string_view key_path,
                                                              std::string_view value_name);

// The same below either hive.
[[nodiscard]] std::optional<std::string> read_registry_string(const platform::winside::Registry& registry,
                                                              platform::winside::RegistryHive hive,
                                                              std::string_view key_path,
                                                              std::string_view value_name);

// The command line that the registry gives for opening URLs of `scheme`
// ("steam", "uplay", ...): the default value of "<scheme>\shell\open\command"
// in HKEY_CLASSES_ROOT, which is HKCU\Software\Classes merged over
// HKLM\Software\Classes (the user's key first, as Windows reads it). None
// when neither names one, or when `scheme` is no URL scheme (a letter,
// then letters, digits, '+', '-' or '.').
[[nodiscard]] std::optional<std::string> url_scheme_handler(const platform::winside::Registry& registry,
                                                            std::string_view scheme);

}  // namespace quorlane::detection::providers
