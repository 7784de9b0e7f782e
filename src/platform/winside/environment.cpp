/*
 * Compares variable names and reads this process's own variables, sorting each value into unset,
 * valid UTF-8 or not.
 */
#include "platform/winside/environment.hpp"

#include <cstdlib>

#include "platform/winside/unicode.hpp"

namespace quorlane::platform::winside {

namespace {
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

bool env_names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Case counts here, unlike in env_names_equal: "Path" does not match.
bool is_process_variable(std::string_view name) { return name == "PATH" || name.starts_with("QUORLANE_"); }

EnvValue process_variable(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  // Null means missing; a variable set to the empty text goes on and counts as set.
  if (value == nullptr) return {};
  const std::string_view text = value;
  if (is_valid_utf8(text)) return {EnvState::unicode, std::string(text)};
  return {EnvState::not_unicode, utf16_to_utf8(utf8_to_utf16(text))};
}

}  // namespace quorlane::platform::winside
