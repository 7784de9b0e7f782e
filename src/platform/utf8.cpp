/*
 * Checks, decodes, encodes and repairs UTF-8, and renders outside text for logs and error
 * messages. utf8_sequence_length is the one judge of well-formedness: validation, decoding, lossy
 * copying and echoing all reach it, directly or through next_code_point. Where it answers 0,
 * utf8_lossy and append_echo ask utf8_ill_formed_length how many bytes a single replacement
 * covers. Positions are byte offsets that must lie below the text's size, since the byte there is
 * read unchecked.
 */
#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace quorlane::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(at);
  const std::size_t left = s.size() - at;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // fails here.
  const auto in = [&](std::size_t i, std::uint8_t lo, std::uint8_t hi) {
    return i < left && byte(at + i) >= lo && byte(at + i) <= hi;
  };
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only spell values below 0x80: C1 BF would be 0x7F.
  if (b0 >= 0xC2 && b0 <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  // A second byte below A0 would be overlong: E0 9F BF is U+07FF, which fits two bytes.
  if (b0 == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  // ED 9F BF is U+D7FF; from ED A0 80 on, the surrogates would begin.
  if (b0 == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  // F4 8F BF BF is U+10FFFF, hence the lower top for the second byte.
  if (b0 == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

std::size_t utf8_ill_formed_length(std::string_view s, std::size_t at) noexcept {
  std::size_t n = 1;
  while (at + n < s.size() && n < 4) {
    // Extend while the longer prefix is still the start of some valid
    // sequence, judged by padding it with continuation bytes.
    char probe[4] = {'\x80', '\x80', '\x80', '\x80'};
    // The second byte, the only one with narrowed ranges, always comes from the text, so the 0x80
    // padding never spoils a good prefix. For E2 82 41 the probe E2 82 80 80 passes, then E2 82 41
    // 80 fails, and the answer is 2.
    for (std::size_t i = 0; i <= n; ++i) probe[i] = s[at + i];
    const std::size_t len = utf8_sequence_length(std::string_view(probe, 4), 0);
    if (len == 0 || len <= n) break;
    ++n;
  }
  return n;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t len = utf8_sequence_length(text, at);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t len = utf8_sequence_length(text, pos);
  if (len == 0) {
    ++pos;
    return std::nullopt;
  }
  // Indexed by sequence length; strips the length marker from the lead byte. E2 82 AC starts with
  // 2, then grows to 0x82 and 0x20AC.
  constexpr std::uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = static_cast<std::uint8_t>(text[pos]) & kLeadMask[len];
  for (std::size_t i = 1; i < len; ++i)
    value = (value << 6) | (static_cast<std::uint8_t>(text[pos + i]) & 0x3F);
  pos += len;
  return value;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes, bool replace_nul) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // NUL is well-formed UTF-8, so it must be caught before the sequence check.
    if (bytes[at] == '\0' && replace_nul) {
      out += kReplacement;
      ++at;
      continue;
    }
    const std::size_t len = utf8_sequence_length(bytes, at);
    if (len > 0) {
      out.append(bytes.substr(at, len));
      at += len;
    } else {
      out += kReplacement;
      at += utf8_ill_formed_length(bytes, at);
    }
  }
  return out;
}

namespace {

// Characters that an echo writes as escapes: controls, the marks and
// embeddings that reorder the text around them, line and paragraph
// separators.
bool escaped_in_echo(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_hex_escape(std::string& out, char32_t c) {
  constexpr char kDigits[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  // Digits come out lowest first and are written backwards; testing at the end gives zero one
  // digit.
  do {
    digits[n++] = kDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out.append("\\u{");
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

}  // namespace

void append_echo(std::string& out, std::string_view text, EchoStyle style) {
  std::size_t pos = 0;
  for (std::size_t shown = 0; pos < text.size(); ++shown) {
    // Tested only while text remains, so exactly 512 characters get no ellipsis. An ill-formed
    // sequence counts as one.
    if (shown == kEchoCharacterLimit) {
      out.append("\xE2\x80\xA6");
      return;
    }
    const std::size_t at = pos;
    const auto c = next_code_point(text, pos);
    if (!c) {
      // next_code_point moved one byte only; restarting from `at` skips the whole sequence, so it
      // gets one replacement.
      pos = at + utf8_ill_formed_length(text, at);
      out += kReplacement;
      continue;
    }
    // Comes before the switch, so that this style writes a newline as \x0a and not as \n.
    if (style == EchoStyle::bytes && (*c < 0x20 || *c == 0x7F)) {
      constexpr char kDigits[] = "0123456789abcdef";
      out.append("\\x");
      out.push_back(kDigits[*c >> 4]);
      out.push_back(kDigits[*c & 0xF]);
      continue;
    }
    switch (*c) {
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\0':
        out.append("\\0");
        continue;
      case '"':
      case '\\':
        if (style == EchoStyle::quoted) out.push_back('\\');
        out.push_back(static_cast<char>(*c));
        continue;
      default:
        break;
    }
    if (escaped_in_echo(*c)) {
      append_hex_escape(out, *c);
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
}

std::string echo_text(std::string_view text, EchoStyle style) {
  std::string out;
  append_echo(out, text, style);
  return out;
}

}  // namespace quorlane::platform
