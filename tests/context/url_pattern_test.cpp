#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "context/glob.hpp"
#include "context/url_pattern.hpp"

namespace quorlane::context {
namespace {

struct MatchCase {
  std::string_view pattern;
  std::string_view url;
  bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.pattern << " vs " << c.url; }

class UrlPatternMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(UrlPatternMatch, MatchesLikeTheStandard) {
  const MatchCase& c = GetParam();
  const auto pattern = UrlPattern::compile(c.pattern);
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_EQ(pattern->matches(c.url), c.matches) << c.pattern << " vs " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Grants, UrlPatternMatch,
    testing::Values(
        // The bare origin, with and without a path in the pattern.
        MatchCase{"https://quorlane.com", "https://quorlane.com", true},
        MatchCase{"https://quorlane.com", "https://quorlane.com/", true},
        MatchCase{"https://quorlane.com", "https://quorlane.com/app/home?x=1#top", true},
        MatchCase{"https://quorlane.com/*", "https://quorlane.com", true},
        MatchCase{"https://quorlane.com/*", "https://quorlane.com/app/home?x=1", true},
        MatchCase{"https://quorlane.com/", "https://quorlane.com/app", false},
        MatchCase{"https://quorlane.com/app/*", "https://quorlane.com/app/x", true},
        MatchCase{"https://quorlane.com/app/*", "https://quorlane.com/app", false},
        MatchCase{"https://quorlane.com/app/*", "https://quorlane.com/app/../admin", false},
        // Subdomain wildcards: one or more labels, never the bare name.
        MatchCase{"https://*.quorlane.com", "https://app.quorlane.com/", true},
        MatchCase{"https://*.quorlane.com", "https://a.b.quorlane.com/x", true},
        MatchCase{"https://*.quorlane.com/*", "https://app.quorlane.com/x/y", true},
        MatchCase{"https://*.quorlane.com", "https://quorlane.com/", false},
        MatchCase{"https://quorlane.com", "https://app.quorlane.com/", false},
        // Scheme: https only.
        MatchCase{"https://quorlane.com", "http://quorlane.com/", false},
        MatchCase{"https://*.quorlane.com/*", "http://app.quorlane.com/", false},
        MatchCase{"https://quorlane.com", "wss://quorlane.com/", false},
        MatchCase{"https://quorlane.com", "HTTPS://quorlane.com/", true},
        // Ports: only the default one without a port in the pattern.
        MatchCase{"https://quorlane.com", "https://quorlane.com:443/", true},
        MatchCase{"https://quorlane.com", "https://quorlane.com:0443/", true},
        MatchCase{"https://quorlane.com", "https://quorlane.com:8443/", false},
        MatchCase{"https://*.quorlane.com/*", "https://app.quorlane.com:8443/", false},
        MatchCase{"https://quorlane.com:8443/*", "https://quorlane.com:8443/x", true},
        MatchCase{"https://quorlane.com:8443/*", "https://quorlane.com/x", false},
        // Look-alike hosts.
        MatchCase{"https://*.quorlane.com", "https://evilquorlane.com/", false},
        MatchCase{"https://quorlane.com", "https://evilquorlane.com/", false},
        MatchCase{"https://*.quorlane.com", "https://quorlane.com.evil.net/", false},
        MatchCase{"https://quorlane.com", "https://quorlane.com.evil.net/", false},
        MatchCase{"https://*.quorlane.com", "https://app-quorlane.com/", false},
        // Userinfo tricks: the host is what follows the last '@'.
        MatchCase{"https://quorlane.com", "https://quorlane.com@evil.net/", false},
        MatchCase{"https://quorlane.com", "https://quorlane.com:443@evil.net/", false},
        MatchCase{"https://*.quorlane.com/*", "https://app.quorlane.com%2f@evil.net/", false},
        MatchCase{"https://quorlane.com", "https://evil.net@quorlane.com/", true},
        MatchCase{"https://quorlane.com", "https://a@b@quorlane.com/", true},
        MatchCase{"https://quorlane.com", "https://evil.net\\@quorlane.com/", false},
        MatchCase{"https://quorlane.com", "https://quorlane.com\\@evil.net/", true},
        MatchCase{"https://quorlane.com", "https://evil.net#@quorlane.com/", false},
        MatchCase{"https://quorlane.com", "https://evil.net?@quorlane.com/", false},
        // Case, trailing dot, escapes, control characters.
        MatchCase{"https://quorlane.com", "https://QUORLANE.com/", true},
        MatchCase{"https://*.quorlane.com", "https://App.QuorLane.COM/", true},
        MatchCase{"https://quorlane.com", "https://quorlane.com./", false},
        MatchCase{"https://*.quorlane.com", "https://app.quorlane.com./", false},
        MatchCase{"https://quorlane.com", "https://quorl%61ne.com/", true},
        MatchCase{"https://quorlane.com", "https://quorlane.com%40evil.net/", false},
        MatchCase{"https://quorlane.com", " https://quor\tlane.com/\n", true},
        MatchCase{"https://quorlane.com", "https:quorlane.com", true},
        MatchCase{"https://quorlane.com", "https:\\\\quorlane.com\\x", true},
        // International names stay literal: punycode is compared as it is,
        // a raw non-ASCII host is not a URL here.
        MatchCase{"https://*.quorlane.com", "https://xn--qurlane-d4a.com/", false},
        MatchCase{"https://xn--qurlane-d4a.com", "https://xn--qurlane-d4a.com/", true},
        MatchCase{"https://*.quorlane.com", "https://xn--80ak6aa92e.quorlane.com/", true},
        MatchCase{"https://quorlane.com", "https://quorlan\xc3\xa9.com/", false},
        MatchCase{"https://quorlane.com", "https://\xef\xbd\x91uorlane.com/", false},
        // Not URLs, or without a host.
        MatchCase{"https://quorlane.com", "", false},
        MatchCase{"https://quorlane.com", "quorlane.com", false},
        MatchCase{"https://quorlane.com", "/index.html", false},
        MatchCase{"https://quorlane.com", "https:///", false},
        MatchCase{"https://quorlane.com", "about:blank", false},
        MatchCase{"https://quorlane.com", "data:text/html,https://quorlane.com", false},
        MatchCase{"https://quorlane.com", "https://quorlane.com:99999/", false}));

TEST(UrlPatternCompile, RefusesWhatTheSubsetDoesNotCover) {
  for (std::string_view source : {"",
                                  "quorlane.com",
                                  "https:quorlane.com",
                                  "://quorlane.com",
                                  "1https://quorlane.com",
                                  "https://",
                                  "https://*quorlane.com",
                                  "https://*",
                                  "https://a.*.quorlane.com",
                                  "https://quorlane.com*",
                                  "https://user@quorlane.com",
                                  "https://quorlane.com:",
                                  "https://quorlane.com:x",
                                  "https://quorlane.com:70000",
                                  "https://quorlane.com/*/x",
                                  "https://quorlane.com/:id",
                                  "https://quorlane.com/(a|b)",
                                  "https://quorlane.com/{x}?",
                                  "https://quorlane.com?x",
                                  "https://quorlane.com#x",
                                  "https://quorlane..com",
                                  "https://.quorlane.com",
                                  "https://quorlane.com./*",
                                  "https://quor_lane.com"}) {
    const auto pattern = UrlPattern::compile(source);
    EXPECT_FALSE(pattern) << source;
    if (!pattern) {
      EXPECT_NE(pattern.error().find(std::string(source)), std::string::npos) << pattern.error();
    }
  }
}

TEST(UrlPatternCompile, CanonicalisesTheHostAndDefaultPort) {
  const auto pattern = UrlPattern::compile("HTTPS://Quorlane.COM:443/*");
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_TRUE(pattern->matches("https://quorlane.com/x"));
  EXPECT_EQ(pattern->source(), "HTTPS://Quorlane.COM:443/*");
}

struct ParseCase {
  std::string_view input;
  std::string_view href;    // empty: the input is refused
  std::string_view origin;  // checked when href is set
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.input; }

class ParseUrl : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrl, ReadsLikeABrowser) {
  const ParseCase& c = GetParam();
  const auto url = parse_url(c.input);
  if (c.href.empty()) {
    EXPECT_FALSE(url) << c.input << " gave " << (url ? url->href() : "");
    return;
  }
  ASSERT_TRUE(url) << c.input << ": " << url.error();
  EXPECT_EQ(url->href(), c.href);
  EXPECT_EQ(url->origin(), c.origin);
  const auto again = parse_url(url->href());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *url);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ParseUrl,
    testing::Values(ParseCase{"https://quorlane.com", "https://quorlane.com/", "https://quorlane.com"},
                    ParseCase{"https://u:p@Quorlane.com:443/a/./b/../c?q=1#f",
                              "https://u:p@quorlane.com/a/c?q=1#f", "https://quorlane.com"},
                    ParseCase{"http://localhost:80/", "http://localhost/", "http://localhost"},
                    ParseCase{"https://h:8443", "https://h:8443/", "https://h:8443"},
                    ParseCase{"https://h:/", "https://h/", "https://h"},
                    ParseCase{"https://h/a/%2e%2E/b/%2e", "https://h/b/", "https://h"},
                    ParseCase{"https://h/..", "https://h/", "https://h"},
                    ParseCase{"https://h?", "https://h/?", "https://h"},
                    ParseCase{"https://[::1]:8080/x", "https://[::1]:8080/x", "https://[::1]:8080"},
                    ParseCase{"quorlane://localhost/overlay.html", "quorlane://localhost/overlay.html",
                              "quorlane://localhost"},
                    ParseCase{"quorlane://LocalHost", "quorlane://localhost", "quorlane://localhost"},
                    ParseCase{"mailto:someone@quorlane.com", "mailto:someone@quorlane.com", "null"},
                    ParseCase{"about:blank", "about:blank", "null"},
                    ParseCase{"web+x:/.//a/../b", "web+x:/.//b", "null"},
                    ParseCase{"file:///etc/hosts", "file:///etc/hosts", "null"},
                    ParseCase{"https://", "", ""}, ParseCase{"https://@/", "", ""},
                    ParseCase{"https://:443/", "", ""}, ParseCase{"https://a b/", "", ""},
                    ParseCase{"https://a%20b/", "", ""}, ParseCase{"https://[::1/", "", ""},
                    ParseCase{"https://[::1]x/", "", ""}, ParseCase{"https://h:65536/", "", ""},
                    ParseCase{"https://h:1x/", "", ""}, ParseCase{"https://h\xc3\xa9/", "", ""},
                    ParseCase{"1x:y", "", ""}, ParseCase{"//quorlane.com/", "", ""}, ParseCase{"", "", ""}));

