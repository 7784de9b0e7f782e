#pragma once
// Operating-system error texts in the program's one form:
// "<message> (os error N)", e.g. "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace quorlane::platform {

// The text for an errno value.
[[nodiscard]] std::string os_error_text(int errnum);

// The text for the current errno.
[[nodiscard]] std::string last_os_error_text();

// The text for a std::error_code; system-category codes get the
// "(os error N)" form, other categories their own message.
[[nodiscard]] std::string os_error_text(const std::error_code& code);

}  // namespace quorlane::platform
