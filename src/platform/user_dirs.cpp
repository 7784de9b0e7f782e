#include "platform/user_dirs.hpp"

#include <cstdlib>

namespace quorlane::platform {
namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::expected<std::filesystem::path, std::string> per_user_data_dir(std::string_view identifier) {
  return per_user_data_dir(identifier, env("XDG_DATA_HOME"), env("HOME"));
}

std::expected<std::filesystem::path, std::string> per_user_data_dir(
    std::string_view identifier, std::optional<std::string_view> xdg_data_home,
    std::optional<std::string_view> home) {
  // The XDG base directory rules ignore a relative XDG_DATA_HOME.
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
    return std::filesystem::path(*xdg_data_home) / identifier;
  }
  if (home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / ".local" / "share" / identifier;
  }
  return std::unexpected(std::string("unknown path"));
}

}  // namespace quorlane::platform
