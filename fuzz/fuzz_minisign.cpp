// The readers of signature and public key files, and the check itself, on
// any bytes: an update manifest brings the signature from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlane::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_base64(text);
  (void)parse_minisign_public_key(text);
  if (auto signature = parse_minisign_signature(text)) {
    MinisignPublicKey key;
    key.key_id = signature->key_id;
    (void)verify_minisign(key, *signature, text);
  }
  return 0;
}
