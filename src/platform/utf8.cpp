#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace quorlane::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or 0 (Unicode's
// table of well-formed byte sequences).
std::size_t sequence_length(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(at);
  const std::size_t left = s.size() - at;
  const auto in = [&](std::size_t i, std::uint8_t lo, std::uint8_t hi) {
    return i < left && byte(at + i) >= lo && byte(at + i) <= hi;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (b0 == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Bytes of a maximal ill-formed prefix: the lead byte and the continuation
// bytes that could still have belonged to it, replaced by one U+FFFD.
std::size_t ill_formed_length(std::string_view s, std::size_t at) {
  std::size_t n = 1;
  while (at + n < s.size() && n < 4) {
    const std::string_view prefix = s.substr(at, n + 1);
    // Extend while the longer prefix is still the start of some valid
    // sequence, judged by padding it with continuation bytes.
    std::string probe(prefix);
    probe.append(4 - probe.size(), '\x80');
    const std::size_t len = sequence_length(probe, 0);
    if (len == 0 || len <= n) break;
    ++n;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes, bool replace_nul) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] == '\0' && replace_nul) {
      out += kReplacement;
      ++at;
      continue;
    }
    const std::size_t len = sequence_length(bytes, at);
    if (len > 0) {
      out.append(bytes.substr(at, len));
      at += len;
    } else {
      out += kReplacement;
      at += ill_formed_length(bytes, at);
    }
  }
  return out;
}

}  // namespace quorlane::platform
