#pragma once
// Private to the reader's files (numbers.cpp, text_reader.cpp,
// value_reader.cpp): the reason texts and number helpers more than one of
// them uses.

#include <string_view>

namespace quorlane::wire::reader_detail {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";

inline constexpr std::string_view kOutOfRange = "number out of range";

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The nearest double of an integer's text; infinite beyond the range.
double nearest_double(std::string_view digits);

}  // namespace quorlane::wire::reader_detail
