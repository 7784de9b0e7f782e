#pragma once
// Data protection on a Linux desktop: AES-256-GCM under a per-user key.
// The key lives in the Secret Service (libsecret: the desktop's keyring)
// where the session has one, else in a key file of mode 0600 in a folder
// of mode 0700 that the caller names (outside the data directory). The
// sealed form names its key's home:
//   "quorlane-sealed:v1:<ss|file>:<base64 of nonce, ciphertext and tag>"
// so a text sealed under either key is recovered as long as that key is
// there; a text sealed with a key that is gone is not recovered, and is
// answered as such (never as plain text).

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data_protection.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

struct DataProtectionOptions {
  std::filesystem::path key_file;  // e.g. $XDG_CONFIG_HOME/com.quorlane.pc/data-protection.key
  // Whether to ask the Secret Service at all: only when the session has a
  // bus (DBUS_SESSION_BUS_ADDRESS), so that nothing starts a bus of its own.
  bool use_secret_service = true;
  // How long one call of the Secret Service may take: a keyring that asks
  // the user (a new keyring's password) or never answers holds no caller
  // longer. A call that does not answer in time changes nothing stored.
  // Callers that come while a lookup or a new key's storing is in flight
  // wait for that one (one thread however long a prompt stays open), and
  // take the key being stored rather than make another.
  std::chrono::milliseconds keyring_bound{30000};
};

class LinuxDataProtection final : public DataProtection {
 public:
  explicit LinuxDataProtection(DataProtectionOptions options);

  Result<std::string> protect(std::string_view plain) override;
  Result<std::optional<std::string>> unprotect(std::string_view sealed) override;

 private:
  enum class Home { secret_service, file };
  struct KeyError {
    bool unanswered = false;  // the Secret Service did not answer within its bound
    std::string text;
  };
  // The key of that home; `create` makes one when there is none.
  Result<std::string, KeyError> key(Home home, bool create);

  struct KeyringCalls;

  DataProtectionOptions options_;
  std::shared_ptr<KeyringCalls> calls_;
  std::mutex mutex_;
};

// The options of the program: the key file in the user's configuration
// folder for `identifier`; the Secret Service when the session has a bus.
[[nodiscard]] DataProtectionOptions default_data_protection_options(const std::string& identifier);

}  // namespace quorlane::platform::linux_backend
