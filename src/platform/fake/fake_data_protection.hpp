#pragma once
// A data protection whose sealed form is "fake-sealed:" and the Base64 of
// the text; it can be told to refuse, and to have lost its key.

#include <atomic>
#include <optional>
#include <string>

#include "platform/data_protection.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

class FakeDataProtection final : public DataProtection {
 public:
  std::optional<std::string> refuse;    // protect() fails with this text while set
  std::optional<std::string> key_gone;  // unprotect() of a sealed form fails with this text while set
  std::atomic<int> opened{0};           // unprotect() calls of a sealed form (a keyring's would wait)

  Result<std::string> protect(std::string_view plain) override;
  Result<std::optional<std::string>> unprotect(std::string_view sealed) override;
};

}  // namespace quorlane::platform::fake
