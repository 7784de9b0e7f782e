#pragma once
// What kind of file an embedded path is, by its extension. Shared by the
// build-time generator and the program, so header-only.

#include <array>
#include <string_view>
#include <utility>

namespace quorlane::context {

// The content type of a path; "application/octet-stream" for an extension
// this table does not know.
[[nodiscard]] constexpr std::string_view mime_type_for(std::string_view path) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = name.substr(dot);
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

[[nodiscard]] constexpr bool is_html_page(std::string_view path) {
  return mime_type_for(path) == "text/html";
}

[[nodiscard]] constexpr bool is_script(std::string_view path) {
  return mime_type_for(path) == "text/javascript";
}

}  // namespace quorlane::context
