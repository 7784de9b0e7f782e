/*
 * Answers the app and path command groups and words the refusals for menu and tray. Path commands
 * decode their arguments, then go either to standard_directory, which works from the environment
 * lookup in PathContext and the user-dirs.dirs file, or to the text functions, which share
 * normalize_path and the slash helpers. Folder lookups return a Result, so a missing HOME travels
 * up as "unknown path" unless a variable or a fallback gives the folder. The code keeps no state
 * between calls.
 */
#include "framework/plugins/core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/result.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::framework::plugins {
namespace {

using wire::Json;
namespace fs = std::filesystem;

// Unset, empty and relative values are rejected alike, so callers treat them all as if the
// variable were missing.
bool absolute_text(const std::optional<std::string>& value) {
  return value && !value->empty() && value->front() == '/';
}

Result<fs::path> unknown() { return std::unexpected(std::string("unknown path")); }

Result<fs::path> home_of(const PathContext& c) {
  auto home = c.env("HOME");
  if (!absolute_text(home)) return unknown();
  return fs::path(*home);
}

// An XDG base folder: the variable when it is absolute, else below HOME.
Result<fs::path> xdg(const PathContext& c, std::string_view variable, std::string_view below_home) {
  // HOME is consulted only when the variable is unusable, so an absolute XDG value works without
  // HOME. With XDG_CACHE_HOME=cache and HOME=/home/u, the relative value is passed over and the
  // result is /home/u/.cache.
  if (auto value = c.env(variable); absolute_text(value)) return fs::path(*value);
  auto home = home_of(c);
  if (!home) return home;
  return *home / below_home;
}

// A folder of user-dirs.dirs (XDG_MUSIC_DIR="$HOME/Music"); the desktop
// falls back to ~/Desktop, the others are unknown without an entry.
Result<fs::path> user_dir(const PathContext& c, std::string_view key) {
  // A missing HOME is not returned at once: an absolute entry in the file can still answer without
  // it.
  auto home = home_of(c);
  auto config = xdg(c, "XDG_CONFIG_HOME", ".config");
  if (config) {
    // user-dirs.dirs is a few lines; a far larger file is not read.
    constexpr std::uint64_t kUserDirsLimit = 1 * platform::kMiB;
    // A file that cannot be read is no error; control drops to the fallback at the end.
    if (auto text = platform::read_whole_file(*config / "user-dirs.dirs", kUserDirsLimit)) {
      const std::string prefix = fmt::format("XDG_{}_DIR=\"", key);
      std::size_t at = 0;
      std::optional<std::string> found;
      while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        // The last line may lack a newline; it then ends with the text, and the step to end + 1
        // stops the loop.
        if (end == std::string::npos) end = text->size();
        const std::string_view line = std::string_view(*text).substr(at, end - at);
        if (line.starts_with(prefix) && line.ends_with('"') && line.size() > prefix.size()) {
          // The loop goes on after a match, so the last matching entry wins.
          found = std::string(line.substr(prefix.size(), line.size() - prefix.size() - 1));
        }
        at = end + 1;
      }
      if (found) {
        // Cuts the five characters of $HOME and puts the real folder before the rest: $HOME/Music
        // with HOME=/home/u becomes /home/u/Music.
        if (found->starts_with("$HOME")) {
          if (!home) return home;
          return fs::path(home->string() + found->substr(5));
        }
        // A value that starts with neither $HOME nor a slash counts as no entry and falls through.
        if (found->starts_with('/')) return fs::path(*found);
      }
    }
  }
  if (key == "DESKTOP" && home) return *home / "Desktop";
  return unknown();
}

// The parts are views into the given text, which must outlive them. Doubled slashes give empty
// parts ("a//b" gives "a", "", "b"), but a trailing slash adds none, and callers must skip the
// empty ones.
std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Stops at one character, so "/" and "//" both end as "/" and the root is not lost.
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Skips empty pieces, so a leading "" cannot turn a relative result into an absolute one. A later
// piece with a leading slash does not restart the path: "a", "/b" becomes "a//b" and then "a/b".
// Without any text the result is ".".
std::string joined(const std::vector<std::string>& paths) {
  std::string all;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (!all.empty()) all += '/';
    all += p;
  }
  return normalize_path(all);
}

}  // namespace

