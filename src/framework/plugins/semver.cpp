/*
 * Parses semantic versions and orders them. parse_semver cuts the text from the back, build first,
 * then pre-release, then the three numbers, and the comparison relies on the forms it has checked,
 * above all on numeric identifiers without leading zeros.
 */
#include "framework/plugins/semver.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <charconv>

namespace quorlane::framework::plugins {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

bool read_number(std::string_view s, std::uint64_t& out) {
  // "0" passes but "01" does not. A number too large for 64 bits fails in from_chars.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Keeps empty parts, also at the end, so that "1..2" or a trailing dot reaches the checks and is
// refused there.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = is_digits(a);
  const bool nb = is_digits(b);
  if (na && nb) {
    // Digits are compared as text, so their length is not bound by an integer type: "9" is below
    // "10" by size, "10" below "11" by character.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With equal numbers, 1.0.0-rc is below 1.0.0.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

Result<SemVer> parse_semver(std::string_view text) {
  const auto fail = [&] {
    return std::unexpected(fmt::format("`{}` is not a semantic version", platform::echo_text(text)));
  };
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  SemVer out;
  // Build comes off first because it may contain a dash: in 1.0.0+a-b there is no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (const auto part : split(build, '.')) {
      if (!is_identifier(part)) return fail();
    }
    out.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // The first dash splits; later ones belong to the identifiers, so 1.0.0-a-b has the single
  // identifier "a-b".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) return fail();
      out.pre.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto numbers = split(rest, '.');
  if (numbers.size() != 3 || !read_number(numbers[0], out.major) || !read_number(numbers[1], out.minor) ||
      !read_number(numbers[2], out.patch)) {
    return fail();
  }
  return out;
}

}  // namespace quorlane::framework::plugins
