#include "main/host_services.hpp"

#include "context/app_context.hpp"
#include "platform/linux/dbus_notifier.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/linux/xcb_global_shortcuts.hpp"
#include "platform/linux/xcb_window_queries.hpp"
#include "platform/linux/xdg_autostart.hpp"

namespace quorlane::main_app {

HostBackends linux_host_backends() {
  namespace lb = platform::linux_backend;
  HostBackends backends;
  backends.shortcuts = std::make_unique<lb::XcbGlobalShortcuts>();
  backends.windows = std::make_unique<lb::XcbWindowQueries>();
  backends.notifier = std::make_unique<lb::DbusNotifier>(std::string(context::kProductName));
  const auto program = lb::current_executable();
  backends.autostart = std::make_unique<lb::XdgAutostart>(
      std::string(context::kApplicationIdentifier), std::string(context::kProductName),
      program ? *program : std::filesystem::path("/proc/self/exe"));
  backends.processes = [] { return std::make_unique<lb::ProcProcessTable>(); };
  backends.exe_path_text = commands::exe_path_text(commands::install_probe_from_environment());
  backends.install_diagnostics = [] {
    return commands::gather_install_diagnostics(commands::install_probe_from_environment());
  };
  backends.media = linux_media_backends();
  return backends;
}

}  // namespace quorlane::main_app
