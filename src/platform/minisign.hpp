#pragma once
// Signatures in the minisign form, checked before an update or a runtime
// manifest is trusted.
//
// Public key file: an "untrusted comment: ..." line, then the base64 of
// "Ed" + 8-byte key id + 32-byte Ed25519 public key.
// Signature file: an "untrusted comment: ..." line; the base64 of a 2-byte
// algorithm ("Ed": Ed25519 over the file; "ED": Ed25519 over the file's
// BLAKE2b-512 hash) + 8-byte key id + 64-byte signature; a
// "trusted comment: <text>" line; the base64 of the 64-byte global
// signature, Ed25519 over the signature bytes followed by the text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::platform {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict base64 (standard alphabet, padding required, no white space).
[[nodiscard]] Result<std::string> decode_base64(std::string_view text);

// The key id as minisign shows it (one hexadecimal number, upper case).
[[nodiscard]] std::string key_id_text(const KeyId& id);

[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Success only when the key ids match, the signature holds for `data` and
// the global signature holds for the trusted comment.
[[nodiscard]] Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                     std::string_view data);

}  // namespace quorlane::platform
