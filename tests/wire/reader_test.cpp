/*
 * Pins down how JSON text is read: which texts are refused and at what place, which kind a number
 * gets, how strings are decoded and how deep values may nest. Most tests are tables of input and
 * exact message, so a change in where the reader stops shows up as a different column. parse_json
 * builds a whole value and read_text fills a given type, while TextReader is driven directly for
 * skipping, for keeping big integers and for error messages. The typed reads matter here mainly
 * for integers too large for 64 bits.
 */
#include "wire/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "wire/record.hpp"
#include "wire/writer.hpp"

namespace quorlane::wire {
namespace {

// Success comes back as text with a prefix no error message in the table has, so an input that is
// wrongly accepted fails the comparison and shows what was read.
std::string parse_error(std::string_view text) {
  auto value = parse_json(text);
  return value ? "parsed: " + dump_json(*value) : value.error();
}

TEST(Reader, RejectsMalformedTextWithItsPlace) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
      {"'a'", "expected value at line 1 column 1"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e999", "number out of range at line 1 column 6"},
      {"NaN", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "invalid unicode code point at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.error);
  }
}

TEST(Reader, KeepsIntegersApartFromFloats) {
  // Whole numbers without fraction or exponent are unsigned when they fit, and integer when
  // negative, down to -2^63. One step past either end gives the nearest float. A fraction or
  // exponent makes a float even when the value is whole, so 3e1 is written as 30.0 and keeps its
  // kind when read again. Values too small for a double become zero with their sign kept, while
  // "-0" is the plain unsigned 0.
  const struct {
    const char* text;
    Json::Type type;
    const char* written;
  } cases[] = {
      {"0", Json::Type::number_unsigned, "0"},
      {"-0", Json::Type::number_unsigned, "0"},
      {"42", Json::Type::number_unsigned, "42"},
      {"18446744073709551615", Json::Type::number_unsigned, "18446744073709551615"},
      {"-1", Json::Type::number_integer, "-1"},
      {"-9223372036854775808", Json::Type::number_integer, "-9223372036854775808"},
      {"18446744073709551616", Json::Type::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775809", Json::Type::number_float, "-9.223372036854776e+18"},
      {"30.0", Json::Type::number_float, "30.0"},
      {"3e1", Json::Type::number_float, "30.0"},
      {"1E-2", Json::Type::number_float, "0.01"},
      {"0.1", Json::Type::number_float, "0.1"},
      {"1e-400", Json::Type::number_float, "0.0"},
      {"-1e-400", Json::Type::number_float, "-0.0"},
      {"0.000000000000000000000000000000000000000000000000000000000000000001e-300", Json::Type::number_float,
       "0.0"},
      {"123456789012345678901234567890e-20", Json::Type::number_float, "1234567890.1234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_json(c.text);
    // Stops the test before the value is dereferenced below.
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->type(), c.type);
    EXPECT_EQ(dump_json(*value), c.written);
  }
}

TEST(Reader, IntegersBeyondSixtyFourBitsStayIntegers) {
  // As numbers of a record they are integers out of range, or u128 values
  // that fit; as floats they are their nearest value.
  EXPECT_EQ(read_text<std::uint32_t>("18446744073709551616").error(),
            "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 20");
  // The leading space counts too: one space, the minus sign and 20 digits end at column 22.
  EXPECT_EQ(read_text<std::int64_t>(" -99999999999999999999").error(),
            "invalid value: integer `-99999999999999999999`, expected i64 at line 1 column 22");
  // This is 2^128 - 1, the largest value that fits. The fallback of 0 turns a failed read into a
  // plain mismatch, and the next check adds one to the number and is refused.
  EXPECT_EQ(read_text<u128>("340282366920938463463374607431768211455").value_or(0), ~u128{0});
  EXPECT_EQ(
      read_text<u128>("340282366920938463463374607431768211456").error(),
      "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at line 1 column 39");
  EXPECT_EQ(read_text<u128>("-18446744073709551616").error(),
            "invalid value: integer `-18446744073709551616`, expected u128 at line 1 column 21");
  // 2^64 is a power of two, so the double holds it exactly.
  EXPECT_EQ(read_text<double>("18446744073709551616").value_or(0), 18446744073709551616.0);
  EXPECT_EQ(read_text<std::string>("18446744073709551616").error(),
            "invalid type: integer `18446744073709551616`, expected a string at line 1 column 20");
  // A one followed by 399 zeros is far beyond the largest double, about 1.8e308, so not even the
  // float reading can take it and both ways of reading refuse it.
  const std::string huge = "1" + std::string(399, '0');
  EXPECT_EQ(read_text<double>(huge).error(), "number out of range at line 1 column 400");
  EXPECT_EQ(parse_json(huge).error(), "number out of range at line 1 column 400");
  // Where a big integer is kept (command arguments), a dynamic value read
  // from it has the float.
  TextReader keeping(R"([18446744073709551616, 1])");
  // Has to be set before reading, because it decides what the reader makes of an integer that
  // doesn't fit in 64 bits.
  keeping.keep_big_integers();
  auto kept = keeping.read_json();
  ASSERT_TRUE(kept) << kept.error();
  // Just the first element is too large; the 1 after it is an ordinary number and isn't counted.
  EXPECT_EQ(keeping.big_integers_kept(), 1u);
  EXPECT_TRUE(kept->elements()[0].is_big_integer());
  EXPECT_EQ(describe(kept->elements()[0]), "integer `18446744073709551616`");
  EXPECT_EQ(dump_json(*ValueReader(*kept, true).read_json()), "[1.8446744073709552e+19,1]");
}

TEST(Reader, DecodesStrings) {
  auto value = parse_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "a\u0000b", "é€😀"])");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->elements()[0], "\"\\/\b\f\n\r\t");
  // The second and fourth elements spell the same text, once in escapes and once in raw UTF-8, and
  // must give the same bytes.
  EXPECT_EQ(value->elements()[1], "é€😀");
  // The length is given so that the expected string doesn't end at its zero byte.
  EXPECT_EQ(value->elements()[2], std::string("a\0b", 3));
  EXPECT_EQ(value->elements()[3], "é€😀");
}

