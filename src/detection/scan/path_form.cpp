#include "detection/scan/path_form.hpp"

#include <filesystem>

#include "platform/winside/unicode.hpp"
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
  if (path) *path = side_stored_path(side, *path);
}

// A command that starts with a quoted path, that path spelled as stored.
void set_command_form(const winside::WindowsSide& side, std::optional<std::string>& command) {
  if (!command) return;
  *command = command_path_form(side, *command);
  if (!command->starts_with('"')) return;
  const std::size_t close = command->find('"', 1);
  if (close == std::string::npos || close == 1) return;
  const std::string spelled = stored_spelling(side.files(), std::string_view(*command).substr(1, close - 1));
  command->replace(1, close - 1, spelled);
}

// The name a folder's listing stores for `name`: the name itself when the
// folder holds it, else the first (in byte order) that matches it without
// regard to case, as the file system looks names up; none when the folder
// holds neither or cannot be listed.
std::optional<std::string> stored_name(const winside::FileSystem& files, const std::string& folder,
                                       std::string_view name) {
  const auto listing = files.list_names(folder);
  if (!listing) return std::nullopt;
  const std::string key = winside::name_key(name);
  const std::string* best = nullptr;
  for (const winside::NamedLink& entry : *listing) {
    if (entry.name == name) return entry.name;
    if ((best == nullptr || entry.name < *best) && winside::name_key(entry.name) == key) best = &entry.name;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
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

std::string stored_spelling(const winside::FileSystem& files, std::string_view path) {
  std::string form = windows_path_form(path);
  const winside::PathParts parts = winside::split_path(form);
  if (parts.prefix.kind != winside::PathPrefixKind::drive || !parts.has_root || parts.components.empty())
    return form;
  // The final path answers in one call when no link lies on the way: it
  // then differs from the path in letter case alone.
  const auto final_path = files.final_path(form);
  if (final_path) {
    std::string_view text = *final_path;
    if (text.starts_with(R"(\\?\)")) text.remove_prefix(4);
    std::string stored = windows_path_form(text);
    if (stored.size() == form.size() && winside::name_key(stored) == winside::name_key(form)) return stored;
  } else {
    // A path the file system does not hold whole (an install on a drive
    // that is gone): the part it holds is found from the end, one lookup a
    // name, and spelled as stored; the names from the first one it does not
    // hold stay as written. No folder on the way is listed, however many
    // entries it has and however many records lie below it.
    std::size_t held = parts.components.size() - 1;
    while (held > 0 && !files.final_path(std::string_view(form).substr(0, parts.components[held - 1].end)))
      --held;
    std::string out =
        held == 0 ? std::string(std::string_view(form).substr(0, parts.root_end))
                  : stored_spelling(files, std::string_view(form).substr(0, parts.components[held - 1].end));
    if (!out.ends_with('\\')) out.push_back('\\');
    out.append(
        std::string_view(form).substr(parts.components[held].end - parts.components[held].text.size()));
    return out;
  }
  // Else name by name, as far as the file system holds them.
  std::string out(std::string_view(form).substr(0, parts.root_end));
  for (std::size_t i = 0; i < parts.components.size(); ++i) {
    const winside::PathComponent& part = parts.components[i];
    std::optional<std::string> name;
    if (part.text != "." && part.text != "..") name = stored_name(files, out, part.text);
    if (!out.ends_with('\\')) out.push_back('\\');
    if (!name) {
      out.append(std::string_view(form).substr(part.end - part.text.size()));
      return out;
    }
    out += *name;
  }
  return out;
}

std::string side_stored_path(const winside::WindowsSide& side, std::string_view path) {
  return stored_spelling(side.files(), side_path_form(side, path));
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
