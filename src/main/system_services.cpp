/*
 * Builds the process-wide services as function-local statics on first use and hands out references
 * to them. The child runner and the opener live in one object, so asking for either makes both;
 * the Windows side is separate, and its first request also writes the prefix's log lines.
 */
#include "main/system_services.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace quorlane::main_app {

namespace {

// The member order matters: runner is initialised first because opener's initialiser takes it.
struct SystemOpener {
  platform::linux_backend::PosixChildRunner runner;
  platform::linux_backend::XdgOpener opener{runner};
};

SystemOpener& system() {
  static SystemOpener services;
  return services;
}

}  // namespace

std::vector<std::string> prefix_log_lines() {
  using platform::winside::WindowsSide;
  const auto named = WindowsSide::prefix_named_by_environment();
  if (!named)
    return {"[winside] no Wine prefix: neither WINEPREFIX nor HOME is set; the Windows side is empty"};
  const char* variable = std::getenv("WINEPREFIX");
  // An empty WINEPREFIX counts as unset, so the line then says the default is used.
  const bool from_variable = variable != nullptr && *variable != '\0';
  std::vector<std::string> lines{
      fmt::format("[winside] Wine prefix: {} ({})", platform::utf8_lossy(named->string()),
                  from_variable ? "WINEPREFIX" : "the default, WINEPREFIX is not set")};
  // With an error code the checks below do not throw: a path that cannot be examined is reported
  // like a missing one.
  std::error_code error;
  if (!std::filesystem::is_directory(*named, error)) {
    lines.push_back(
        fmt::format("[winside] the Wine prefix {} does not exist: no launcher, registry or game of "
                    "Windows is read",
                    platform::utf8_lossy(named->string())));
  } else if (!std::filesystem::is_regular_file(*named / "system.reg", error)) {
    lines.push_back(
        fmt::format("[winside] the Wine prefix {} has no system.reg: its machine registry reads as empty",
                    platform::utf8_lossy(named->string())));
  }
  return lines;
}

const platform::winside::WindowsSide& windows_side() {
  // Concurrent first callers wait here. prefix_log_lines must not call windows_side, which would
  // re-enter this initialisation.
  static const platform::winside::WindowsSide side = [] {
    for (const std::string& line : prefix_log_lines()) platform::log_line(line);
    return platform::winside::WindowsSide::from_environment();
  }();
  return side;
}

platform::Opener& system_opener() { return system().opener; }

platform::ChildRunner& system_children() { return system().runner; }

}  // namespace quorlane::main_app
