#pragma once
// Text primitives shared by the JSON reader and writer.
//
//   utf8_sequence(p, end)      length of the well-formed UTF-8 sequence at p,
//                              or minus the length of its maximal ill-formed
//                              prefix (every such prefix is one U+FFFD)
//   is_valid_utf8(text)        whole text well formed
//   format_f32(x) / format_f64(x)
//                              shortest text that reads back as the same
//                              value; whole values keep ".0"; plain notation
//                              for 1e-6 <= |x| < 1e13 (f64: 1e-5 .. < 1e16),
//                              exponent form outside ("1e-7", "1.5e+13");
//                              "null" for a value that is not finite
//   format_f64_plain(x)        shortest digits, never an exponent, ".0" for
//                              whole values ("30.0", "0.0000001"): how the
//                              reader's reasons show a floating-point number
//   format_u128(x)             unsigned 128-bit decimal digits

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace quorlane::wire {

__extension__ using u128 = unsigned __int128;

[[nodiscard]] int utf8_sequence(const char* p, const char* end) noexcept;
using platform::is_valid_utf8;

void append_f32(std::string& out, float value);
void append_f64(std::string& out, double value);
[[nodiscard]] std::string format_f32(float value);
[[nodiscard]] std::string format_f64(double value);
[[nodiscard]] std::string format_f64_plain(double value);

void append_u128(std::string& out, u128 value);
[[nodiscard]] std::string format_u128(u128 value);

}  // namespace quorlane::wire
