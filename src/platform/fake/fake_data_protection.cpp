#include "platform/fake/fake_data_protection.hpp"

#include "platform/crypto.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

namespace {
constexpr std::string_view kPrefix = "fake-sealed:";
}

Result<std::string> FakeDataProtection::protect(std::string_view plain) {
  if (refuse) return std::unexpected(*refuse);
  return std::string(kPrefix) + base64_encode(plain);
}

std::optional<std::string> FakeDataProtection::unprotect(std::string_view sealed) {
  if (!sealed.starts_with(kPrefix)) return std::nullopt;
  return base64_decode(sealed.substr(kPrefix.size()));
}

}  // namespace quorlane::platform::fake
