/*
 * Turns URL text into normalised parts and tests those parts against compiled grant patterns.
 * parse_url cuts its input from left to right: scheme, authority, path, query, fragment.
 * UrlPattern::compile splits a pattern in a similar order but accepts a much narrower syntax. Both
 * sides put scheme and port through the same helpers and lower-case the host, so matches can
 * compare plain strings without normalising again. A change to canonical_port or to the
 * lower-casing must therefore keep reaching both sides. Failures come back as a text reason in the
 * Result.
 */
#include "context/url_pattern.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace quorlane::context {
namespace {

constexpr std::string_view kDigits = "0123456789";

// Plain ASCII range tests, independent of the locale; a byte of 0x80 or above fails them whether
// char is signed or not.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

std::optional<std::string_view> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

// The scheme "file" has no default port, so default_port alone cannot tell it from an unknown
// scheme.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// Returns 0 to 15, or -1 for anything that is no hex digit; callers also use the sign as a plain
// "is this hex" test. 'F' is folded to 'f' and gives 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = to_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Code points that may not stand in a domain, after percent-decoding.
bool is_forbidden_host_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  // '%' is in the list because the host is decoded only once: "%2541" becomes "%41", which is
  // refused instead of being kept half decoded.
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// A port text (digits only, possibly empty) in canonical form: "" for none
// or the default port, otherwise the number without leading zeros.
Result<std::string> canonical_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::string();
  if (text.find_first_not_of(kDigits) != std::string_view::npos) {
    return std::unexpected(fmt::format("invalid port \"{}\"", text));
  }
  // Leading zeros go before the length test, so "000080" counts as the two digits "80". A text of
  // zeros alone has no other digit to start from and becomes "0".
  const std::size_t first = text.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? "0" : text.substr(first);
  // The length is tested first, so stoul sees at most five digits and cannot overflow or throw.
  if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) {
    return std::unexpected(fmt::format("port {} is out of range", text));
  }
  // For a scheme without a default port the optional is empty and equals no text, so the port is
  // kept.
  if (default_port(scheme) == digits) return std::string();
  return std::string(digits);
}

Result<std::string> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 3 || text.back() != ']') return std::unexpected(std::string("invalid IPv6 host"));
    // Only the characters between the brackets are checked, not the structure of the address. The
    // brackets stay part of the host.
    for (char c : text.substr(1, text.size() - 2)) {
      if (hex_value(c) < 0 && c != ':' && c != '.') return std::unexpected(std::string("invalid IPv6 host"));
    }
    return lowered(text);
  }
  // Decoding comes before the checks and the lower-casing, so an escape is judged by the byte it
  // stands for: "%41" ends up as "a", and "%2F" is refused as '/'.
  std::string host = percent_decode(text);
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      return std::unexpected(std::string("host is not ASCII (an international name must be in punycode)"));
    }
    if (is_forbidden_host_byte(byte)) {
      return std::unexpected(fmt::format("host contains the forbidden character {:#04x}", byte));
    }
  }
  if (special && host.empty()) return std::unexpected(std::string("empty host"));
  return lowered(host);
}

bool is_single_dot(std::string_view segment) { return segment == "." || lowered(segment) == "%2e"; }

bool is_double_dot(std::string_view segment) {
  const std::string s = lowered(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Resolves "." and ".." segments of a path that begins with '/'.
std::string resolve_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  // The first '/' is dropped unchecked, so the caller must make sure the path is not empty and
  // starts with one.
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      // A ".." with nothing left to remove is dropped, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the closing slash: "/a/b/.."
      // gives "/a/" and "/a/." gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      // Empty segments are kept like others, so "/a//b" comes back unchanged.
      segments.push_back(segment);
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string out;
  for (const auto& segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  return out.empty() ? std::string("/") : out;
}

// Lower-case host name of letters, digits, '-' and '.', without empty labels.
Result<std::string> pattern_host_name(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("empty host"));
  for (char c : name) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') {
      return std::unexpected(fmt::format("unsupported character '{}' in the host", c));
    }
  }
  // Runs after compile has removed a leading "*.", so a dot at the front here is an empty label
  // and not part of the wildcard.
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) {
    return std::unexpected(std::string("empty label in the host"));
  }
  return lowered(name);
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41%2" decodes to "A%2", the cut-off escape being
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step passes the '%'. Decoded output is not scanned
        // again.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string ParsedUrl::origin() const {
  if (!has_authority || scheme == "file") return "null";
  return port.empty() ? fmt::format("{}://{}", scheme, host) : fmt::format("{}://{}:{}", scheme, host, port);
}

std::string ParsedUrl::redacted() const {
  if (!has_authority) return fmt::format("{}:{}", scheme, path);
  return port.empty() ? fmt::format("{}://{}{}", scheme, host, path)
                      : fmt::format("{}://{}:{}{}", scheme, host, port, path);
}

