// The reason texts of the readers and the codecs: how a found value is
// described, and the "invalid type", "invalid value", "invalid length",
// "missing field" and "duplicate field" wordings.
#include "platform/utf8.hpp"
#include "wire/reader.hpp"
#include "wire/text.hpp"

namespace quorlane::wire {

// Each type reads only the field that belongs to it. A big integer is shown from its digits, not
// from f, which is just the nearest double and would lose the exact value.
std::string describe(const Number& number) {
  switch (number.type) {
    case Number::Type::unsigned_integer:
      return fmt::format("integer `{}`", number.u);
    case Number::Type::negative_integer:
      return fmt::format("integer `{}`", number.i);
    case Number::Type::floating:
      return fmt::format("floating point `{}`", format_f64_plain(number.f));
    case Number::Type::big_integer:
      return fmt::format("integer `{}`", platform::echo_text(number.digits));
  }
  // Reached only if type holds no listed enumerator; the switch has no default, so compilers can
  // warn when a new one is not handled.
  return {};
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

// The text goes between the quotes through append_echo in its quoted style, not copied in directly
// as the other pieces are.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  platform::append_echo(out, text, platform::EchoStyle::quoted);
  out.push_back('"');
  return out;
}

// Mirrors the Number overload so that both readers word a found value alike. Arrays and objects
// are named by kind without visiting their contents. Each typed accessor is called only under its
// matching case, since another kind would trip its assertion.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::Type::null:
      return "null";
    case Json::Type::boolean:
      return describe_bool(value.as_bool());
    case Json::Type::number_unsigned:
      return fmt::format("integer `{}`", value.as_u64());
    case Json::Type::number_integer:
      return fmt::format("integer `{}`", value.as_i64());
    case Json::Type::number_float:
      return fmt::format("floating point `{}`", format_f64_plain(value.as_double()));
    case Json::Type::string:
      return describe_string(value.as_string());
    case Json::Type::array:
      return "sequence";
    case Json::Type::object:
      return "map";
    case Json::Type::big_integer:
      // For a big integer as_string() gives the digits, so 18446744073709551616 is shown exactly.
      return fmt::format("integer `{}`", platform::echo_text(value.as_string()));
  }
  return {};
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field_text(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// The result suits the expected argument of invalid_length_text: length 2 with name "Point" and 3
// fields reads "invalid length 2, expected struct Point with 3 elements".
std::string record_length_expectation(std::string_view name, std::size_t fields) {
  // Only a count of exactly 1 drops the "s"; zero gives "0 elements".
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

}  // namespace quorlane::wire
