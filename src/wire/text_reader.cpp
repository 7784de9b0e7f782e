// TextReader: the strict tokenizer over JSON text (literals, strings and
// their escapes, arrays and objects, skipped values, positions in errors),
// and parse_json, a whole document as a dynamic value. Its numbers are in
// numbers.cpp.
#include "wire/reader.hpp"

#include "platform/utf8.hpp"

#include <cmath>
#include <utility>

#include "platform/result.hpp"
#include "wire/json_builder.hpp"
#include "wire/reader_detail.hpp"
#include "wire/string_scan.hpp"
#include "wire/text.hpp"

namespace quorlane::wire {

using reader_detail::is_digit;
using reader_detail::kEofValue;
using reader_detail::kOutOfRange;

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

// Only pointers into `text` are kept, so the text must outlive the reader and the views taken from
// it.
TextReader::TextReader(std::string_view text, int nesting_limit) noexcept
    : begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      remaining_depth_(nesting_limit) {}

std::string TextReader::positioned(std::string_view reason, std::size_t column_extra) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < p_; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  const auto column = static_cast<std::size_t>(p_ - line_start) + column_extra;
  return fmt::format("{} at line {} column {}", reason, line, column);
}

std::string TextReader::error(std::string_view reason) const { return positioned(reason, 0); }

std::string TextReader::error_at_next(std::string_view reason) const {
  // At the end of the input there is no next byte to name, so the column stays at the last one
  // consumed.
  return positioned(reason, p_ < end_ ? 1 : 0);
}

// Runs before the opening bracket is consumed, so that the error names the bracket. The count is
// lowered before the test: a limit of 3 lets two containers nest and refuses the third.
Status TextReader::enter() {
  if (--remaining_depth_ <= 0) {
    // Taken back, so that a refused container owes no leave().
    ++remaining_depth_;
    return std::unexpected(error_at_next("recursion limit exceeded"));
  }
  return {};
}

std::string TextReader::no_value() const {
  if (p_ == end_) return error(kEofValue);
  return error_at_next("expected value");
}

// Bytes are consumed one at a time, so the error falls on the first wrong one: "nuxl" fails at
// column 3. What follows the word is not looked at; in "nullx" the x is left for the next read or
// finish() to refuse.
Status TextReader::read_literal(std::string_view word) {
  for (const char c : word) {
    if (p_ == end_) return std::unexpected(error(kEofValue));
    if (*p_ != c) return std::unexpected(error_at_next("expected ident"));
    ++p_;
  }
  return {};
}

Status TextReader::read_null() {
  QUORLANE_TRY(kind, peek());
  if (*kind != Kind::null) return std::unexpected(invalid_type("null"));
  return read_literal("null");
}

Result<bool> TextReader::read_bool() {
  QUORLANE_TRY(kind, peek());
  if (*kind != Kind::boolean) return std::unexpected(invalid_type("a boolean"));
  // Relies on peek() having left p_ on the first byte of the value.
  const bool value = *p_ == 't';
  QUORLANE_CHECK(read_literal(value ? "true" : "false"));
  return value;
}

// Exactly four digits, in either case; a wrong one is not consumed, so the error names it. "00e9"
// goes 0, 0, 14, 14 * 16 + 9 = 233.
Result<std::uint32_t> TextReader::read_hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) return std::unexpected(error(kEofString));
    const char c = *p_;
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::unexpected(error_at_next("invalid escape"));
    }
    value = value * 16 + digit;
    ++p_;
  }
  return value;
}

// After the backslash. Without `out` the escape is only checked for form.
Status TextReader::read_escape(std::string* out) {
  if (p_ == end_) return std::unexpected(error(kEofString));
  const char c = *p_++;
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      QUORLANE_TRY(unit, read_hex4());
      if (out == nullptr) return {};
      std::uint32_t cp = *unit;
      // A trailing surrogate may only come second in a pair, where the code below consumes it.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("invalid unicode code point"));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p_ == end_) return std::unexpected(error(kEofString));
        // The test for the end comes before p_[1], which would otherwise be read past the input
        // when the backslash is the last byte.
        if (*p_ != '\\' || p_ + 1 == end_ || p_[1] != 'u') {
          return std::unexpected(error_at_next("lone leading surrogate in hex escape"));
        }
        p_ += 2;
        QUORLANE_TRY(low, read_hex4());
        if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error("invalid unicode code point"));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      }
      platform::append_utf8(*out, cp);
      return {};
    }
    default:
      // The letter was consumed above; it is put back so that the column is its own and not one
      // further.
      --p_;
      return std::unexpected(error_at_next("invalid escape"));
  }
  if (out != nullptr) out->push_back(plain);
  return {};
}