std::string ParsedUrl::href() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (!port.empty()) out += ":" + port;
  } else if (path.starts_with("//")) {
    // For example, "x:/.//a" is parsed to the path "//a" without an authority. Written back bare,
    // it would read as the host "a"; with "/." in front it parses to the same path again.
    out += "/.";  // keeps the path from reading as an authority
  }
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<ParsedUrl> parse_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  ParsedUrl url;
  std::size_t pos = 0;
  if (text.empty() || !is_alpha(text[0])) return std::unexpected(std::string("not an absolute URL"));
  while (pos < text.size() && (is_alpha(text[pos]) || is_digit(text[pos]) || text[pos] == '+' ||
                               text[pos] == '-' || text[pos] == '.')) {
    ++pos;
  }
  // The scan must stop exactly at a ':'. "example.com/x" stops at '/' and is refused, while
  // "localhost:8080/x" is read as scheme "localhost" with path "8080/x" and no authority.
  if (pos == text.size() || text[pos] != ':') return std::unexpected(std::string("not an absolute URL"));
  url.scheme = lowered(std::string_view(text).substr(0, pos));
  // From here on rest and the views cut from it point into text, so text must not change any more;
  // the fields of url get copies.
  std::string_view rest = std::string_view(text).substr(pos + 1);

  const bool special = is_special(url.scheme);
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  const bool file = url.scheme == "file";
  bool authority = false;
  if (special && !file) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    url.has_authority = true;
    const std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#");
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = auth.substr(0, at);
      // The first colon divides the userinfo, so "u:p:q" gives the password "p:q".
      const std::size_t colon = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
      auth = auth.substr(at + 1);
    }
    std::string_view host_text = auth;
    std::string_view port_text;
    bool has_port = false;
    // A bracketed host is handled first because its own colons would otherwise be taken for the
    // start of the port.
    if (!auth.empty() && auth.front() == '[') {
      const std::size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 host"));
      host_text = auth.substr(0, close + 1);
      const std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::unexpected(std::string("invalid IPv6 host"));
        port_text = after.substr(1);
        has_port = true;
      }
    } else if (const std::size_t colon = auth.find(':'); colon != std::string_view::npos) {
      host_text = auth.substr(0, colon);
      port_text = auth.substr(colon + 1);
      has_port = true;
    }
    QUORLANE_TRY(host, parse_host(host_text, special && !file));
    url.host = std::move(*host);
    if (has_port) {
      // Among special schemes only file can get here with an empty host, since parse_host refuses
      // it for the others.
      if (url.host.empty() && special) return std::unexpected(std::string("port without a host"));
      QUORLANE_TRY(port, canonical_port(port_text, url.scheme));
      url.port = std::move(*port);
    }
  }

  const std::size_t path_end = rest.find_first_of("?#");
  std::string path(rest.substr(0, path_end));
  rest = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end);
  // A path with neither an authority nor a leading slash, as in "mailto:a/../b", is left
  // untouched.
  if (authority || (!path.empty() && path.front() == '/')) {
    if (special) {
      // Backslashes must be turned before the dot segments are resolved: "/a\..\b" becomes
      // "/a/../b" and then "/b".
      for (char& c : path) {
        if (c == '\\') c = '/';
      }
      if (path.empty()) path.push_back('/');
    }
    if (!path.empty() && path.front() == '/') path = resolve_dot_segments(path);
  }
  url.path = std::move(path);

  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = rest.find('#');
    url.has_query = true;
    url.query =
        std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(1));
  }
  return url;
}

Result<UrlPattern> UrlPattern::compile(std::string_view source) {
  const auto fail = [source](std::string_view reason) {
    return std::unexpected(fmt::format("URL pattern \"{}\": {}", source, reason));
  };
  Parts pattern;
  pattern.source = std::string(source);

  const std::size_t scheme_end = source.find("://");
  // Refusing an empty scheme here also makes the front() call below valid.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return fail("needs scheme://host");
  const std::string_view scheme = source.substr(0, scheme_end);
  if (!is_alpha(scheme.front())) return fail("invalid scheme");
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail("invalid scheme");
  }
  pattern.scheme = lowered(scheme);

  std::string_view rest = source.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return fail("userinfo is not supported");

  // An IPv6 literal is cut at its first colon, and the remaining "[" is then refused by
  // pattern_host_name.
  const std::size_t colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (host.starts_with("*.")) {
    pattern.host_wildcard = true;
    host.remove_prefix(2);
  }
  auto name = pattern_host_name(host);
  if (!name) return fail(name.error());
  // The dot stays in front of a wildcard host, so that the suffix test in matches falls on a label
  // border: ".a.com" fits "x.a.com" but not "xa.com".
  pattern.host = pattern.host_wildcard ? "." + *name : *name;

  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty()) return fail("empty port");
    auto canonical = canonical_port(port, pattern.scheme);
    if (!canonical) return fail(canonical.error());
    pattern.port = std::move(*canonical);
  }

  // Without a path, path_rule keeps its default, any.
  if (path.empty()) return UrlPattern(std::make_shared<const Parts>(std::move(pattern)));
  if (path.front() != '/') return fail("a query or fragment is not supported");
  constexpr std::string_view kUnsupported = ":(){}+?#\\";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (kUnsupported.find(path[i]) != std::string_view::npos) {
      return fail(fmt::format("unsupported character '{}' in the path", path[i]));
    }
    if (path[i] == '*' && i + 1 != path.size()) return fail("'*' may only end the path");
  }
  if (path.back() == '*') {
    pattern.path_rule = PathRule::prefix;
    pattern.path = std::string(path.substr(0, path.size() - 1));
  } else {
    pattern.path_rule = PathRule::exact;
    pattern.path = std::string(path);
  }
  return UrlPattern(std::make_shared<const Parts>(std::move(pattern)));
}

bool UrlPattern::matches(const ParsedUrl& url) const {
  const Parts& pattern = *parts_;
  if (url.scheme != pattern.scheme || !url.has_authority || url.port != pattern.port) return false;
  if (pattern.host_wildcard ? !url.host.ends_with(pattern.host) : url.host != pattern.host) return false;
  switch (pattern.path_rule) {
    case PathRule::any:
      return true;
    case PathRule::exact:
      return url.path == pattern.path;
    case PathRule::prefix:
      return url.path.starts_with(pattern.path);
  }
  return false;
}

bool UrlPattern::matches(std::string_view url) const {
  // Parses anew on each call; to test one URL against many patterns, parse it once and use the
  // other overload.
  const auto parsed = parse_url(url);
  return parsed && matches(*parsed);
}

}  // namespace quorlane::context
