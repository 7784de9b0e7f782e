/*
 * Wraps OpenSSL's one-shot and EVP calls so that callers see only strings. Sealing draws a nonce
 * from random_bytes and lays out nonce, ciphertext and tag in one buffer; opening cuts the same
 * layout apart again by the shared size constants. Failures to seal or to draw random bytes carry
 * OpenSSL's own text, while a failed open gives only an empty optional. Decoding Base64 leans on
 * the encoder to check its result.
 */
#include "platform/crypto.hpp"
#include "platform/result.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace quorlane::platform {

namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyBytes = 32;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string openssl_error(std::string_view step) {
  // Takes the oldest entry off this thread's error queue, so an entry left behind by an earlier
  // failure would be reported instead.
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(step) + ": " + text;
}

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string sha256(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes begun: 4 bytes give 4 * (6 / 3) = 8. The encoder also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  std::size_t padding = 0;
  // The decoder counts padding as zero bytes: "TQ==" yields 3, and taking off 2 leaves the single
  // byte "M". A text that is not empty has at least 4 characters here, so looking at the last but
  // one is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(written) - padding);
  // Only the canonical text of these bytes is taken.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return std::unexpected(openssl_error("random bytes"));
  }
  return out;
}

Result<std::string> seal_aes_gcm(std::string_view key, std::string_view plain, std::string_view context) {
  if (key.size() != kKeyBytes) return std::unexpected(std::string("seal: the key is not 32 bytes long"));
  QUORLANE_TRY(nonce, random_bytes(kNonceBytes));
  Cipher ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out = *nonce;
  // Adds 28 bytes to the plain text: 5 bytes become 33.
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  auto* cipher_out = reinterpret_cast<unsigned char*>(out.data() + kNonceBytes);
  int length = 0;
  int final_length = 0;
  // The order matters: key and nonce first, then the context, which goes in without an output
  // buffer and so is only authenticated, then the text. The second update overwrites length, so it
  // counts ciphertext alone. The tag exists only after the final step.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes_of(context), static_cast<int>(context.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), cipher_out, &length, bytes_of(plain), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher_out + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + plain.size()) != 1) {
    return std::unexpected(openssl_error("seal"));
  }
  return out;
}

std::optional<std::string> open_aes_gcm(std::string_view key, std::string_view sealed,
                                        std::string_view context) {
  // The size check also keeps the subtraction below from wrapping; exactly 28 bytes is a sealed
  // empty text.
  if (key.size() != kKeyBytes || sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::string_view nonce = sealed.substr(0, kNonceBytes);
  const std::string_view cipher = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  Cipher ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(cipher.size(), '\0');
  int length = 0;
  int final_length = 0;
  auto* plain_out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag has to be set before the final step, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so they are returned only after the whole chain has passed.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes_of(context), static_cast<int>(context.size())) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), plain_out, &length, bytes_of(cipher), static_cast<int>(cipher.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain_out + length, &final_length) != 1) {
    // Otherwise a later openssl_error on this thread could report this failure as its own.
    ERR_clear_error();
    return std::nullopt;
  }
  return plain;
}

}  // namespace quorlane::platform