// After the opening quote, up to and including the closing quote. Each run
// of plain bytes up to the next quote, backslash or control byte is found
// and checked as a block; an ill-formed sequence fails at its end, as if it
// had been read byte by byte. A string with escapes is decoded in the
// reader's scratch buffer.
Status TextReader::scan_string(std::string_view& out) {
  bool escaped = false;
  while (true) {
    const char* run = p_;
    bool ascii = true;
    const char* stop = find_string_stop(run, end_, ascii);
    // A run still marked as ASCII cannot be ill-formed UTF-8 and skips the check.
    if (!ascii) {
      if (const char* bad = find_invalid_utf8(run, stop); bad != stop) {
        // A negative result of utf8_sequence counts the bytes of the ill-formed prefix, so
        // subtracting it moves p_ forward past them.
        p_ = bad - utf8_sequence(bad, end_);
        return std::unexpected(error("invalid unicode code point"));
      }
    }
    p_ = stop;
    if (p_ == end_) return std::unexpected(error(kEofString));
    const char c = *p_;
    if (c == '"') {
      ++p_;
      if (escaped) {
        // Earlier runs and decoded escapes are already in scratch_; only the run before the
        // closing quote is still to be added.
        scratch_.append(run, stop);
        out = scratch_;
      } else {
        out = std::string_view(run, static_cast<std::size_t>(stop - run));
      }
      return {};
    }
    if (c != '\\') {
      return std::unexpected(error_at_next(kControlCharacter));
    }
    ++p_;
    // Cleared at the first escape only: a second clear would lose what this string has decoded so
    // far, and a string without escapes leaves the buffer alone.
    if (!escaped) {
      escaped = true;
      scratch_.clear();
    }
    scratch_.append(run, stop);
    QUORLANE_CHECK(read_escape(&scratch_));
  }
}

// Values that are only skipped are checked for form, not for UTF-8.
Status TextReader::skip_string() {
  while (true) {
    // Needed for the call; its answer is not used here.
    bool ascii = true;
    p_ = find_string_stop(p_, end_, ascii);
    if (p_ == end_) return std::unexpected(error(kEofString));
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c != '\\') {
      return std::unexpected(error_at_next(kControlCharacter));
    }
    ++p_;
    QUORLANE_CHECK(read_escape(nullptr));
  }
}

Status TextReader::read_string(std::string& out) {
  skip_whitespace();
  if (p_ == end_ || *p_ != '"') {
    // peek() runs only once the quote is missing, so that an input that ends or holds no value
    // reports that rather than a wrong type.
    QUORLANE_TRY(kind, peek());
    return std::unexpected(invalid_type("a string"));
  }
  ++p_;
  std::string_view text;
  QUORLANE_CHECK(scan_string(text));
  out.assign(text);
  return {};
}

// One builder serves the whole tree, and finish() gets the root once every nested value has been
// read.
Result<Json> TextReader::read_json(std::size_t size_hint) {
  json_detail::Builder builder(size_hint);
  Json root;
  QUORLANE_CHECK(read_json_into(builder, root));
  return builder.finish(std::move(root));
}

// Calls itself for members and elements; enter() bounds that recursion, and so the stack it uses,
// by the nesting limit.
Status TextReader::read_json_into(json_detail::Builder& builder, Json& out) {
  skip_whitespace();
  if (p_ == end_) return std::unexpected(error(kEofValue));
  switch (*p_) {
    case '"': {
      ++p_;
      std::string_view text;
      QUORLANE_CHECK(scan_string(text));
      builder.text(out, Json::Type::string, text);
      return {};
    }
    case '{': {
      QUORLANE_CHECK(enter());
      ++p_;
      // Handed back to close_object() at the closing bracket. Nested containers open and close in
      // between, so each level keeps its own.
      const std::size_t at = builder.open_object();
      for (bool first = true;; first = false) {
        QUORLANE_TRY(more, next_item('}', first));
        if (!*more) break;
        std::string_view key_text;
        QUORLANE_CHECK(member_key(&key_text));
        Json key;
        // The key goes to the builder before the value is read, because key_text may view
        // scratch_, which a string with an escape in the value would overwrite.
        builder.text(key, Json::Type::string, key_text);
        Json value;
        QUORLANE_CHECK(read_json_into(builder, value));
        builder.add_member(std::move(key), std::move(value));
      }
      leave();
      builder.close_object(out, at);
      return {};
    }
    case '[': {
      QUORLANE_CHECK(enter());
      ++p_;
      const std::size_t at = builder.open_array();
      for (bool first = true;; first = false) {
        QUORLANE_TRY(more, next_item(']', first));
        if (!*more) break;
        Json element;
        QUORLANE_CHECK(read_json_into(builder, element));
        builder.add_element(std::move(element));
      }
      leave();
      builder.close_array(out, at);
      return {};
    }
    case 'n':
      QUORLANE_CHECK(read_literal("null"));
      out = Json();
      return {};
    case 't':
    case 'f': {
      const bool value = *p_ == 't';
      QUORLANE_CHECK(read_literal(value ? "true" : "false"));
      out = Json(value);
      return {};
    }
    default:
      break;
  }
  // p_ is not at the end here, so no_value() answers "expected value" at this byte.
  if (*p_ != '-' && !is_digit(*p_)) return std::unexpected(no_value());
  QUORLANE_TRY(number, number_here());
  switch (number->type) {
    case Number::Type::unsigned_integer:
      out = Json(number->u);
      return {};
    case Number::Type::negative_integer:
      out = Json(number->i);
      return {};
    case Number::Type::floating:
      out = Json(number->f);
      return {};
    case Number::Type::big_integer:
      // Kept as digits only on request, and counted. Otherwise the integer becomes its float, and
      // one beyond the range of a double, about 1.8e308, fails instead of becoming infinity.
      if (keep_big_integers_) {
        ++big_integers_kept_;
        builder.text(out, Json::Type::big_integer, number->digits);
        return {};
      }
      if (std::isinf(number->f)) return std::unexpected(error(kOutOfRange));
      out = Json(number->f);
      return {};
  }
  return {};
}

