#pragma once
// Environment variables as a Windows program sees them.
//
// Windows variable names compare without regard to case. A value can be
// missing, set (possibly to the empty text), or set to UTF-16 that is not
// valid Unicode; callers that tell these apart can.

#include <optional>
#include <string>
#include <string_view>

namespace quorlane::platform::winside {

enum class EnvState { unset, unicode, not_unicode };

struct EnvValue {
  EnvState state = EnvState::unset;
  // The value when state is unicode; a rendering with U+FFFD in place of
  // the invalid parts when state is not_unicode.
  std::string text;

  [[nodiscard]] bool is_set() const { return state != EnvState::unset; }
  // The value when it is set and valid Unicode.
  [[nodiscard]] std::optional<std::string> unicode() const {
    if (state != EnvState::unicode) return std::nullopt;
    return text;
  }
};

class Environment {
 public:
  virtual ~Environment() = default;
  [[nodiscard]] virtual EnvValue get(std::string_view name) const = 0;
};

// True for the names that come from the program's own environment on
// every Windows side: PATH and the QUORLANE_ variables.
[[nodiscard]] bool is_process_variable(std::string_view name);

// A variable of this process's real environment (UTF-8 expected; other
// bytes make it not_unicode).
[[nodiscard]] EnvValue process_variable(std::string_view name);

// Compares variable names the Windows way (ASCII letters without case).
[[nodiscard]] bool env_names_equal(std::string_view a, std::string_view b);

}  // namespace quorlane::platform::winside