// ---------------------------------------------------------------- app

Reply handle_app_command(const AppInfo& info, std::string_view command, const wire::CommandArgs&) {
  if (command == "name") return json_reply(info.name);
  if (command == "version") return json_reply(info.version);
  if (command == "identifier") return json_reply(info.identifier);
  if (command == "quorlane_version") return json_reply(kFrameworkVersion);
  // Built and run from its own folder, not installed from a package.
  if (command == "bundle_type") return null_reply();
  if (command == "supports_multiple_windows") return json_reply(true);
  if (command == "register_listener" || command == "remove_listener") {
    return std::unexpected(fmt::format(
        "plugin:app|{}: app events are not supported on this platform: desktop systems send none", command));
  }
  return std::unexpected(unknown_command_text("app", command));
}

// ---------------------------------------------------------------- path

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a view does not promise, hence the temporary copy of
    // the name. The value is copied too, since a later change to the environment may invalidate
    // the pointer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Works out where a folder should be without checking that it exists or creating it.
Result<fs::path> standard_directory(const PathContext& c, std::string_view name) {
  // Puts the identifier, and an optional subfolder, below a base folder and passes a failed base
  // through unchanged. With the base /home/u/.local/share and the identifier org.demo, appLog
  // becomes /home/u/.local/share/org.demo/logs.
  const auto app = [&](Result<fs::path> base, std::string_view below = {}) {
    if (!base) return base;
    fs::path out = *base / c.identifier;
    if (!below.empty()) out /= below;
    return Result<fs::path>(out);
  };
  if (name == "home") return home_of(c);
  if (name == "cache") return xdg(c, "XDG_CACHE_HOME", ".cache");
  if (name == "config") return xdg(c, "XDG_CONFIG_HOME", ".config");
  if (name == "data" || name == "localData") return xdg(c, "XDG_DATA_HOME", ".local/share");
  if (name == "appData" || name == "appLocalData") return app(xdg(c, "XDG_DATA_HOME", ".local/share"));
  if (name == "appConfig") return app(xdg(c, "XDG_CONFIG_HOME", ".config"));
  if (name == "appCache") return app(xdg(c, "XDG_CACHE_HOME", ".cache"));
  if (name == "appLog") return app(xdg(c, "XDG_DATA_HOME", ".local/share"), "logs");
  if (name == "font") {
    auto data = xdg(c, "XDG_DATA_HOME", ".local/share");
    if (!data) return data;
    return *data / "fonts";
  }
  if (name == "executable") {
    auto home = home_of(c);
    if (!home) return home;
    return *home / ".local" / "bin";
  }
  if (name == "runtime") {
    // Unlike the other XDG folders this one has no default below HOME, so an unusable variable
    // means unknown.
    auto value = c.env("XDG_RUNTIME_DIR");
    if (!absolute_text(value)) return unknown();
    return fs::path(*value);
  }
  if (name == "temp") {
    auto value = c.env("TMPDIR");
    // An unusable TMPDIR falls back to /tmp, so this name does not fail.
    return absolute_text(value) ? fs::path(*value) : fs::path("/tmp");
  }
  if (name == "resource") {
    if (c.resource_dir.empty()) return unknown();
    return c.resource_dir;
  }
  // Pairs the page's name for a folder with the middle part of its user-dirs.dirs entry: "audio"
  // looks for XDG_MUSIC_DIR.
  static constexpr std::pair<std::string_view, std::string_view> kUserDirs[] = {
      {"audio", "MUSIC"},      {"desktop", "DESKTOP"},    {"document", "DOCUMENTS"}, {"download", "DOWNLOAD"},
      {"picture", "PICTURES"}, {"public", "PUBLICSHARE"}, {"template", "TEMPLATES"}, {"video", "VIDEOS"}};
  for (const auto& [dir, key] : kUserDirs) {
    if (name == dir) return user_dir(c, key);
  }
  return std::unexpected(fmt::format("unknown directory `{}`", platform::echo_text(name)));
}

