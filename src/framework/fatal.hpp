#pragma once
// Programming errors found while the application is assembled stop the
// process at once: the text goes to standard error and the exit code is 101.

#include <string_view>

namespace quorlane::framework {

inline constexpr int kFatalExitCode = 101;

[[noreturn]] void fatal(std::string_view text);

}  // namespace quorlane::framework
