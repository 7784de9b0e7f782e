#pragma once
// Text services shared by the scanners, the catalogue and the detection
// service: UTF-16 from Windows into the program's UTF-8 text, full Unicode
// case mapping and White_Space (ICU), and the slugs of catalogue ids.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::detection::providers {

// Decodes UTF-16 units and appends the characters to `out` as UTF-8. A
// high surrogate followed by a low one is one character; every unpaired
// surrogate becomes U+FFFD (the unit after an unpaired high surrogate is
// then decoded on its own). Zero units are decoded like any other.
void push_utf16_lossy(std::span<const char16_t> units, std::string& out);

// Consecutive byte pairs as 16-bit units, low byte first; a last odd byte
// is dropped.
[[nodiscard]] std::vector<char16_t> utf16_units_from_bytes(std::span<const std::uint8_t> bytes);

// UTF-8 to UTF-16 (bytes that are not valid UTF-8 become U+FFFD), and back
// with unpaired surrogates as U+FFFD.
[[nodiscard]] std::u16string utf16_from_utf8(std::string_view text);
[[nodiscard]] std::string utf8_from_utf16_lossy(std::u16string_view units);

// The full Unicode lower-case mapping of the whole text (one character may
// become several; a capital sigma at the end of a word becomes final sigma).
[[nodiscard]] std::string to_lower_unicode(std::string_view text);

// The text with its first character replaced by its full Unicode upper-case
// mapping ("ßa" gives "SSa"); the rest stays as it is.
[[nodiscard]] std::string upper_first_char(std::string_view text);

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c);

// The text without White_Space characters at both ends.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

// The pieces between runs of White_Space characters; no piece is empty.
[[nodiscard]] std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Appends one character per character of `text`: ASCII letters in lower
// case, ASCII digits as they are, every other character (non-ASCII ones
// included, and each byte that is not valid UTF-8) as '-'. Nothing is
// collapsed or trimmed.
void slugify_ascii(std::string_view text, std::string& out);

// slugify_ascii of the title with every '-' at both ends removed.
[[nodiscard]] std::string slugify_title(std::string_view title);

// The text of an XML element or attribute value as it reads: the five
// predefined entities ("&amp;" gives '&') and character references
// ("&#233;", "&#xE9;") replaced; any other '&' is kept as it is.
[[nodiscard]] std::string xml_text(std::string_view text);

}  // namespace quorlane::detection::providers
