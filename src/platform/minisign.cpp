/*
 * Reads minisign public keys and signature files and checks data against them with OpenSSL. The
 * two parsers split the text into lines, decode the base64 and check each length before cutting
 * the bytes into fields; verify_minisign() then takes the parsed key and signature. It compares
 * the key ids, checks the signature over the data and last the one over the trusted comment, and
 * the first failure ends the check.
 */
#include "platform/minisign.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace quorlane::platform {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The returned lines are views into `text`, which must outlive them. Empty lines at the end are
// dropped, so a file counts the same with or without a final line feed: "a\r\nb\n\n" gives a and
// b.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Reads N bytes from `from` without a check, so callers must verify the length beforehand, as both
// parsers do.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view from) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(from[i]);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate digest for it. A key or context that cannot be made counts as a failed check.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Only 1 means a match; OpenSSL returns 0 or a negative number for a mismatch or an error, and a
  // plain truth test would let the negative ones pass.
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1 || length != 64) {
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// Strict decoding: line breaks, spaces and missing padding are refused. Empty text gives an empty
// string, so callers check the decoded size themselves.
Result<std::string> decode_base64(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0)
    return std::unexpected(std::string("base64 text of a length that is no multiple of 4"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      // Padding may stand only in the third and fourth place of the last group; anywhere else '='
      // has no value and is refused below.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, only more padding may follow, so "QQ=A" is refused.
      if (pad > 0 || (v[j] = value(c)) < 0)
        return std::unexpected(std::string("a character that is not base64"));
    }
    // Four characters of six bits make 24 bits, that is three bytes. "QUI=" has the values 16, 20,
    // 8 and 0, which give 0x414200: the bytes 0x41 and 0x42, with the last dropped. "QUJ=" gives
    // 0x414240, whose low byte is not zero, and is refused.
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // Bits that the padding drops must be zero, so each text has one meaning.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) {
      return std::unexpected(std::string("base64 text with stray bits before its padding"));
    }
    out += static_cast<char>((bits >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::string key_id_text(const KeyId& id) {
  // minisign keeps the id little-endian and shows it as one number.
  std::uint64_t value = 0;
  // Runs from the last byte to the first, so the last becomes the highest: 34 12 followed by six
  // zero bytes is shown as 1234, without leading zeros.
  for (std::size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  return fmt::format("{:X}", value);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("public key: not a comment line and a key line"));
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return std::unexpected("public key: " + raw.error());
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which the offsets below follow.
  if (raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("public key: not an Ed25519 key of 42 bytes"));
  }
  MinisignPublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string(
        "signature: not the four lines of a signature file (comment, signature, trusted comment, global "
        "signature)"));
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return std::unexpected("signature: " + raw.error());
  // 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (raw->size() != 74) return std::unexpected(fmt::format("signature: {} bytes, not 74", raw->size()));
  MinisignSignature out;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // "ED" marks a signature over the BLAKE2b-512 digest of the data, "Ed" one over the data itself.
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected(std::string("signature: an unknown algorithm"));
  }
  copy_to(out.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(out.signature, std::string_view(*raw).substr(10, 64));
  // The prefix is cut off because the global signature covers only the text after it.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return std::unexpected("signature: the global signature: " + global.error());
  if (global->size() != 64)
    return std::unexpected(std::string("signature: the global signature is not 64 bytes"));
  copy_to(out.global_signature, *global);
  return out;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data) {
  // Compared first, so that a wrong key is reported by its id and not as a file that does not
  // match.
  if (signature.key_id != key.key_id) {
    return std::unexpected(fmt::format("signature: made with the key {}, not with the program's key {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // Declared outside the block because `data` views it after the block ends.
  std::string hashed;
  if (signature.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected("signature: " + digest.error());
    hashed = std::move(*digest);
    data = hashed;
  }
  if (!ed25519_verify(key.key, signature.signature.data(), data)) {
    return std::unexpected(std::string("signature: it does not match the file"));
  }
  // The global signature covers the 64 signature bytes followed by the comment. This ties the
  // comment to this one signature: a comment taken from another signature file fails here.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(), signed_comment)) {
    return std::unexpected(std::string("signature: the trusted comment does not match its signature"));
  }
  return {};
}

}  // namespace quorlane::platform
