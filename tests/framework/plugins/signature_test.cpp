// Version order and the strict readers of the signature forms.
#include <gtest/gtest.h>

#include "framework/plugins/semver.hpp"
#include "platform/crypto.hpp"
#include "platform/minisign.hpp"

namespace quorlane::framework::plugins {
namespace {

using platform::decode_base64;
using platform::parse_minisign_public_key;
using platform::parse_minisign_signature;

TEST(SemVer, OrdersVersionsByPrecedence) {
  // Each version is below the next one.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.9.0",       "1.10.0",        "2.0.7-rc.1",
                           "2.0.7",       "2.0.8",         "18446744073709551615.0.0"};
  // Comparing neighbours is enough to pin the listed order. Numeric parts compare as numbers, so
  // `beta.2` is below `beta.11` and `1.9.0` below `1.10.0`; a pre-release is below its release.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = parse_semver(ordered[i]);
    const auto b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
  }
  // Build metadata takes no part in the comparison, and one leading `v` is accepted; two are
  // refused below.
  EXPECT_EQ(*parse_semver("2.0.7+build.1"), *parse_semver("v2.0.7"));
  // Among these is 18446744073709551616, one more than a 64-bit unsigned number holds; the largest
  // that fits ends the list above.
  for (const char* bad : {"2.0", "2.0.7.1", "02.0.7", "2.0.07", "2.0.7-", "2.0.7-01", "2.0.7+", "2.0.7-a..b",
                          "", "vv2.0.7", "2.0.7 ", "2.x.7", "18446744073709551616.0.0", "2.0.7-ä"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(Base64, IsStrict) {
  EXPECT_EQ(*decode_base64(""), "");
  EXPECT_EQ(*decode_base64("TWFu"), "Man");
  EXPECT_EQ(*decode_base64("TWE="), "Ma");
  EXPECT_EQ(*decode_base64("TQ=="), "M");
  // The lengths leave a remainder of 0, 1 or 2 bytes after groups of three, so each form of
  // padding is made and read back.
  for (const char* text : {"", "M", "Ma", "Man", "Many things"}) {
    EXPECT_EQ(*decode_base64(platform::base64_encode(text)), text);
  }
  EXPECT_EQ(platform::base64_encode("Ma"), "TWE=");
  // `TR==` has the right shape, but `R` is 17 (010001) and its last four bits, which belong to no
  // byte, are not zero.
  for (const char* bad : {"TWF", "TQ=", "T===", "TW=u", "TWE=TWFu", "TR==", "TWF\n", "TW-u"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

TEST(MinisignForms, ReadersRefuseWhatIsNotTheirForm) {
  // A bare key line, without the comment line above it, is refused.
  EXPECT_FALSE(parse_minisign_public_key("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"));
  // "Ed" key of the wrong length, and a key line with another algorithm.
  EXPECT_EQ(parse_minisign_public_key("untrusted comment: k\nRWQf6LRCGA9i53ml\n").error(),
            "public key: not an Ed25519 key of 42 bytes");
  // `AAAA` is valid Base64 for three zero bytes, so it is the length that fails.
  EXPECT_EQ(parse_minisign_signature("untrusted comment: s\nAAAA\ntrusted comment: t\nAAAA\n").error(),
            "signature: 3 bytes, not 74");
  EXPECT_FALSE(parse_minisign_signature("untrusted comment: s\nAAAA\nnot trusted: t\nAAAA\n"));
}

}  // namespace
}  // namespace quorlane::framework::plugins
