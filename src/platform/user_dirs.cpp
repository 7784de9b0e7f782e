/*
 * Finds the user's data, config and desktop folders, and makes folders that are closed to other
 * users. The overloads without explicit values read the environment and pass it to those that take
 * them, so the path rules themselves depend on their arguments alone. The lookups make nothing on
 * disk; make_private_folder does that as a separate step.
 */
#include "platform/user_dirs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::platform {
namespace {

// The view points into the environment itself, so it holds only until that variable is changed. An
// unset variable gives nullopt, an empty one an empty view; absolute() turns down both.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool absolute(std::optional<std::string_view> value) {
  return value && !value->empty() && value->front() == '/';
}

// The XDG base directory rules ignore a relative XDG variable.
Result<std::filesystem::path> xdg_base(std::optional<std::string_view> xdg,
                                       std::optional<std::string_view> home, std::string_view below_home) {
  // With XDG_DATA_HOME as "data" and HOME as "/home/u", the first test fails and the result is
  // /home/u/.local/share.
  if (absolute(xdg)) return std::filesystem::path(*xdg);
  if (absolute(home)) return std::filesystem::path(*home) / below_home;
  return std::unexpected(std::string("unknown path"));
}

}  // namespace

Result<std::filesystem::path> per_user_data_dir(std::string_view identifier) {
  return per_user_data_dir(identifier, env("XDG_DATA_HOME"), env("HOME"));
}

Result<std::filesystem::path> per_user_data_dir(std::string_view identifier,
                                                std::optional<std::string_view> xdg_data_home,
                                                std::optional<std::string_view> home) {
  auto base = xdg_base(xdg_data_home, home, ".local/share");
  if (!base) return base;
  // An identifier that starts with a slash would replace the base here, as path joining does.
  return *base / identifier;
}

Result<std::filesystem::path> user_config_dir() {
  return user_config_dir(env("XDG_CONFIG_HOME"), env("HOME"));
}

Result<std::filesystem::path> user_config_dir(std::optional<std::string_view> xdg_config_home,
                                              std::optional<std::string_view> home) {
  return xdg_base(xdg_config_home, home, ".config");
}

Status make_private_folder(const std::filesystem::path& folder) {
  // The folders that are missing on the way, innermost first; each is made
  // closed to everyone else from the start.
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  // For /a/b/c with only /a there, this collects c, then b. An error other than ENOENT also ends
  // the walk, and the stat after the mkdir loop reports it.
  for (std::filesystem::path at = folder; !at.empty() && ::stat(at.c_str(), &st) != 0 && errno == ENOENT;
       at = at.parent_path()) {
    missing.push_back(at);
    // The root is its own parent, so the walk would never end without this.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may make the folder after the walk saw it
    // missing.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("make {}: {}", folder.string(), last_os_error_text()));
  }
  // Asked afresh, as the walk may have left st filled from a parent.
  if (::stat(folder.c_str(), &st) != 0)
    return std::unexpected(fmt::format("make {}: {}", folder.string(), last_os_error_text()));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("make {}: {}", folder.string(), os_error_text(ENOTDIR)));
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset too. Parents that were
  // already there keep their modes.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("make {} private: {}", folder.string(), last_os_error_text()));
  }
  return {};
}

std::filesystem::path desktop_dir(const std::filesystem::path& home,
                                  const std::filesystem::path& config_home) {
  // user-dirs.dirs is a few lines; a far larger file is not read.
  constexpr std::uint64_t kUserDirsLimit = 1 * kMiB;
  const auto text = read_whole_file(config_home / "user-dirs.dirs", kUserDirsLimit);
  // A file that can't be read counts as empty and leads to the Desktop default.
  std::istringstream in(text ? *text : std::string());
  std::string line;
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
  while (std::getline(in, line)) {
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // "$HOME/Bureau" gives Bureau under home. The first usable line wins; a value in no known form
    // is passed over and the search goes on.
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value == "$HOME") break;  // the home itself: not a folder to search as a desktop
    if (value.starts_with('/')) return value;
  }
  return home / "Desktop";
}

}  // namespace quorlane::platform
