/*
 * Pins how malformed text is treated: the validity checks reject it, the conversions put U+FFFD in
 * its place, and name keys still tell it apart.
 */
#include <gtest/gtest.h>

#include "platform/winside/unicode.hpp"

namespace qw = quorlane::platform::winside;

namespace {

TEST(WinsideUnicode, Utf16Validity) {
  // The decoding itself is tested through push_utf16_lossy, its user.
  EXPECT_FALSE(qw::is_valid_utf16(std::u16string{0xDE00}));
  EXPECT_FALSE(qw::is_valid_utf16(std::u16string{u'a', 0xD83D}));
  EXPECT_TRUE(qw::is_valid_utf16(std::u16string{0xD83D, 0xDE00}));
  // The first 0xD83D has no low half after it and becomes U+FFFD; the second must still pair with
  // 0xDE00, giving U+1F600.
  EXPECT_EQ(qw::utf16_to_utf8(std::u16string{0xD83D, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST(WinsideUnicode, Utf8RoundTripAndValidity) {
  const std::string text = "Pok\xC3\xA9mon \xF0\x9F\x98\x80";
  EXPECT_EQ(qw::utf16_to_utf8(qw::utf8_to_utf16(text)), text);
  // The literal is split because \xFFb would be read as one hex escape.
  EXPECT_EQ(qw::utf8_to_utf16("a\xFF"
                              "b"),
            (std::u16string{u'a', 0xFFFD, u'b'}));
  EXPECT_TRUE(qw::is_valid_utf8(text));
  // In order: overlong NUL, encoded surrogate, above U+10FFFF, truncated sequence, stray
  // continuation byte.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(qw::is_valid_utf8(bad)) << bad;
  }
}

TEST(WinsideUnicode, NamesCompareWithoutCase) {
  EXPECT_EQ(qw::compare_names(u"Software", u"SOFTWARE"), 0);
  EXPECT_EQ(qw::compare_names(u"\u00e4", u"\u00c4"), 0);
  EXPECT_LT(qw::compare_names(u"a1", u"B"), 0);
  EXPECT_LT(qw::compare_names(u"Zed", u"\u00c4"), 0);  // by upper-case code units
  EXPECT_LT(qw::compare_names(u"ab", u"ABC"), 0);
  EXPECT_EQ(qw::name_key("Program Files"), qw::name_key("PROGRAM files"));
  EXPECT_EQ(qw::name_key("\xC3\xA9t\xC3\xA9"), qw::name_key("\xC3\x89T\xC3\x89"));
  // Replacing both bad bytes with U+FFFD would make these keys collide.
  EXPECT_NE(qw::name_key("a\xFF"), qw::name_key("A\xFE"));
}

}  // namespace
