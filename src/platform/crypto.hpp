#pragma once
// Small cryptographic helpers on OpenSSL: SHA-256, Base64 (standard
// alphabet, with padding), random bytes and AES-256-GCM sealing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::platform {

// The 32-byte digest.
[[nodiscard]] std::string sha256(std::string_view bytes);

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// None for text that is not canonical padded Base64.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// `count` bytes from the system's random source.
[[nodiscard]] Result<std::string> random_bytes(std::size_t count);

// AES-256-GCM under a 32-byte key with a fresh 12-byte nonce: nonce,
// ciphertext and the 16-byte tag, in that order. `context` is bound to the
// result as associated data: opening with another context fails.
[[nodiscard]] Result<std::string> seal_aes_gcm(std::string_view key, std::string_view plain,
                                               std::string_view context);
// None when the key, the context or the bytes do not match.
[[nodiscard]] std::optional<std::string> open_aes_gcm(std::string_view key, std::string_view sealed,
                                                      std::string_view context);

}  // namespace quorlane::platform
