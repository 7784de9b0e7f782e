#pragma once
// The framework's core command groups that need no window: app (the
// program's identity), path (the standard folders and pure path
// functions), and the refusals of the groups this platform does not open
// to pages (menu, tray).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins/reply.hpp"
#include "platform/result.hpp"

namespace quorlane::framework::plugins {

// The version of this web-view framework (`plugin:app|quorlane_version`).
inline constexpr std::string_view kFrameworkVersion = "1.0.0";

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

[[nodiscard]] Reply handle_app_command(const AppInfo& info, std::string_view command,
                                       const wire::CommandArgs& args);

// Environment variables, as the process sees them (tests give their own).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] EnvLookup process_environment();

struct PathContext {
  std::string identifier;              // joined to the app folders
  std::filesystem::path resource_dir;  // the program's own folder
  std::filesystem::path working_dir;   // what `resolve` starts from
  EnvLookup env = process_environment();
};

// A standard folder by its name ("appData", "download", ...), or why there
// is none ("unknown path", or "unknown directory `x`").
[[nodiscard]] Result<std::filesystem::path> standard_directory(const PathContext& context,
                                                               std::string_view name);

// The pure path functions, on '/'-separated text, without touching the disk.
[[nodiscard]] std::string normalize_path(std::string_view path);
[[nodiscard]] std::string dirname_of(std::string_view path);
[[nodiscard]] std::string basename_of(std::string_view path, std::string_view strip_ext = {});
[[nodiscard]] std::string extension_of(std::string_view path);  // without the dot; "" for none

[[nodiscard]] Reply handle_path_command(const PathContext& context, std::string_view command,
                                        const wire::CommandArgs& args);

// Why the menu and tray groups answer nothing on this platform.
[[nodiscard]] Reply refuse_menu_command(std::string_view command);
[[nodiscard]] Reply refuse_tray_command(std::string_view command);

}  // namespace quorlane::framework::plugins