Status TextReader::skip_value() {
  // Iterative, so that skipped values of any depth cost no stack.
  std::string closing;  // the closing bracket of each enclosing container
  // True only right after an opening bracket, when next_item() must not ask for a comma.
  bool first = false;
  while (true) {
    QUORLANE_TRY(kind, peek());
    switch (*kind) {
      case Kind::null:
        QUORLANE_CHECK(read_literal("null"));
        break;
      case Kind::boolean:
        QUORLANE_CHECK(read_literal(*p_ == 't' ? "true" : "false"));
        break;
      case Kind::number: {
        bool is_float = false;
        bool negative = false;
        bool overflow = false;
        std::uint64_t magnitude = 0;
        // Scanned for its form alone. No value is built, so a reported overflow is no error.
        QUORLANE_CHECK(scan_number(&is_float, &negative, &magnitude, &overflow));
        break;
      }
      case Kind::string:
        ++p_;
        QUORLANE_CHECK(skip_string());
        break;
      case Kind::array:
      case Kind::object:
        // Keeping the closing bracket rather than the opening one lets it go straight to
        // next_item(). enter() is not called, so the nesting limit does not count skipped
        // containers; each open one costs a byte here.
        closing.push_back(*p_ == '[' ? ']' : '}');
        ++p_;
        first = true;
        break;
    }
    // Close containers until the next value is due.
    while (!closing.empty()) {
      const bool in_array = closing.back() == ']';
      QUORLANE_TRY(more, next_item(closing.back(), first));
      // Also right for the container outside: when an inner one closes, the outer one has had an
      // item and needs a comma next. In [{},1] the } is popped, then the comma is asked for with
      // `first` false.
      first = false;
      if (!*more) {
        closing.pop_back();
        continue;
      }
      if (!in_array) QUORLANE_CHECK(member_key(nullptr));
      break;
    }
    // True at once for a scalar at the top, otherwise after the outermost bracket has closed.
    if (closing.empty()) return {};
  }
}

// Whitespace may follow the value; "1 2" fails at the 2.
Status TextReader::finish() {
  skip_whitespace();
  if (p_ != end_) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

// Reads a scalar in order to describe it, so a malformed one reports its own error and not the
// wrong type. The position is then the end of the value: `true` in place of a string fails at
// column 4. Arrays and objects are not read, and the error names their opening bracket.
std::string TextReader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind.error());
  std::string found;
  switch (*kind) {
    case Kind::null:
      if (auto read = read_literal("null"); !read) return std::move(read.error());
      found = "null";
      break;
    case Kind::boolean: {
      const bool value = *p_ == 't';
      if (auto read = read_literal(value ? "true" : "false"); !read) return std::move(read.error());
      found = describe_bool(value);
      break;
    }
    case Kind::number: {
      auto number = read_number();
      if (!number) return std::move(number.error());
      found = describe(*number);
      break;
    }
    case Kind::string: {
      std::string_view text;
      ++p_;
      if (auto read = scan_string(text); !read) return std::move(read.error());
      found = describe_string(text);
      break;
    }
    case Kind::array:
      return error_at_next(invalid_type_text("sequence", expected));
    case Kind::object:
      return error_at_next(invalid_type_text("map", expected));
  }
  return error(invalid_type_text(found, expected));
}

