#include "wire/string_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"
#include "wire/reader.hpp"

namespace quorlane::wire {
namespace {

// A heap copy of exactly the text's bytes (no terminator), so that the
// address sanitizer sees any read past the end.
class ExactBytes {
 public:
  explicit ExactBytes(std::string_view text)
      : size_(text.size()), bytes_(new char[text.size() == 0 ? 1 : text.size()]) {
    text.copy(bytes_.get(), text.size());
  }
  [[nodiscard]] const char* begin() const { return bytes_.get(); }
  [[nodiscard]] const char* end() const { return bytes_.get() + size_; }
  [[nodiscard]] std::string_view view() const { return {begin(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// Byte by byte, as the reader scanned before it worked by blocks.
std::string stop_by_bytes(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return std::to_string(i);
}

std::size_t invalid_by_bytes(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = platform::utf8_sequence_length(text, i);
    if (length == 0) return i;
    i += length;
  }
  return text.size();
}

// The stop's place; a wrong answer on whether the bytes before it are all
// ASCII shows as "ascii?".
std::string stop_of(std::string_view text) {
  const ExactBytes bytes(text);
  bool ascii = false;
  const auto at =
      static_cast<std::size_t>(find_string_stop(bytes.begin(), bytes.end(), ascii) - bytes.begin());
  const bool really_ascii = std::ranges::none_of(text.substr(0, at), [](char c) { return c & 0x80; });
  return std::to_string(at) + (ascii == really_ascii ? "" : " ascii?");
}

std::size_t invalid_of(std::string_view text) {
  const ExactBytes bytes(text);
  return static_cast<std::size_t>(find_invalid_utf8(bytes.begin(), bytes.end()) - bytes.begin());
}

// Fillers of plain bytes: ASCII, and multi-byte characters that put the
// following bytes at every offset of a block.
const std::string kFillers[] = {"abcdefgh", "\xC3\xA9", "\xE6\x9D\xB1", "\xF0\x9F\x8E\xAE",
                                "a\xC3\xA9\xE6\x9D\xB1"};

std::string filler(std::size_t index, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += kFillers[index % std::size(kFillers)];
  // Cut back to a character boundary.
  while (out.size() > bytes || (!out.empty() && !platform::is_valid_utf8(out))) out.pop_back();
  return out;
}

TEST(StringScan, FindsEveryStopByteAtEveryPlaceOfABlock) {
  // The byte just below and above each class of stop byte must not stop.
  // Every length after the byte, so that it falls in a 16-byte block, an
  // 8-byte word or the byte-by-byte tail.
  const unsigned char probes[] = {'"',  '\\', 0x00, 0x01, 0x0A, 0x1F, 0x20, 0x21, 0x23,
                                  0x5B, 0x5D, 0x7F, 0x80, 0x9F, 0xA2, 0xDC, 0xFF};
  for (const unsigned char probe : probes) {
    for (std::size_t at = 0; at < 40; ++at) {
      for (std::size_t tail = 0; tail < 18; ++tail) {
        std::string text(at, 'x');
        text.push_back(static_cast<char>(probe));
        text.append(tail, tail % 2 == 0 ? '"' : 'z');
        SCOPED_TRACE(testing::Message() << "byte " << int{probe} << " at " << at << " tail " << tail);
        EXPECT_EQ(stop_of(text), stop_by_bytes(text));
      }
    }
  }
  // A later stop byte does not hide an earlier one, in either order.
  for (std::size_t first = 0; first < 33; ++first) {
    for (std::size_t second = first + 1; second < 34; ++second) {
      std::string text(40, 'y');
      text[first] = '\\';
      text[second] = '\x05';
      EXPECT_EQ(stop_of(text), std::to_string(first));
      text[first] = '\x1F';
      text[second] = '"';
      EXPECT_EQ(stop_of(text), std::to_string(first));
    }
  }
  for (std::size_t length = 0; length < 40; ++length) {
    EXPECT_EQ(stop_of(std::string(length, '\xE9')), std::to_string(length));
    EXPECT_EQ(stop_of(filler(length, length)), std::to_string(filler(length, length).size()));
  }
}

TEST(StringScan, MatchesTheWellFormedTableForEverySequence) {
  // Every lead byte with every second byte, and third and fourth bytes from
  // each boundary of the continuation ranges, after ASCII runs that put the
  // sequence at the end of a word or block or across it.
  const unsigned char later[] = {0x41, 0x7F, 0x80, 0xBF, 0xC0};
  const std::size_t places[] = {0, 7, 13, 15, 16, 22};
  for (unsigned b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (unsigned b1 = 0; b1 <= 0xFF; ++b1) {
      for (const unsigned char b2 : later) {
        for (const unsigned char b3 : later) {
          const char sequence[] = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2),
                                   static_cast<char>(b3)};
          const std::size_t at = places[(b1 + b2 + b3) % std::size(places)];
          std::string text(at, 'a');
          text.append(sequence, 4);
          text.append("bcdefghijklmnopqrstu", (b0 + b3) % 20);
          if (invalid_of(text) != invalid_by_bytes(text)) {
            ADD_FAILURE() << "sequence " << std::hex << b0 << ' ' << b1 << ' ' << int{b2} << ' ' << int{b3}
                          << std::dec << " at " << at;
            return;
          }
        }
      }
    }
  }
}

TEST(StringScan, FindsTheFirstIllFormedSequenceAfterValidText) {
  const std::string bad[] = {
      "\x80",              // stray continuation byte
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xF0\x80\x80\xAF",  // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF8\x88\x80\x80",  // no such lead byte
      "\xC3",              // cut off at the end
      "\xE6\x9D",          // cut off at the end
      "\xF0\x9F\x8E",      // cut off at the end
      "\xE6\x9Dx",         // cut off by ASCII
  };
  for (std::size_t f = 0; f < std::size(kFillers); ++f) {
    for (std::size_t before = 0; before < 35; ++before) {
      const std::string head = filler(f, before);
      for (const std::string& sequence : bad) {
        for (const std::string_view after :
             {std::string_view(), std::string_view("\xC3\xA9xyzxyzxyzxyzxyzxyz")}) {
          const std::string text = head + sequence + std::string(after);
          SCOPED_TRACE(testing::Message()
                       << "filler " << f << " before " << head.size() << " after " << after.size());
          EXPECT_EQ(invalid_of(text), head.size());
        }
      }
      EXPECT_EQ(invalid_of(head), head.size());
    }
  }
}

// The reader's answer for one string: its value, or its error.
std::string read_one(std::string_view document) {
  const ExactBytes bytes(document);
  TextReader reader(bytes.view());
  std::string out;
  if (auto read = reader.read_string(out); !read) return "error: " + read.error();
  return "value: " + out;
}

std::string skip_one(std::string_view document) {
  const ExactBytes bytes(document);
  TextReader reader(bytes.view());
  if (auto skipped = reader.skip_value(); !skipped) return "error: " + skipped.error();
  return "skipped";
}

TEST(StringScan, ReaderAnswersAsBeforeWhereverTheStringFallsInABlock) {
  // Each body follows an opening quote and a plain prefix of every length
  // (ASCII or multi-byte); `column` is the error's column with no prefix,
  // and moves with the prefix's bytes.
  const struct {
    std::string body;
    std::string value;   // decoded, when the string reads
    std::string reason;  // else the error
    int column;
    std::string skip_reason;  // the error when only skipped ("" skips)
    int skip_column;
  } cases[] = {
      {"plain text\"", "plain text", "", 0, "", 0},
      {"\"", "", "", 0, "", 0},
      {"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\te\"", "a\"b\\c/d\b\f\n\r\te", "", 0, "", 0},
      {"\\u00e9\\u6771\\u0000z\"", std::string("\xC3\xA9\xE6\x9D\xB1\0z", 7), "", 0, "", 0},
      {"\\ud83c\\udfae\\uD83D\\uDE00\"", "\xF0\x9F\x8E\xAE\xF0\x9F\x98\x80", "", 0, "", 0},
      {"caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xAE\"",
       "caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xAE", "", 0, "", 0},
      {"\xF4\x8F\xBF\xBF\xEF\xBF\xBF\xED\x9F\xBF\"", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF\xED\x9F\xBF", "", 0, "",
       0},
      {"\\ud800\"", "", "lone leading surrogate in hex escape", 8, "", 0},
      {"\\ud800x\"", "", "lone leading surrogate in hex escape", 8, "", 0},
      {"\\ud800\\u0041\"", "", "invalid unicode code point", 13, "", 0},
      {"\\udc00\"", "", "invalid unicode code point", 7, "", 0},
      {"\\ud800", "", "EOF while parsing a string", 7, "EOF while parsing a string", 7},
      {"\\ud800\\", "", "lone leading surrogate in hex escape", 8, "EOF while parsing a string", 8},
      {"\\u12", "", "EOF while parsing a string", 5, "EOF while parsing a string", 5},
      {"\\u12g4\"", "", "invalid escape", 6, "invalid escape", 6},
      {"\\x\"", "", "invalid escape", 3, "invalid escape", 3},
      {"\\", "", "EOF while parsing a string", 2, "EOF while parsing a string", 2},
      {"ab\ncd\"", "", "control character (\\u0000-\\u001F) found while parsing a string", 4,
       "control character (\\u0000-\\u001F) found while parsing a string", 4},
      {std::string("ab\0\"", 4), "", "control character (\\u0000-\\u001F) found while parsing a string", 4,
       "control character (\\u0000-\\u001F) found while parsing a string", 4},
      {"ab\x1F\"", "", "control character (\\u0000-\\u001F) found while parsing a string", 4,
       "control character (\\u0000-\\u001F) found while parsing a string", 4},
      {"ab\x7F\"", "ab\x7F", "", 0, "", 0},
      {"abc", "", "EOF while parsing a string", 4, "EOF while parsing a string", 4},
      {"a\xFF\"", "", "invalid unicode code point", 3, "", 0},
      {"a\x80\x80\"", "", "invalid unicode code point", 3, "", 0},
      {"\xC0\xAF\"", "", "invalid unicode code point", 2, "", 0},
      {"\xE0\x80\xAF\"", "", "invalid unicode code point", 2, "", 0},
      {"\xED\xA0\x80\"", "", "invalid unicode code point", 2, "", 0},
      {"\xF4\x90\x80\x80\"", "", "invalid unicode code point", 2, "", 0},
      {"\xF0\x9F\x8E\"", "", "invalid unicode code point", 4, "", 0},
      {"\xE6\x9D\\n\"", "", "invalid unicode code point", 3, "", 0},
      {"\xE6\x9D\n\"", "", "invalid unicode code point", 3,
       "control character (\\u0000-\\u001F) found while parsing a string", 4},
      {"ok\\n\xC3", "", "invalid unicode code point", 6, "EOF while parsing a string", 6},
      {"ok\xF0\x9F\x8E", "", "invalid unicode code point", 6, "EOF while parsing a string", 6},
      {"ok\xF0\x9F", "", "invalid unicode code point", 5, "EOF while parsing a string", 5},
      {"\xE6\x9D\xB1\xE6\x9D", "", "invalid unicode code point", 6, "EOF while parsing a string", 6},
  };
  const auto expected = [](std::string_view prefix, std::string_view value, std::string_view reason,
                           int column) {
    if (reason.empty()) return "value: " + std::string(prefix) + std::string(value);
    return "error: " + std::string(reason) + " at line 1 column " +
           std::to_string(column + static_cast<int>(prefix.size()));
  };
  for (std::size_t f = 0; f < std::size(kFillers); ++f) {
    for (std::size_t bytes = 0; bytes < 36; ++bytes) {
      const std::string prefix = filler(f, bytes);
      for (const auto& c : cases) {
        const std::string document = "\"" + prefix + c.body;
        SCOPED_TRACE(testing::Message() << "filler " << f << " prefix " << prefix.size() << " body "
                                        << testing::PrintToString(c.body));
        EXPECT_EQ(read_one(document), expected(prefix, c.value, c.reason, c.column));
        const std::string skipped =
            c.skip_reason.empty() ? "skipped" : expected(prefix, "", c.skip_reason, c.skip_column);
        EXPECT_EQ(skip_one(document), skipped);
      }
    }
  }
}

}  // namespace
}  // namespace quorlane::wire
