#pragma once
// The asset table made from tests/context/fixture_web when the tests are built,
// and helpers for checking asset tables.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded_assets.hpp"

namespace quorlane::context::testing_assets {

[[nodiscard]] EmbeddedAssetTable fixture_assets();

// An asset's bytes as text.
inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The policy source that admits a script with this content: 'sha256-<base64>'.
// Computed here independently of the embedding tool.
inline std::string sha256_source(std::string_view content) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
  std::array<unsigned char, 64> base64{};
  const int n = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(n)) +
         "'";
}

}  // namespace quorlane::context::testing_assets
