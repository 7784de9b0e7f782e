/*
 * Seals text as a prefix plus Base64 and undoes it; text without the prefix comes back as an empty
 * optional, not as an error.
 */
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

Result<std::optional<std::string>> FakeDataProtection::unprotect(std::string_view sealed) {
  if (!sealed.starts_with(kPrefix)) return std::nullopt;
  // Counted before the key check, so attempts that then fail count too.
  ++opened;
  if (key_gone) return std::unexpected(*key_gone);
  auto plain = base64_decode(sealed.substr(kPrefix.size()));
  if (!plain) return std::unexpected(std::string("it is damaged"));
  return plain;
}

}  // namespace quorlane::platform::fake
