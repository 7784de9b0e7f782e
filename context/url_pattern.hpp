#pragma once
// URLs as the permission check sees them, and the URL patterns of the grants.
//
// parse_url() reads a URL the way a browser does for the parts that decide
// an origin: scheme and host are lower-cased, tabs and line breaks are
// dropped, userinfo is split off at the last '@', special schemes (http,
// https, ws, wss, ftp, file) skip any run of '/' or '\' after the colon, a
// default port is dropped, percent escapes in the host are decoded and dot
// segments of the path are resolved. International host names are not
// mapped: a host with a byte outside ASCII is refused, so such a name must
// arrive in its punycode ("xn--") form, which is then compared literally.
// IPv4 numbers are not normalised; an IPv6 literal is kept as written
// (lower-cased).
//
// UrlPattern is the subset of the URL Pattern standard that the grants use:
//   scheme "://" host [":" port] [path]
//   - scheme: a literal scheme ("https");
//   - host: a literal host name, or "*." followed by one; "*." matches one
//     or more labels in front of the name, never the bare name itself;
//   - port: digits; without one only the scheme's default port matches
//     (a URL with an explicit other port does not);
//   - path: a literal path, optionally ending in '*' (any rest, so "/*"
//     matches every path); without a path every path matches;
//   - userinfo, query and fragment of the URL are not looked at.
// Anything else (groups, named parts, wildcards elsewhere, a query or a
// fragment in the pattern) is refused by compile() with a reason.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::context {

// A parsed absolute URL. `port` is empty when the URL names none or names
// the scheme's default port. For a URL without an authority (mailto:,
// data:, about:blank) `has_authority` is false and `host` is empty.
struct ParsedUrl {
  std::string scheme;
  bool has_authority = false;
  std::string username;
  std::string password;
  std::string host;
  std::string port;
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // scheme "://" host [":" port], or "null" for a URL without authority
  // and for file URLs.
  [[nodiscard]] std::string origin() const;
  // The URL without userinfo, query and fragment: what may be shown in a
  // message without leaking tokens or passwords.
  [[nodiscard]] std::string redacted() const;
  // The whole URL written back.
  [[nodiscard]] std::string href() const;

  bool operator==(const ParsedUrl&) const = default;
};

[[nodiscard]] Result<ParsedUrl> parse_url(std::string_view input);

// Decodes every "%XX" (hex digits in either case); a '%' not followed by two
// hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

class UrlPattern {
 public:
  [[nodiscard]] static Result<UrlPattern> compile(std::string_view source);

  [[nodiscard]] bool matches(const ParsedUrl& url) const;
  // False for a text that is no URL.
  [[nodiscard]] bool matches(std::string_view url) const;

  [[nodiscard]] const std::string& source() const { return parts_->source; }

 private:
  enum class PathRule : std::uint8_t { any, exact, prefix };
  struct Parts {
    std::string source;
    std::string scheme;
    bool host_wildcard = false;  // "*." in front: host holds ".name"
    std::string host;
    std::string port;
    PathRule path_rule = PathRule::any;
    std::string path;
  };

  explicit UrlPattern(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

  // Compiled once and never changed: the copies of a pattern (one in every
  // grant of its context) share it.
  std::shared_ptr<const Parts> parts_;
};

}  // namespace quorlane::context
