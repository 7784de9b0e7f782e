#pragma once
// The user's data protection: small secrets (the OBS password) sealed for
// this user on this machine before they are written to a file, and
// recovered when the file is read again, also after a restart.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // The sealed form of `plain`, as text that can stand in a JSON string.
  virtual Result<std::string> protect(std::string_view plain) = 0;

  // The plain text of a sealed form this protection made; none for a text
  // that is no sealed form (callers then take it as plain text itself). A
  // sealed form that cannot be opened here (the key that sealed it is not
  // available, or the text is damaged) is never plain text: the error says
  // why, and holds nothing of the secret.
  virtual Result<std::optional<std::string>> unprotect(std::string_view sealed) = 0;
};

// The failure of a protection whose keyring did not answer within `bound`
// (a prompt still open, a service that hangs): the call failed and nothing
// changed. is_keyring_unanswered tells it from the other failures, also
// inside a longer text.
[[nodiscard]] std::string keyring_unanswered_text(std::chrono::milliseconds bound);
[[nodiscard]] bool is_keyring_unanswered(std::string_view error);

}  // namespace quorlane::platform
