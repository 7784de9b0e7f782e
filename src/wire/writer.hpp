#pragma once
// The JSON writer.
//
//   JsonWriter w(out, Layout::pretty);   appends to `out`
//   w.begin_object(); w.key("id"); w.string("a"); w.end_object();
//
// Layouts:
//   compact  no whitespace anywhere outside strings
//   pretty   two-space indent, one member or element per line, ": " after
//            keys, "[]" and "{}" for empty containers, line feeds only, no
//            line break after the last bracket. A writer may start at a
//            depth > 0 (a record written as an element of a list in a file).
//
// Values:
//   strings   '"' and '\' escaped; \b \f \n \r \t; other characters below
//             U+0020 as \u00xx (lower-case hex); everything else raw UTF-8.
//             Text that is not valid UTF-8 is written lossily (U+FFFD).
//   numbers   integers in decimal; number_f32 is the shortest text that reads
//             back as the same 32-bit float (0.9f -> 0.9, 1.0f -> 1.0,
//             1e-7 -> 1e-7, 1.5e13 -> 1.5e+13); number_f64 the same for
//             doubles; a value that is not finite is written as null.
//   Json      dynamic values: objects with their members in byte order of
//             the keys (wire/json.hpp keeps them so); a big integer as its
//             digits.
// The writer never fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/reader.hpp"
#include "wire/text.hpp"

namespace quorlane::wire {

enum class Layout : std::uint8_t { compact, pretty };

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, Layout layout = Layout::compact, int depth = 0);

  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool value);
  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number_u128(u128 value);
  void number_f32(float value);
  void number_f64(double value);
  void value(const Json& value);

  [[nodiscard]] Layout layout() const noexcept { return layout_; }

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  Layout layout_;
  std::size_t base_depth_;
  std::vector<bool> has_items_;  // one flag per open container
  bool after_key_ = false;
};

// JSON string text of `text` (with quotes), escaped as above.
void append_json_string(std::string& out, std::string_view text);

// A dynamic value as text.
[[nodiscard]] std::string dump_json(const Json& value, Layout layout = Layout::compact);

}  // namespace quorlane::wire
