#include "wire/writer.hpp"

#include <charconv>

namespace quorlane::wire {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const int length = utf8_sequence(p, end);
      if (length > 0) {
        p += length;
        continue;
      }
      out.append(run, p);
      out.append("\xEF\xBF\xBD");
      p += -length;
      run = p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++p;
    run = p;
  }
  out.append(run, p);
  out.push_back('"');
}

JsonWriter::JsonWriter(std::string& out, Layout layout, int depth)
    : out_(out), layout_(layout), base_depth_(depth > 0 ? static_cast<std::size_t>(depth) : 0) {}

void JsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (layout_ == Layout::pretty) newline_indent(base_depth_ + has_items_.size());
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  has_items_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool had_items = has_items_.back();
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
    case Json::Type::null: null(); return;
    case Json::Type::boolean: boolean(value.as_bool()); return;
    case Json::Type::number_unsigned: number(value.as_u64()); return;
    case Json::Type::number_integer: number(value.as_i64()); return;
    case Json::Type::number_float: number_f64(value.as_double()); return;
    case Json::Type::string: string(value.as_string()); return;
    case Json::Type::big_integer:
      before_value();
      out_.append(value.as_string());
      return;
    case Json::Type::array:
      begin_array();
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
