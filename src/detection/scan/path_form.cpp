#include "detection/scan/path_form.hpp"

#include <filesystem>

#include "platform/winside/win_path.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The host path with both separators read as '/', runs of them as one.
std::string host_path_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const bool separator = winside::is_path_separator(c);
    if (separator && !out.empty() && out.back() == '/') continue;
    out.push_back(separator ? '/' : c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void set_form(const winside::WindowsSide& side, std::optional<std::string>& path) {
  if (path) *path = side_path_form(side, *path);
}

void set_command_form(const winside::WindowsSide& side, std::optional<std::string>& command) {
  if (command) *command = command_path_form(side, *command);
}

}  // namespace

std::string windows_path_form(std::string_view path) {
  if (winside::is_verbatim_path(path)) return std::string(winside::trim_trailing_backslashes(path));
  std::string out;
  out.reserve(path.size());
  std::size_t at = 0;
  // The two separators that open a UNC path ("\\server\share").
  if (path.size() >= 2 && winside::is_path_separator(path[0]) && winside::is_path_separator(path[1])) {
    out = "\\\\";
    at = 2;
    while (at < path.size() && winside::is_path_separator(path[at])) ++at;
  }
  const std::size_t kept = out.size();
  for (; at < path.size(); ++at) {
    const char c = path[at];
    if (!winside::is_path_separator(c)) {
      out.push_back(c);
      continue;
    }
    if (out.size() > kept && out.back() == '\\') continue;
    out.push_back('\\');
  }
  if (out.size() >= 2 && out[1] == ':' && is_ascii_letter(out[0]) && kept == 0) {
    out[0] = static_cast<char>(out[0] & ~0x20);
  }
  // No separator at the end, but a drive root's and a lone root's.
  const bool drive_root = out.size() == 3 && out[1] == ':' && out[2] == '\\';
  while (out.size() > std::max<std::size_t>(kept, 1) && out.back() == '\\' && !drive_root) out.pop_back();
  return out;
}

bool is_host_path(std::string_view path) {
  return path.size() >= 2 && path[0] == '/' && !winside::is_path_separator(path[1]);
}

std::string side_path_form(const winside::WindowsSide& side, std::string_view path) {
  if (!is_host_path(path)) return windows_path_form(path);
  const std::string host = host_path_text(path);
  if (auto named = side.windows_path_of(std::filesystem::path(host))) return windows_path_form(*named);
  return windows_path_form("Z:" + host);
}

std::string command_path_form(const winside::WindowsSide& side, std::string_view command) {
  if (!command.starts_with('"')) return std::string(command);
  const std::size_t close = command.find('"', 1);
  if (close == std::string_view::npos || close == 1) return std::string(command);
  std::string out = "\"";
  out += side_path_form(side, command.substr(1, close - 1));
  out.append(command.substr(close));
  return out;
}

void put_paths_in_form(const winside::WindowsSide& side, std::vector<KnownGame>& games) {
  for (KnownGame& game : games) {
    set_form(side, game.install_dir);
    set_form(side, game.executable_path);
    set_command_form(side, game.launch_command);
    set_command_form(side, game.uninstall_command);
    set_command_form(side, game.repair_command);
  }
}

std::vector<KnownGame> with_paths_in_form(const winside::WindowsSide& side, std::vector<KnownGame> games) {
  put_paths_in_form(side, games);
  return games;
}

}  // namespace quorlane::detection::providers
