// Fuzzes the URL parser, the URL pattern compiler and the label globs.
// Input: a pattern line, then a URL line, then a glob line and the rest as
// a label. Checks that a parsed URL reads back the same from its own text
// and that matching does not depend on how the same URL was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "context/glob.hpp"
#include "context/url_pattern.hpp"

namespace {

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlane::context;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view pattern_text = next_line(rest);
  const std::string_view url_text = next_line(rest);
  const std::string_view glob_text = next_line(rest);

  const auto url = parse_url(url_text);
  const auto pattern = UrlPattern::compile(pattern_text);
  if (url) {
    const auto again = parse_url(url->href());
    if (!again || !(*again == *url)) std::abort();
    if (pattern && pattern->matches(*url) != pattern->matches(url->href())) std::abort();
    (void)url->redacted();
    (void)url->origin();
  }
  if (pattern) (void)pattern->matches(url_text);

  if (const auto glob = GlobPattern::compile(glob_text)) {
    (void)glob->matches(rest);
    if (glob_text.find_first_of("*?[") == std::string_view::npos && !glob->matches(glob_text)) std::abort();
  }
  return 0;
}
