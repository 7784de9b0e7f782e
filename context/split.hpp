#pragma once
// Splitting of the compact text lists in the built-in data.

#include <string>
#include <string_view>
#include <vector>

namespace quorlane::context {

// The non-empty pieces of `text` between `separator`s.
[[nodiscard]] inline std::vector<std::string> split_list(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t at = text.find(separator);
    if (at != 0) out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace quorlane::context
