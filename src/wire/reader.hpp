#pragma once
// The strict JSON reader.
//
// Two readers with one interface, so that every record is declared once and
// read from either (see wire/record.hpp):
//
//   TextReader   pulls values from JSON text (store, cache and settings
//                files, manifests). Strict RFC 8259: no byte-order mark, no
//                comments, no trailing commas; strings must be valid UTF-8
//                with valid escapes (values that are only skipped are checked
//                for form, not for UTF-8); arrays and objects nest at most
//                127 deep (the 128th level fails with "recursion limit
//                exceeded"; skipped values do not count). Every error ends in
//                " at line L column C" (lines from 1; the column is the byte
//                of the line where reading stopped).
//   ValueReader  walks an already parsed Json value (wire/json.hpp;
//                command arguments).
//                Object members come in ascending byte order of their keys;
//                errors carry no position; an array longer than a record
//                fails with "invalid length N, expected fewer elements in
//                array".
//
//   parse_json(text)   one whole document as a dynamic Json value; a member
//                      named twice keeps its last value, at every level.
//
// Numbers: an integer written without fraction or exponent is kept as an
// integer (non-negative: number_unsigned up to 2^64-1; negative:
// number_integer down to -2^63); "30.0" and "3e1" are floats. An integer
// beyond those ranges is read as a big integer: the integer codecs refuse it
// as "invalid value: integer `18446744073709551616`, expected u32" (never as
// a float), u128 takes it when it fits, floats take its nearest value; as a
// dynamic value it becomes that float, except in command arguments (see
// keep_big_integers: a value of type big_integer). A float, or a big integer
// read as a float, beyond the
// double range fails with "number out of range".
//
// Reasons keep the established wording: "invalid type: {}, expected {}",
// "invalid value: {}, expected {}", "missing field `{}`", "duplicate field
// `{}`", "invalid length {}, expected {}", "trailing characters"; found values
// are described as null, boolean `true`, integer `5`, floating point `30.0`,
// string "abc", map, sequence.
//
// Usage of the cursor interface (either reader R):
//   auto kind = r.peek();                  // Kind of the next value
//   auto object = r.object();              // consumes '{'
//   while (*object->next()) { object->key(); read(object->value()); }
//   auto array = r.array();                // consumes '['
//   while (*array->next()) read(array->value());
// After next() returned true exactly one value must be read or skipped from
// value() before next() is called again.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "wire/json.hpp"