// The cursor works on this reader's own position and must not outlive it. Its next() makes the
// leave() that pairs with enter() here.
Result<TextReader::ObjectCursor> TextReader::object() {
  QUORLANE_TRY(kind, peek());
  if (*kind != Kind::object) return std::unexpected(invalid_type("a map"));
  QUORLANE_CHECK(enter());
  ++p_;
  return ObjectCursor(*this);
}

Result<TextReader::ArrayCursor> TextReader::array() {
  QUORLANE_TRY(kind, peek());
  if (*kind != Kind::array) return std::unexpected(invalid_type("a sequence"));
  QUORLANE_CHECK(enter());
  ++p_;
  return ArrayCursor(*this);
}

// True leaves p_ at the start of an item, false means that the closing bracket has been consumed.
Result<bool> TextReader::next_item(char close, bool first) {
  const bool in_array = close == ']';
  skip_whitespace();
  if (p_ == end_) return std::unexpected(error(in_array ? kEofList : kEofObject));
  if (*p_ == close) {
    ++p_;
    return false;
  }
  // A comma before the first item is not caught here: for "[,1]" the answer is true, and the read
  // of the value fails on the comma.
  if (!first) {
    if (*p_ != ',')
      return std::unexpected(error_at_next(in_array ? "expected `,` or `]`" : "expected `,` or `}`"));
    ++p_;
    skip_whitespace();
    // Tested here so that "[1,]" is called a trailing comma and not a missing value. An input that
    // ends after the comma passes, and the read that follows reports the end.
    if (p_ < end_ && *p_ == close) return std::unexpected(error_at_next("trailing comma"));
  }
  return true;
}

// Expects p_ on the key, as next_item() leaves it, and stops right after the colon; whitespace
// before the value is left to whoever reads the value.
Status TextReader::member_key(std::string_view* out) {
  if (p_ == end_) return std::unexpected(error(kEofObject));
  if (*p_ != '"') return std::unexpected(error_at_next("key must be a string"));
  ++p_;
  QUORLANE_CHECK(out != nullptr ? scan_string(*out) : skip_string());
  skip_whitespace();
  if (p_ == end_) return std::unexpected(error(kEofObject));
  if (*p_ != ':') return std::unexpected(error_at_next("expected `:`"));
  ++p_;
  return {};
}

// After true, the caller must read or skip exactly one value before the next call, which looks for
// a comma or the closing brace at once.
Result<bool> TextReader::ObjectCursor::next() {
  // Keeps a call after the end from reading on into the enclosing text and from a second leave().
  if (done_) return false;
  QUORLANE_TRY(more, reader_->next_item('}', first_));
  first_ = false;
  if (!*more) {
    done_ = true;
    reader_->leave();
    return false;
  }
  std::string_view key;
  QUORLANE_CHECK(reader_->member_key(&key));
  // Equal addresses mean that the key had an escape; a key without one views the input and needs
  // no copy.
  if (key.data() == reader_->scratch_.data()) {
    // Decoded in the scratch buffer, which the value may need.
    decoded_key_.assign(key);
    key_ = decoded_key_;
  } else {
    key_ = key;
  }
  return true;
}

Result<bool> TextReader::ArrayCursor::next() {
  if (done_) return false;
  QUORLANE_TRY(more, reader_->next_item(']', first_));
  first_ = false;
  if (!*more) {
    done_ = true;
    reader_->leave();
  }
  return *more;
}

// For a caller that has taken the elements it wants without waiting for next() to say false. After
// one element of "[1,2]" it steps over the comma and fails at the 2, while "[1,]" is a trailing
// comma.
Status TextReader::ArrayCursor::finish() {
  if (done_) return {};
  TextReader& r = *reader_;
  r.skip_whitespace();
  if (r.p_ == r.end_) return std::unexpected(r.error(kEofList));
  if (*r.p_ == ']') {
    ++r.p_;
    done_ = true;
    r.leave();
    return {};
  }
  if (*r.p_ == ',') {
    ++r.p_;
    r.skip_whitespace();
    if (r.p_ < r.end_ && *r.p_ == ']') return std::unexpected(r.error_at_next("trailing comma"));
  }
  return std::unexpected(r.error_at_next("trailing characters"));
}

// ---------------------------------------------------------------- documents

Result<Json> parse_json(std::string_view text, int nesting_limit) {
  TextReader reader(text, nesting_limit);
  QUORLANE_TRY(value, reader.read_json(text.size()));
  QUORLANE_CHECK(reader.finish());
  return std::move(*value);
}

}  // namespace quorlane::wire