TEST(Reader, LastDuplicateMemberWinsAtEveryLevel) {
  // The later a replaces a number with an object, so nothing of the first value may remain, and
  // the same rule holds for x one level down.
  auto value = parse_json(R"({"a":1,"b":{"x":1,"x":[2]},"a":{"y":null}})");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(dump_json(*value), R"({"a":{"y":null},"b":{"x":[2]}})");
}

TEST(Reader, LimitsNestingOfValuesItReads) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok));
  // One level more than allowed. The error comes at the bracket that opens level 128, before any
  // closing bracket is seen.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // The object takes a level of its own, so 127 arrays inside it are one too many. Its first five
  // bytes come before the arrays, which puts the failing bracket at 5 + 127 = 132.
  const std::string objects = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 132");
}

TEST(Reader, SkipsValuesOfAnyDepthButChecksTheirForm) {
  // Far deeper than the 127 levels parse_json accepts, since the nesting limit doesn't apply to
  // skipped values.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  TextReader skip(deep);
  EXPECT_TRUE(skip.skip_value());
  EXPECT_TRUE(skip.finish());

  // Skipping reports broken structure, numbers, literals and escapes with the messages and columns
  // a full read would give. In "[01]" that is the digit after the zero, at column 3.
  const struct {
    std::string text;
    const char* error;  // nullptr: skips
  } cases[] = {
      {R"({"a":[1,{"b":"\u00e9"}],"c":-1.5e3,"d":true,"e":null})", nullptr},
      {"\"\xFF\"", nullptr},  // text that is only skipped is not checked for UTF-8
      {R"({"a":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"a":{"b" 1}})", "expected `:` at line 1 column 11"},
      {R"([{"a":1}{}])", "expected `,` or `]` at line 1 column 9"},
      {R"({"a":1 "b"})", "expected `,` or `}` at line 1 column 8"},
      {R"([{1:2}])", "key must be a string at line 1 column 3"},
      {R"(["a\qb"])", "invalid escape at line 1 column 5"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[truth]", "expected ident at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case needs a fresh reader, because skipping moves the reader through its text.
    TextReader reader(c.text);
    auto status = reader.skip_value();
    if (c.error == nullptr) {
      EXPECT_TRUE(status) << status.error();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.error);
    }
  }
}

TEST(Reader, DescribesFoundValues) {
  const struct {
    const char* text;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"30.0", "floating point `30.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"2.5e-7", "floating point `0.00000025`"},
      {R"("a\"b\n\u0001")", R"(string "a\"b\n\u{1}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_json(c.text);
    ASSERT_TRUE(value);
    EXPECT_EQ(describe(*value), c.found);
    // The same description has to come out of the unread text, this time with a place. A scalar is
    // reported at its last byte, so 30.0 gives column 4, while an array or object is reported at
    // its opening bracket, column 1.
    TextReader reader(c.text);
    EXPECT_EQ(reader.invalid_type("u16"),
              fmt::format("invalid type: {}, expected u16 at line 1 column {}", c.found,
                          c.found == std::string("sequence") || c.found == std::string("map")
                              ? 1
                              : std::string_view(c.text).size()));
  }
}

}  // namespace
}  // namespace quorlane::wire