namespace quorlane::wire {

namespace json_detail {
class Builder;
}  // namespace json_detail

inline constexpr int kNestingLimit = 128;

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

struct Number {
  enum class Type : std::uint8_t { unsigned_integer, negative_integer, floating, big_integer };
  Type type = Type::unsigned_integer;
  std::uint64_t u = 0;      // unsigned_integer
  std::int64_t i = 0;       // negative_integer (always below 0)
  double f = 0;             // floating; big_integer: the nearest double (infinite beyond the range)
  std::string_view digits;  // big_integer: its text as written, sign included
};

// A big integer kept in a dynamic value (command arguments) is a value of
// type Json::Type::big_integer holding the integer's text. Only the wire
// layer's readers see one; whatever they hand out as a dynamic value has the
// float instead.

// Descriptions of found values, as the reasons show them.
[[nodiscard]] std::string describe(const Number& number);
[[nodiscard]] std::string describe_bool(bool value);
[[nodiscard]] std::string describe_string(std::string_view text);
[[nodiscard]] std::string describe(const Json& value);

// Reason texts.
[[nodiscard]] std::string invalid_type_text(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value_text(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length_text(std::size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field_text(std::string_view key);
[[nodiscard]] std::string duplicate_field_text(std::string_view key);
// "struct Name with N elements" ("with 1 element").
[[nodiscard]] std::string record_length_expectation(std::string_view name, std::size_t fields);

class TextReader {
 public:
  explicit TextReader(std::string_view text, int nesting_limit = kNestingLimit) noexcept;

  // The kind of the next value; skips whitespace before it.
  Result<Kind> peek() {
    skip_whitespace();
    if (p_ < end_) {
      switch (*p_) {
        case '"':
          return Kind::string;
        case '{':
          return Kind::object;
        case '[':
          return Kind::array;
        case 'n':
          return Kind::null;
        case 't':
        case 'f':
          return Kind::boolean;
        case '-':
          return Kind::number;
        default:
          if (*p_ >= '0' && *p_ <= '9') return Kind::number;
      }
    }
    return std::unexpected(no_value());
  }
  Status read_null();
  Result<bool> read_bool();
  // Another kind of value fails as "invalid type: <it>, expected <expecting>".
  Result<Number> read_number(std::string_view expecting = "a number");
  // The next string value, escapes decoded, into `out` (replacing its content).
  Status read_string(std::string& out);
  // The next value as a dynamic value (last duplicate member wins), built in
  // an arena whose first chunk takes about `size_hint` bytes (the text's
  // size, for a whole document).
  Result<Json> read_json(std::size_t size_hint = 0);
  // Checks the next value for form and steps over it.
  Status skip_value();
  // After the top-level value: only whitespace may follow.
  Status finish();
  // After this call read_json keeps big integers as such (Type::big_integer)
  // instead of turning them into floats, and counts them.
  void keep_big_integers() noexcept { keep_big_integers_ = true; }
  [[nodiscard]] std::size_t big_integers_kept() const noexcept { return big_integers_kept_; }

  class ObjectCursor {
   public:
    Result<bool> next();
    // The key as read: a view of the text, or of a decoded copy.
    [[nodiscard]] std::string_view key() const noexcept { return key_; }
    [[nodiscard]] TextReader& value() noexcept { return *reader_; }

   private:
    friend class TextReader;
    explicit ObjectCursor(TextReader& reader) noexcept : reader_(&reader) {}
    TextReader* reader_;
    std::string_view key_;
    std::string decoded_key_;  // a key with escapes
    bool first_ = true;
    bool done_ = false;
  };

  class ArrayCursor {
   public:
    Result<bool> next();
    [[nodiscard]] TextReader& value() noexcept { return *reader_; }
    // Closes an array of which no further element is wanted.
    Status finish();

   private:
    friend class TextReader;
    explicit ArrayCursor(TextReader& reader) noexcept : reader_(&reader) {}
    TextReader* reader_;
    bool first_ = true;
    bool done_ = false;
  };

  Result<ObjectCursor> object();
  Result<ArrayCursor> array();

  // `reason` with the place of the last byte read, or of the next byte.
  [[nodiscard]] std::string error(std::string_view reason) const;
  [[nodiscard]] std::string error_at_next(std::string_view reason) const;
  // "invalid type: <next value>, expected <expected>", reading a scalar to
  // describe it (a syntax error in it wins).
  [[nodiscard]] std::string invalid_type(std::string_view expected);

  [[nodiscard]] std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

 private:
  void skip_whitespace() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Why no value starts at the next byte.
  [[nodiscard]] std::string no_value() const;
  [[nodiscard]] std::string positioned(std::string_view reason, std::size_t column_extra) const;
  Status enter();
  void leave() noexcept { ++remaining_depth_; }
  Status read_literal(std::string_view word);
  // After the opening quote, up to and including the closing quote: the
  // string's text in `out` (a view of the input, or of the scratch buffer
  // when it has escapes).
  Status scan_string(std::string_view& out);
  // The same, only checked for form.
  Status skip_string();
  Status read_json_into(json_detail::Builder& builder, Json& out);
  Status read_escape(std::string* out);
  Result<std::uint32_t> read_hex4();
  // The number that starts at the next byte.
  Result<Number> number_here();
  Status scan_number(bool* is_float, bool* negative, std::uint64_t* magnitude, bool* overflow);
  // Between the items of a container: false after its closing bracket,
  // true before its next item.
  Result<bool> next_item(char close, bool first);
  // A member's key and its colon; `out` is set unless null.
  Status member_key(std::string_view* out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_;
  std::string scratch_;  // strings with escapes, while they are decoded
  bool keep_big_integers_ = false;
  std::size_t big_integers_kept_ = 0;
};

class ValueObjectCursor;
class ValueArrayCursor;

class ValueReader {
 public:
  using ObjectCursor = ValueObjectCursor;
  using ArrayCursor = ValueArrayCursor;

  // `big_integers`: the value may hold big integers (parsed command
  // arguments); they read as numbers, and read_json turns them into floats.
  explicit ValueReader(const Json& value, bool big_integers = false) noexcept
      : node_(&value), big_integers_(big_integers) {}

  [[nodiscard]] const Json& node() const noexcept { return *node_; }

  Result<Kind> peek() const;
  Status read_null() const;
  Result<bool> read_bool() const;
  Result<Number> read_number(std::string_view expecting = "a number") const;
  Status read_string(std::string& out) const;
  Result<Json> read_json() const;
  Status skip_value() const { return {}; }

  Result<ValueObjectCursor> object() const;
  Result<ValueArrayCursor> array() const;

  [[nodiscard]] std::string error(std::string_view reason) const { return std::string(reason); }
  [[nodiscard]] std::string error_at_next(std::string_view reason) const { return std::string(reason); }
  [[nodiscard]] std::string invalid_type(std::string_view expected) const;

 private:
  friend class ValueObjectCursor;
  friend class ValueArrayCursor;
  static const Json& null_value() noexcept;
  const Json* node_;
  bool big_integers_;
};

class ValueObjectCursor {
 public:
  Result<bool> next() {
    if (index_ == members_.size()) return false;
    child_.node_ = &members_[index_++].value();
    return true;
  }
  [[nodiscard]] std::string_view key() const noexcept { return members_[index_ - 1].key(); }
  [[nodiscard]] ValueReader& value() noexcept { return child_; }

 private:
  friend class ValueReader;
  ValueObjectCursor(std::span<const JsonMember> members, bool big_integers) noexcept
      : members_(members), child_(ValueReader::null_value(), big_integers) {}
  std::span<const JsonMember> members_;
  std::size_t index_ = 0;
  ValueReader child_;
};

class ValueArrayCursor {
 public:
  Result<bool> next() {
    if (index_ == elements_.size()) return false;
    child_.node_ = &elements_[index_++];
    return true;
  }
  [[nodiscard]] ValueReader& value() noexcept { return child_; }
  Status finish() const;

 private:
  friend class ValueReader;
  ValueArrayCursor(std::span<const Json> elements, bool big_integers) noexcept
      : elements_(elements), child_(ValueReader::null_value(), big_integers) {}
  std::span<const Json> elements_;
  std::size_t index_ = 0;
  ValueReader child_;
};

// One whole JSON document as a dynamic value.
Result<Json> parse_json(std::string_view text, int nesting_limit = kNestingLimit);

}  // namespace quorlane::wire