// Works on the text alone, so ".." removes the part before it even where that part is a symbolic
// link on disk. "/a/./b/../c" becomes "/a/c".
std::string normalize_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (const auto part : parts_of(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the last real part. With nothing to cancel, an absolute path drops it, as
      // "/../a" is "/a", while a relative one keeps it: "../x/.." becomes "..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A relative path whose parts all cancel, such as "a/..", is the current folder.
  return out.empty() ? std::string(".") : out;
}

std::string dirname_of(std::string_view path) {
  if (path.empty()) return ".";
  path = trim_trailing_slashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // Trims again for doubled slashes inside the path: "a//b" is cut to "a/" and then to "a".
  return std::string(trim_trailing_slashes(path.substr(0, slash)));
}

std::string basename_of(std::string_view path, std::string_view strip_ext) {
  path = trim_trailing_slashes(path);
  if (path == "/") return "";
  const auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The name must be longer than the suffix, so stripping cannot leave it empty: ".txt" without
  // ".txt" stays ".txt", while "b.txt" becomes "b".
  if (!strip_ext.empty() && base.size() > strip_ext.size() && base.ends_with(strip_ext)) {
    base.remove_suffix(strip_ext.size());
  }
  return std::string(base);
}

std::string extension_of(std::string_view path) {
  const std::string base = basename_of(path);
  const auto dot = base.rfind('.');
  // A dot at the start marks a hidden file, not an extension: ".profile" has none, while
  // "a.tar.gz" has "gz".
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot + 1);
}

Reply handle_path_command(const PathContext& c, std::string_view command, const wire::CommandArgs& args) {
  const std::string key = fmt::format("plugin:path|{}", command);
  if (command == "resolve_directory") {
    QUORLANE_TRY(name, wire::decode_text_arg(key, "directory", args));
    QUORLANE_TRY(below, wire::decode_optional_text_arg(key, "path", args));
    QUORLANE_TRY(dir, standard_directory(c, *name));
    // A missing or empty path asks for the folder itself, which is returned without being
    // normalized.
    if (!*below || (*below)->empty()) return json_reply(dir->string());
    if ((*below)->starts_with('/')) {
      return std::unexpected(
          wire::invalid_args_text("path", key, "an absolute path cannot lie below a folder"));
    }
    return json_reply(normalize_path(dir->string() + "/" + **below));
  }
  if (command == "join" || command == "resolve") {
    QUORLANE_TRY(paths, wire::decode_arg<std::vector<std::string>>(key, "paths", args));
    if (command == "join") return json_reply(joined(*paths));
    // Here, unlike in join, an absolute piece starts over: "a", "/b", "c" gives "/b/c" for resolve
    // and "a/b/c" for join. An empty list gives the working folder.
    std::string at = c.working_dir.string();
    for (const auto& p : *paths) {
      if (p.starts_with('/')) {
        at = p;
      } else if (!p.empty()) {
        at += "/" + p;
      }
    }
    return json_reply(normalize_path(at));
  }
  static constexpr std::string_view kOnePath[] = {"normalize", "dirname", "extname", "is_absolute",
                                                  "basename"};
  // Checked before the argument is decoded, so an unknown command is reported as not found rather
  // than as a call without a path.
  if (std::find(std::begin(kOnePath), std::end(kOnePath), command) == std::end(kOnePath)) {
    return std::unexpected(unknown_command_text("path", command));
  }
  QUORLANE_TRY(path, wire::decode_text_arg(key, "path", args));
  if (command == "normalize") return json_reply(normalize_path(*path));
  if (command == "dirname") return json_reply(dirname_of(*path));
  if (command == "extname") return json_reply(extension_of(*path));
  if (command == "is_absolute") return json_reply(path->starts_with('/'));
  // The other names in kOnePath have returned by now, so this is basename, whose suffix is
  // optional.
  QUORLANE_TRY(ext, wire::decode_optional_text_arg(key, "ext", args));
  return json_reply(basename_of(*path, ext->value_or("")));
}

// ---------------------------------------------------------------- menu, tray

Reply refuse_menu_command(std::string_view command) {
  return std::unexpected(
      fmt::format("plugin:menu|{}: menus are not supported on this platform: the program's windows carry no "
                  "menu bar and its "
                  "one tray menu belongs to the host",
                  command));
}

Reply refuse_tray_command(std::string_view command) {
  return std::unexpected(
      fmt::format("plugin:tray|{}: tray icons are not open to pages on this platform: the program's one tray "
                  "icon belongs to "
                  "the host",
                  command));
}

}  // namespace quorlane::framework::plugins
