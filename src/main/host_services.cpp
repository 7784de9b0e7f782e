/*
 * Assembles the Linux implementations behind the host's commands into one HostBackends value,
 * which owns them. Some parts are made at once, while the process table, the install diagnostics
 * and the autostart icon are callables that do their work when called.
 */
#include "main/host_services.hpp"

#include <cstdlib>

#include "context/app_context.hpp"
#include "media/screenshots.hpp"
#include "platform/linux/dbus_notifier.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/linux/xcb_global_shortcuts.hpp"
#include "platform/linux/xcb_window_queries.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"

namespace quorlane::main_app {

HostBackends linux_host_backends() {
  namespace lb = platform::linux_backend;
  HostBackends backends;
  backends.shortcuts = std::make_unique<lb::XcbGlobalShortcuts>();
  backends.windows = std::make_unique<lb::XcbWindowQueries>();
  backends.notifier = std::make_unique<lb::DbusNotifier>(std::string(context::kProductName));
  backends.autostart = program_autostart();
  // A factory and not an instance: each call makes a fresh table that the caller owns.
  backends.processes = [] { return std::make_unique<lb::ProcProcessTable>(); };
  // This text is fixed when the backends are built, whereas the gatherer below probes the
  // environment again on every call.
  backends.exe_path_text = desktop::exe_path_text(desktop::install_probe_from_environment());
  backends.install_diagnostics = [] {
    return desktop::gather_install_diagnostics(desktop::install_probe_from_environment());
  };
  backends.media = linux_media_backends();
  return backends;
}

std::unique_ptr<platform::Autostart> program_autostart() {
  namespace lb = platform::linux_backend;
  auto program = lb::current_executable();
  if (!program) platform::log_line("[framework] " + program.error());
  // An unset or empty WINEPREFIX adds no variable to the entry.
  lb::AutostartOptions options;
  // A relative prefix would be read from wherever the session starts
  // programs.
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && *prefix != '\0') {
    std::error_code ec;
    // With the working directory /srv, "pfx" becomes "/srv/pfx". If the path cannot be resolved,
    // `ec` is set instead of an exception thrown and the prefix is kept as given.
    const std::filesystem::path absolute = std::filesystem::absolute(prefix, ec);
    options.env.emplace_back("WINEPREFIX", ec ? std::string(prefix) : absolute.string());
  }
  // Captures nothing, so it can safely outlive this function inside the options.
  options.icon_png = []() -> Result<std::string> {
    const context::WindowIcon icon = context::default_window_icon();
    const platform::RgbaImage image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
    QUORLANE_TRY(png, media::encode_png(image));
    return std::string(png->begin(), png->end());
  };
  return std::make_unique<lb::XdgAutostart>(
      std::string(context::kApplicationIdentifier), std::string(context::kProductName),
      program ? *program : std::filesystem::path("/proc/self/exe"), std::nullopt, std::move(options));
}

}  // namespace quorlane::main_app
