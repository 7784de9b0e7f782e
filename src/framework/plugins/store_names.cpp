// The file a store name stands for: a relative path below the program's
// data folder, refused when it is empty, absolute, leaves the folder or
// names a folder.
#include <fmt/format.h>

#include "framework/plugins/store.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::framework::plugins {

Result<std::filesystem::path> store_file(const std::filesystem::path& data_dir, std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("the store name `{}` {}", platform::echo_text(name), why));
  };
  if (name.empty()) return refuse("is empty");
  if (name.find('\0') != std::string_view::npos) return refuse("holds a NUL character");
  const std::filesystem::path path(name);
  if (path.is_absolute()) return refuse("is absolute; a store lies below the program's data folder");
  std::filesystem::path clean;
  for (const auto& part : path) {
    if (part == "..") return refuse("leaves the program's data folder");
    if (part.empty() || part == ".") continue;
    clean /= part;
  }
  if (clean.empty() || name.back() == '/') return refuse("names a folder, not a file");
  return data_dir / clean;
}

}  // namespace quorlane::framework::plugins
