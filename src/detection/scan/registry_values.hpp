#pragma once
// Reading registry values as text, whatever their registry type.

#include <optional>
#include <string>
#include <string_view>

#include "platform/winside/registry.hpp"

namespace quorlane::detection::providers {

// One value of a key that the caller opened, as text: the data are read
// with a size probe and one read into a zero-filled buffer of that size,
// taken as UTF-16LE units over the probed size (a last odd byte dropped,
// unpaired surrogates as U+FFFD), and every U+0000 at the end is removed.
// No value when the value is missing, the read fails (also when the value
// grew between the probe and the read), or the text is empty. The type is
// not looked at: REG_EXPAND_SZ comes back unexpanded, REG_MULTI_SZ with
// U+0000 between its strings, a REG_DWORD as its bytes taken as UTF-16.
[[nodiscard]] std::optional<std::string> read_registry_value_string(const platform::winside::RegistryKey& key,
                                                                    std::string_view value_name);

}  // namespace quorlane::detection::providers
