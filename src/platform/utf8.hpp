#pragma once
// Text from the operating system (file names, command lines, window titles)
// is bytes; the program's texts are UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::platform {

// Length of the well-formed UTF-8 sequence that starts at `at` (Unicode's
// table of well-formed byte sequences: no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0 when none starts there.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// Length of the maximal ill-formed prefix at `at`: the lead byte and the
// bytes that could still have continued it. One U+FFFD stands for it.
[[nodiscard]] std::size_t utf8_ill_formed_length(std::string_view text, std::size_t at) noexcept;

// True when the whole text is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Decodes the character that starts at `pos` and moves `pos` past it. An
// ill-formed sequence gives nothing and moves `pos` by one byte.
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of a character; a surrogate or a value above
// U+10FFFF is appended as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// A valid UTF-8 copy of `bytes`: each ill-formed sequence (a stray
// continuation byte, an overlong form, a surrogate, a cut-off sequence)
// becomes U+FFFD, as does a NUL byte when `replace_nul` is set.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes, bool replace_nul = false);

// How many characters of outside text an error text or a log line shows.
inline constexpr std::size_t kEchoCharacterLimit = 512;

// How echoed text marks its characters: plain keeps '"' and '\' as they
// are; quoted writes them as \" and \\ (for text shown between quotes);
// bytes writes C0 controls and DEL as \xNN (for names that are bytes).
enum class EchoStyle { plain, quoted, bytes };

// Appends outside text (an argument, a name, a path) the way an error text
// or a log line may show it: at most kEchoCharacterLimit characters, then
// "…" when there was more; every control character (C0, DEL, C1), every
// character that changes the direction of the text around it (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and
// paragraph separators written as \u{hex} (\n, \r, \t and \0 for those
// four, unless the style is bytes); an ill-formed sequence as U+FFFD.
void append_echo(std::string& out, std::string_view text, EchoStyle style = EchoStyle::plain);
[[nodiscard]] std::string echo_text(std::string_view text, EchoStyle style = EchoStyle::plain);

}  // namespace quorlane::platform
