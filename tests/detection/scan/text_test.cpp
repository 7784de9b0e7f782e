/*
 * Checks the text helpers used in scanning: slugs from titles, conversion between UTF-16 and
 * UTF-8, Unicode case mapping and white space. Much of the input is broken or outside ASCII,
 * because the helpers have to give a defined result for it and not fail. Functions that append are
 * called with text already in the output, to show that it is kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/scan/text.hpp"

namespace qp = quorlane::detection::providers;

namespace {

TEST(Slugs, OneCharacterPerCharacter) {
  // Each character outside ASCII letters and digits becomes one dash, counted by character and not
  // by byte: the two bytes of é give one dash, as do the four of an emoji, and so does a stray
  // invalid byte. Nothing is merged or trimmed, so "A--B" keeps both dashes.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Half-Life 2", "half-life-2"},
      {"Baldur's Gate 3", "baldur-s-gate-3"},
      {"A--B", "a--b"},
      {" Doom ", "-doom-"},
      {"Pok\xC3\xA9mon", "pok-mon"},
      {"\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0", "---"},
      {"a\xF0\x9F\x98\x80z", "a-z"},
      {"x\xFFy", "x-y"},
  };
  for (const auto& [title, slug] : cases) {
    std::string out = ">";
    qp::slugify_ascii(title, out);
    EXPECT_EQ(out, std::string(">") + slug) << title;
  }
  std::string out;
  qp::slugify_ascii(std::string("a\0B", 3), out);
  EXPECT_EQ(out, "a-b");
}

TEST(Slugs, TitleSlugsTrimTheDashesAtBothEnds) {
  // Only the ends are trimmed; the two dashes inside "hello--world" stay. A title without ASCII
  // letters or digits ends up empty, so a caller cannot count on a nonempty slug. The literals are
  // split after a hex escape because a following 'b' would be read as another hex digit.
  const std::pair<const char*, const char*> cases[] = {
      {"  Hello  World  ", "hello--world"},
      {"\xC3\x85"
       "B",
       "b"},
      {"---", ""},
      {"\xE3\x82\xB2\xE3\x83\xBC", ""},
      {"\xC3\x9C"
       "ber 2",
       "ber-2"},
      {"Half-Life 2", "half-life-2"},
  };
  for (const auto& [title, slug] : cases) EXPECT_EQ(qp::slugify_title(title), slug) << title;
}

TEST(Utf16, LossyDecodingAppends) {
  struct Case {
    std::u16string units;
    std::string text;
  };
  // A surrogate without its partner becomes U+FFFD and decoding goes on with the next unit, so the
  // 'A' after 0xD83D is not lost. A NUL at the end is kept.
  const Case cases[] = {
      {u"", ""},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xD83D, 0x0041},
       "\xEF\xBF\xBD"
       "A"},
      {{0xDE00}, "\xEF\xBF\xBD"},
      {{0x0041, 0xD83D}, "A\xEF\xBF\xBD"},
      {{0x0041, 0x0000}, std::string("A\0", 2)},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    qp::push_utf16_lossy(c.units, out);
    EXPECT_EQ(out, "x" + c.text);
  }
}

TEST(Utf16, UnitsFromBytesLowByteFirst) {
  using Bytes = std::vector<std::uint8_t>;
  // A last byte without a partner is dropped, so a single byte gives no units at all. 3D D8 makes
  // 0xD83D, and surrogates are passed on as they are.
  EXPECT_TRUE(qp::utf16_units_from_bytes(Bytes{}).empty());
  EXPECT_TRUE(qp::utf16_units_from_bytes(Bytes{0x41}).empty());
  EXPECT_EQ(qp::utf16_units_from_bytes(Bytes{0x41, 0x00, 0x42}), std::vector<char16_t>{0x0041});
  EXPECT_EQ(qp::utf16_units_from_bytes(Bytes{0x3D, 0xD8, 0x00, 0xDE}),
            (std::vector<char16_t>{0xD83D, 0xDE00}));
  EXPECT_EQ(qp::utf8_from_utf16_lossy(qp::utf16_from_utf8("Pok\xC3\xA9mon \xF0\x9F\x98\x80")),
            "Pok\xC3\xA9mon \xF0\x9F\x98\x80");
}

TEST(CaseMapping, FullUnicodeMappings) {
  // The result can differ in length from the input: İ takes two bytes and its lower case three.
  // Sigma depends on its place, becoming ς at the end of a word.
  const std::pair<const char*, const char*> lower[] = {
      {R"(C:\Games\Foo)", R"(c:\games\foo)"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},                  // ÀÉÎ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ, final sigma
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ becomes two characters
      {"Stra\xC3\x9F"
       "E",
       "stra\xC3\x9F"
       "e"},
  };
  for (const auto& [text, expected] : lower) EXPECT_EQ(qp::to_lower_unicode(text), expected) << text;

  // Only the first character changes, yet it may become two letters, as ß becomes SS. A digit or
  // an invalid byte in front is left alone, and the letter after it is not raised instead.
  const std::pair<const char*, const char*> first[] = {
      {"\xC3\x9F"
       "a",
       "SSa"},
      {"\xC3\xA9lan vital", "\xC3\x89lan vital"},
      {"", ""},
      {"1st", "1st"},
      {"racer", "Racer"},
      {"\xFF"
       "x",
       "\xFF"
       "x"},
  };
  for (const auto& [text, expected] : first) EXPECT_EQ(qp::upper_first_char(text), expected) << text;
}

TEST(WhiteSpace, UnicodeWhiteSpaceProperty) {
  EXPECT_TRUE(qp::is_unicode_white_space(U' '));
  EXPECT_TRUE(qp::is_unicode_white_space(0x85));
  EXPECT_TRUE(qp::is_unicode_white_space(0x3000));
  EXPECT_FALSE(qp::is_unicode_white_space(0x200B)) << "zero width space is no White_Space";
  EXPECT_FALSE(qp::is_unicode_white_space(U'x'));

  // The no-break space in front and the ideographic space at the end are trimmed like blanks;
  // quotes and inner blanks stay.
  EXPECT_EQ(qp::trim_unicode_white_space("\xC2\xA0 \"path\" x\xE3\x80\x80\t\r"), "\"path\" x");
  EXPECT_EQ(qp::trim_unicode_white_space(" \t "), "");
  EXPECT_EQ(qp::trim_unicode_white_space("x"), "x");
  // U+2003 separates words just as a blank does, and runs of white space give no empty pieces.
  EXPECT_EQ(qp::split_unicode_white_space("  racer\xE2\x80\x83"
                                          "deluxe  2 "),
            (std::vector<std::string_view>{"racer", "deluxe", "2"}));
  EXPECT_TRUE(qp::split_unicode_white_space(" \n ").empty());
}

}  // namespace
