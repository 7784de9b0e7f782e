/*
 * Pins down the exact text the JSON writer produces, from single numbers and strings up to whole
 * documents. Free functions are checked on their own, a JsonWriter is driven by hand through its
 * begin, key, value and end calls, and complete records and Json values go through to_json and
 * dump_json. The comparisons are exact, so a changed digit, key order or indent fails here.
 */
#include "wire/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "wire/record.hpp"
#include "wire/sample_records.hpp"
#include "wire/text.hpp"

namespace quorlane::wire {
namespace {

using sample::Clip;

// Plain notation holds at 1e-6 and 9.999999e12, while 1e-7 and 1e13 take an exponent. Large values
// are the shortest digits padded with zeros, not the float's exact value: 9999999 followed by six
// zeros. The sum 0.55F + 0.2F rounds to the float 0.75, so no stray digits appear. JSON has no
// infinity or NaN, hence null.
TEST(WriterFloats, F32IsTheShortestTextThatReadsBack) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.9F, "0.9"},
      {0.55F + 0.2F, "0.75"},
      {1.0F, "1.0"},
      {0.0F, "0.0"},
      {-0.0F, "-0.0"},
      {0.6F, "0.6"},
      {0.98F, "0.98"},
      {0.63F, "0.63"},
      {75.0F, "75.0"},
      {-2.5F, "-2.5"},
      {1e-6F, "0.000001"},
      {1.5e-6F, "0.0000015"},
      {1e-7F, "1e-7"},
      {1.25e-9F, "1.25e-9"},
      {9.999999e12F, "9999999000000.0"},
      {1e13F, "1e+13"},
      {1.5e13F, "1.5e+13"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {16777216.0F, "16777216.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f32(c.value), c.text);
  }
}

// The limits differ from those for floats: 1e-6 already takes an exponent here, and 1e15 is still
// plain. Widening 0.9F to double first brings out its rounding error as 0.8999999761581421, which
// is why floats need format_f32. The plain variant writes no exponent even at 1e20 or 1e-7.
TEST(WriterFloats, F64KeepsItsOwnShortestForm) {
  EXPECT_EQ(format_f64(0.1), "0.1");
  EXPECT_EQ(format_f64(30.0), "30.0");
  EXPECT_EQ(format_f64(1e-5), "0.00001");
  EXPECT_EQ(format_f64(1e-6), "1e-6");
  EXPECT_EQ(format_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(format_f64(1e16), "1e+16");
  EXPECT_EQ(format_f64(static_cast<double>(0.9F)), "0.8999999761581421");
  EXPECT_EQ(format_f64(std::nan("")), "null");
  EXPECT_EQ(format_f64_plain(1e20), "100000000000000000000.0");
  EXPECT_EQ(format_f64_plain(1e-7), "0.0000001");
  EXPECT_EQ(format_f64_plain(-0.5), "-0.5");
}

TEST(WriterStrings, EscapesOnlyWhatJsonRequires) {
  std::string out;
  append_json_string(out, "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é€😀");
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é€😀\"");
}

TEST(WriterStrings, WritesInvalidUtf8Lossily) {
  // EF BF BD is the replacement character U+FFFD. In ED A0 80 the second byte cannot follow ED, so
  // no prefix is valid and the three bytes get a mark each. The literal is split after \xFF
  // because the letter b would otherwise be read as another hex digit.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},  // cut short at the end
      {"\xE2\x82"
       "x",
       "\"\xEF\xBF\xBD"
       "x\""},                                                       // one mark for the maximal prefix
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate: three marks
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(WriterNumbers, WritesIntegersAndU128InDecimal) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  w.number(std::uint64_t{18446744073709551615U});
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, so
  // the minimum cannot be spelled directly.
  w.number(std::int64_t{-9223372036854775807 - 1});
  // Inverting zero sets all 128 bits, giving 2^128 - 1, the longest value to print; zero itself
  // must still yield one digit.
  w.number_u128(~u128{0});
  w.number_u128(u128{0});
  w.end_array();
  EXPECT_EQ(out, "[18446744073709551615,-9223372036854775808,340282366920938463463374607431768211455,0]");
}

// gameId and remoteUrl stay empty so that null is covered, the title and path hold characters that
// need escapes, and createdAt is negative.
Clip sample_clip() {
  Clip clip;
  clip.id = "0b1e";
  clip.title = "Say \"hi\"\tnow é";
  clip.durationSec = 30;
  clip.fileSizeMb = 2;
  clip.createdAt = -5;
  clip.localPath = "C:\\clips\\a.mp4";
  clip.uploadStatus = "local";
  clip.thumbnailColor = "#ff0000";
  return clip;
}

TEST(WriterLayout, CompactRecordHasNoWhitespaceAndEveryKey) {
  EXPECT_EQ(to_json(sample_clip()),
            R"({"id":"0b1e","title":"Say \"hi\"\tnow é","gameId":null,"durationSec":30,"fileSizeMb":2,)"
            R"("createdAt":-5,"localPath":"C:\\clips\\a.mp4","favorite":false,"uploadStatus":"local",)"
            R"("remoteUrl":null,"thumbnailColor":"#ff0000"})");
}

TEST(WriterLayout, PrettyListOfRecords) {
  const std::vector<Clip> clips = {sample_clip()};
  EXPECT_EQ(to_json(clips, Layout::pretty),
            "[\n"
            "  {\n"
            "    \"id\": \"0b1e\",\n"
            "    \"title\": \"Say \\\"hi\\\"\\tnow é\",\n"
            "    \"gameId\": null,\n"
            "    \"durationSec\": 30,\n"
            "    \"fileSizeMb\": 2,\n"
            "    \"createdAt\": -5,\n"
            "    \"localPath\": \"C:\\\\clips\\\\a.mp4\",\n"
            "    \"favorite\": false,\n"
            "    \"uploadStatus\": \"local\",\n"
            "    \"remoteUrl\": null,\n"
            "    \"thumbnailColor\": \"#ff0000\"\n"
            "  }\n"
            "]");
  // An empty list stays on one line even in the pretty layout.
  EXPECT_EQ(to_json(std::vector<Clip>{}, Layout::pretty), "[]");
}

TEST(WriterLayout, PrettyRecordAtADepth) {
  struct Pair {
    float confidence = 0;
    std::vector<std::string> names;
    std::map<std::string, std::string> ids;
  };
  // The caller has already written the first indent, so the writer adds none before the opening
  // brace. Depth 1 then puts keys at four spaces, nested elements at six and the closing brace at
  // two.
  std::string out = "  ";
  JsonWriter w(out, Layout::pretty, 1);
  w.begin_object();
  w.key("confidence");
  w.number_f32(0.55F + 0.2F);
  w.key("names");
  w.begin_array();
  w.end_array();
  w.key("ids");
  w.begin_object();
  w.end_object();
  w.key("nested");
  w.begin_array();
  w.number_f32(1.0F);
  w.null();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out,
            "  {\n"
            "    \"confidence\": 0.75,\n"
            "    \"names\": [],\n"
            "    \"ids\": {},\n"
            "    \"nested\": [\n"
            "      1.0,\n"
            "      null\n"
            "    ]\n"
            "  }");
}

TEST(WriterJson, DynamicMapsComeOutInByteOrderOfTheirKeys) {
  Json value = Json::object();
  value["zeta"] = 1;
  value["Zeta"] = true;
  value["é"] = nullptr;
  value["a"] = Json::array({0.5, -3, "x"});
  value["_"] = Json::object();
  // Keys are compared as bytes, not by alphabet: Z is 0x5A, the underscore 0x5F, a 0x61, z 0x7A,
  // and é begins with 0xC3, so it comes last.
  EXPECT_EQ(dump_json(value), R"({"Zeta":true,"_":{},"a":[0.5,-3,"x"],"zeta":1,"é":null})");
  EXPECT_EQ(dump_json(value, Layout::pretty),
            "{\n  \"Zeta\": true,\n  \"_\": {},\n  \"a\": [\n    0.5,\n    -3,\n    \"x\"\n  ],\n"
            "  \"zeta\": 1,\n  \"é\": null\n}");
  EXPECT_EQ(dump_json(Json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(dump_json(Json(std::string("\xFF"))), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quorlane::wire
