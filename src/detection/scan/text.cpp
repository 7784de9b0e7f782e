/*
 * Converts, changes the case of, trims, splits and slugs text, and resolves XML references in it.
 * Case mapping outside ASCII goes through UTF-16, which ICU's functions work on, while trimming,
 * splitting and slugging walk the UTF-8 with next_code_point. Those loops end only because that
 * call moves the position on, also where it yields no code point. Trimmed and split results are
 * views into the caller's text, which must outlive them.
 */
#include "detection/scan/text.hpp"

#include <utility>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "platform/utf8.hpp"
#include "platform/winside/byte_order.hpp"
#include "platform/winside/unicode.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Maps a UTF-16 text with one of ICU's full case mappings (root locale).
template <class Mapping>
std::u16string map_case(std::u16string_view source, Mapping mapping) {
  // A full mapping can lengthen a text, as "ß" becomes "SS" in upper case; the spare units absorb
  // small growth without a second call.
  std::u16string out(source.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = mapping(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                   reinterpret_cast<const UChar*>(source.data()),
                                   static_cast<int32_t>(source.size()), "", &status);
    // ICU returns the length it needed, so the second attempt fits. A source of 10 units gets a
    // buffer of 18; if the result needs 20, the buffer is made 20.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    // A result that fills the buffer exactly has no room for a terminator, which ICU reports as a
    // warning. U_FAILURE lets warnings pass, and the returned length is used, not a terminator.
    if (U_FAILURE(status)) return std::u16string(source);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::u16string(source);
}

}  // namespace

void push_utf16_lossy(std::span<const char16_t> units, std::string& out) {
  winside::append_utf16_as_utf8(std::u16string_view(units.data(), units.size()), out);
}

std::vector<char16_t> utf16_units_from_bytes(std::span<const std::uint8_t> bytes) {
  // The division drops a last odd byte: 5 bytes give 2 units.
  std::vector<char16_t> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(winside::read_u16_le(bytes, 2 * i));
  return units;
}

std::u16string utf16_from_utf8(std::string_view text) { return winside::utf8_to_utf16(text); }

std::string utf8_from_utf16_lossy(std::u16string_view units) { return winside::utf16_to_utf8(units); }

std::string to_lower_unicode(std::string_view text) {
  // In the root locale ASCII text changes only in A to Z, so it needs neither ICU nor the two
  // conversions.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  return winside::utf16_to_utf8(map_case(winside::utf8_to_utf16(text), u_strToLower));
}

std::string upper_first_char(std::string_view text) {
  if (text.empty()) return {};
  std::size_t end = 0;
  // On success `end` is the byte length of the first character, which is the only part mapped:
  // "élan" gives "Élan".
  if (!winside::next_code_point(text, end)) return std::string(text);
  std::string out =
      winside::utf16_to_utf8(map_case(winside::utf8_to_utf16(text.substr(0, end)), u_strToUpper));
  out.append(text.substr(end));
  return out;
}

bool is_unicode_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    const auto cp = winside::next_code_point(text, next);
    if (!cp || !is_unicode_white_space(*cp)) break;
    start = next;
  }
  // From the front, remember where the last non-white character ends.
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    const auto cp = winside::next_code_point(text, pos);
    // The position is already past the character here, so all its bytes are kept. Bytes that do
    // not decode count as text. In " a b  " the start is 1 and the end 4, which leaves "a b".
    if (!cp || !is_unicode_white_space(*cp)) end = pos;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // npos means that no piece is open, so runs of white space, also at either end, make no empty
  // pieces.
  std::size_t piece_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const auto cp = winside::next_code_point(text, pos);
    const bool white = cp && is_unicode_white_space(*cp);
    if (white && piece_start != std::string_view::npos) {
      pieces.push_back(text.substr(piece_start, here - piece_start));
      piece_start = std::string_view::npos;
    } else if (!white && piece_start == std::string_view::npos) {
      piece_start = here;
    }
  }
  // The last piece has no white space after it to close it.
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

void slugify_ascii(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = winside::next_code_point(text, pos);
    if (cp && ((*cp >= U'a' && *cp <= U'z') || (*cp >= U'0' && *cp <= U'9'))) {
      out.push_back(static_cast<char>(*cp));
    } else if (cp && *cp >= U'A' && *cp <= U'Z') {
      out.push_back(static_cast<char>(*cp + 32));
    } else {
      // One dash for each character replaced, with runs left unmerged: "A & B" gives "a---b".
      out.push_back('-');
    }
  }
}

std::string slugify_title(std::string_view title) {
  std::string slug;
  slugify_ascii(title, slug);
  const std::size_t first = slug.find_first_not_of('-');
  // A title without an ASCII letter or digit has nothing but dashes, if that, and gives an empty
  // slug.
  if (first == std::string::npos) return {};
  const std::size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string xml_text(std::string_view text) {
  constexpr std::pair<std::string_view, char> kEntities[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t amp = text.find('&', at);
    // Without a further '&' the count is still larger than what remains, and substr cuts it to the
    // end of the text.
    out.append(text.substr(at, amp - at));
    if (amp == std::string_view::npos) break;
    at = amp + 1;
    const std::string_view rest = text.substr(at);
    bool replaced = false;
    for (const auto& [name, c] : kEntities) {
      if (!rest.starts_with(name)) continue;
      out.push_back(c);
      // Moving past the name means that the output is not read again: "&amp;lt;" gives "&lt;", not
      // "<".
      at += name.size();
      replaced = true;
      break;
    }
    if (!replaced && rest.starts_with('#')) {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      const std::size_t digits = hex ? 2 : 1;
      const std::size_t semicolon = rest.find(';');
      char32_t code = 0;
      // At least one digit and at most eight, so the code cannot overflow 32 bits even in
      // hexadecimal. In "#x41;" the digits start at 2 and the semicolon is at 4, which makes two
      // digits and the letter A.
      bool valid = semicolon != std::string_view::npos && semicolon > digits && semicolon - digits <= 8;
      for (std::size_t i = digits; valid && i < semicolon; ++i) {
        const char d = rest[i];
        int value = -1;
        if (d >= '0' && d <= '9') value = d - '0';
        if (hex && d >= 'a' && d <= 'f') value = d - 'a' + 10;
        if (hex && d >= 'A' && d <= 'F') value = d - 'A' + 10;
        valid = value >= 0;
        // After a bad digit this adds a meaningless value, but `valid` is then false and the code
        // is not used.
        code = code * (hex ? 16 : 10) + static_cast<char32_t>(value);
      }
      // A code point XML allows in text: no NUL, no surrogate, nothing
      // past U+10FFFF.
      valid = valid && code != 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
      if (valid) {
        platform::append_utf8(out, code);
        at += semicolon + 1;
        replaced = true;
      }
    }
    // A reference that is unknown or malformed stays as written: the '&' goes out here and the
    // text after it in the next round.
    if (!replaced) out.push_back('&');
  }
  return out;
}

}  // namespace quorlane::detection::providers
