#pragma once
// The system services behind the host's own commands, held as one managed
// state so that tests can put fakes in their place.

#include <memory>
#include <string>

#include "desktop/install_diagnostics.hpp"
#include "desktop/overlay.hpp"
#include "main/media_services.hpp"
#include "platform/autostart.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/notifications.hpp"
#include "platform/processes.hpp"
#include "platform/window_queries.hpp"

namespace quorlane::main_app {

struct HostBackends {
  std::unique_ptr<platform::GlobalShortcuts> shortcuts;
  std::unique_ptr<platform::WindowQueries> windows;  // foreground window, attention (flashing)
  std::unique_ptr<platform::Notifier> notifier;
  std::unique_ptr<platform::Autostart> autostart;
  platform::ProcessTableFactory processes;
  desktop::InstallGatherer install_diagnostics;
  std::string exe_path_text;  // for the fallback of the install diagnostics
  MediaBackends media;        // registered as MediaServices
};

struct HostServices : HostBackends {
  explicit HostServices(HostBackends backends) : HostBackends(std::move(backends)) {}
  desktop::OverlaySettingsStore overlay;  // the process-wide overlay settings
};

// The Linux backends: XCB key grabs and window queries on $DISPLAY, the
// session bus's notification server, the XDG autostart entry, /proc.
[[nodiscard]] HostBackends linux_host_backends();

// The program's XDG autostart entry: the program's own file, started with
// the WINEPREFIX it runs with (when that is set) and naming the program's
// icon (the built-in window icon, installed in the user's icon folder the
// first time an entry is written).
[[nodiscard]] std::unique_ptr<platform::Autostart> program_autostart();

}  // namespace quorlane::main_app
