/*
 * Appends JSON text to a string owned by the caller, either call by call or by walking a whole
 * Json tree through those same calls. Each key and value first goes through before_value(), which
 * alone decides on the comma and, in the pretty layout, the line break and indent. It decides from
 * a stack with one flag per open container and from after_key_, so the order of calls matters:
 * inside an object a key comes before each value, and each begin needs its matching end.
 */
#include "wire/writer.hpp"

#include <algorithm>
#include <charconv>

#include "wire/string_scan.hpp"

namespace quorlane::wire {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // Room enough for both 64-bit types, whose longest texts, 18446744073709551615 and
  // -9223372036854775808, take 20 characters; so to_chars cannot run out of space.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

// Runs of bytes that need no escape are found and checked as blocks (as the
// reader does); the answer is the same as a byte-by-byte walk's.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    bool ascii = true;
    const char* stop = find_string_stop(p, end, ascii);
    // For "a\xFFb": the a is copied, U+FFFD stands in for the bad byte, and the next round copies
    // the b and leaves.
    while (!ascii && p < stop) {
      // Well-formed UTF-8 as it is; each maximal ill-formed prefix as U+FFFD.
      const char* bad = find_invalid_utf8(p, stop);
      out.append(p, bad);
      p = bad;
      if (bad == stop) break;
      out.append("\xEF\xBF\xBD");
      // At least one byte is passed each time, or the loop could stand still.
      p += std::max(1, -utf8_sequence(bad, end));
    }
    // Copies a run that is all ASCII; after the loop above p is already at `stop` and this adds
    // nothing.
    out.append(p, stop);
    p = stop;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// `out` is held by reference and must outlive the writer. A negative depth counts as 0.
JsonWriter::JsonWriter(std::string& out, Layout layout, int depth)
    : out_(out), layout_(layout), base_depth_(depth > 0 ? static_cast<std::size_t>(depth) : 0) {}

void JsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  // The key has already written the comma and indent for this member, so its value follows
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  // The container itself is on the stack, so the first element of an outermost array is indented
  // by one level, two spaces, at base depth 0.
  if (layout_ == Layout::pretty) newline_indent(base_depth_ + has_items_.size());
}

void JsonWriter::open(char bracket) {
  // Comes before the push, so that the comma and indent are those of the outer container.
  before_value();
  out_.push_back(bracket);
  has_items_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool had_items = has_items_.back();
  // Popped before the indent is written, which puts the bracket one level further out than the
  // items. Needs an open container; an empty one gets no line break and stays "[]" or "{}".
  has_items_.pop_back();
  if (layout_ == Layout::pretty && had_items) newline_indent(base_depth_ + has_items_.size());
  out_.push_back(bracket);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view key) {
  before_value();
  append_json_string(out_, key);
  out_.append(layout_ == Layout::pretty ? ": " : ":");
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void JsonWriter::number_u128(u128 value) {
  before_value();
  append_u128(out_, value);
}

void JsonWriter::number_f32(float value) {
  before_value();
  append_f32(out_, value);
}

void JsonWriter::number_f64(double value) {
  before_value();
  append_f64(out_, value);
}

void JsonWriter::value(const Json& value) {
  switch (value.type()) {
    case Json::Type::null:
      null();
      return;
    case Json::Type::boolean:
      boolean(value.as_bool());
      return;
    case Json::Type::number_unsigned:
      number(value.as_u64());
      return;
    case Json::Type::number_integer:
      number(value.as_i64());
      return;
    case Json::Type::number_float:
      number_f64(value.as_double());
      return;
    case Json::Type::string:
      string(value.as_string());
      return;
    case Json::Type::big_integer:
      before_value();
      // Digits as they are, without quotes, so that no precision is lost.
      out_.append(value.as_string());
      return;
    case Json::Type::array:
      begin_array();
      // The parameter hides the method of the same name, hence this->.
      for (const Json& element : value.elements()) this->value(element);
      end_array();
      return;
    case Json::Type::object:
      begin_object();
      for (const JsonMember& member : value.members()) {
        key(member.key());
        this->value(member.value());
      }
      end_object();
      return;
  }
}

std::string dump_json(const Json& value, Layout layout) {
  std::string out;
  JsonWriter writer(out, layout);
  writer.value(value);
  return out;
}

}  // namespace quorlane::wire