TEST(ParsedUrl, RedactedDropsUserinfoQueryAndFragment) {
  const auto url = parse_url("https://user:secret@app.quorlane.com:8443/callback?token=abc#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->redacted(), "https://app.quorlane.com:8443/callback");
}

struct GlobCase {
  std::string_view pattern;
  std::string_view text;
  bool matches;
};

void PrintTo(const GlobCase& c, std::ostream* os) { *os << c.pattern << " vs " << c.text; }

class GlobMatch : public testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, MatchesWholeLabels) {
  const GlobCase& c = GetParam();
  const auto glob = GlobPattern::compile(c.pattern);
  ASSERT_TRUE(glob) << glob.error();
  EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Labels, GlobMatch,
    testing::Values(
        GlobCase{"main", "main", true}, GlobCase{"main", "Main", false}, GlobCase{"main", "main2", false},
        GlobCase{"main", "mai", false}, GlobCase{"main", "", false}, GlobCase{"", "", true},
        GlobCase{"*", "", true}, GlobCase{"*", "anything/at all", true}, GlobCase{"ring*", "ring", true},
        GlobCase{"ring*", "ring-2", true}, GlobCase{"*-web", "quorlane-web", true},
        GlobCase{"*-web", "quorlane-web2", false}, GlobCase{"a*b*c", "aXbYc", true},
        GlobCase{"a*b*c", "abcbc", true}, GlobCase{"a*b*c", "acb", false}, GlobCase{"a**c", "abbc", true},
        GlobCase{"r?ng", "ring", true}, GlobCase{"r?ng", "rng", false}, GlobCase{"[mr]ain", "rain", true},
        GlobCase{"[mr]ain", "gain", false}, GlobCase{"w[0-9]", "w7", true}, GlobCase{"w[0-9]", "wa", false},
        GlobCase{"w[!0-9]", "wa", true}, GlobCase{"w[!0-9]", "w7", false}, GlobCase{"[*]", "*", true},
        GlobCase{"[*]", "x", false}, GlobCase{"[]]", "]", true}, GlobCase{"[a-]", "-", true}));

TEST(GlobCompile, RefusesBrokenSets) {
  for (std::string_view source : {"[", "main[", "[!", "[a-", "[z-a]"}) {
    EXPECT_FALSE(GlobPattern::compile(source)) << source;
  }
}

}  // namespace
}  // namespace quorlane::context
