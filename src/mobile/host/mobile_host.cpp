/*
 * Assembles the host object that the other mobile functions work on, and decides which QEMU, adb
 * and system image are in use. Each lookup asks the asset manager first and falls back to the
 * default path settled at build time. The build therefore needs the layout, the defaults and the
 * manager in place before it can list what is missing and choose the first state.
 */
#include "mobile/host/mobile_host.hpp"

#include <system_error>

#include "platform/time.hpp"
#include "platform/user_dirs.hpp"

namespace quorlane::mobile {

namespace fs = std::filesystem;

std::int64_t MobileHost::now_ms() const { return platform::millis_since_epoch(services.clock->wall_now()); }

namespace {

// Without a manager the paths are all empty, so the resolvers fall through to their defaults.
assets::InstalledComponentPaths installed(const MobileHost& host) {
  if (!host.asset_manager) return {};
  return assets::installed_component_paths(*host.asset_manager);
}

}  // namespace

std::unique_ptr<MobileHost> build_mobile_host(const fs::path& base, MobileServices services, AssetSide assets,
                                              assets::MobileAssetSettings settings) {
  fs::path root = base;
  if (root.empty()) {
    std::error_code error;
    root = fs::temp_directory_path(error);
    if (error) root = "/tmp";
  }
  auto host = std::make_unique<MobileHost>();
  host->paths = runtime_layout(root, services.env);
  for (const fs::path& folder : {host->paths.runtime_dir, host->paths.instance_dir, host->paths.snapshots_dir,
                                 host->paths.log_file.parent_path()}) {
    (void)platform::make_private_folder(folder);
  }
  // Has to run before the services are moved into the host below, as it still reads their env.
  settle_component_defaults(host->paths, services.env);
  host->asset_manager = assets::mobile_asset_manager_new(host->paths.runtime_dir, std::move(settings));
  host->services = std::move(services);
  host->assets = std::move(assets);

  // Resolved before the state lock is taken, so the lock is not held during the lookups.
  const auto missing = missing_runtime_components(*host);
  auto state = host->state.lock();
  // The clock is reached through the host's services, so they must have been moved in by now.
  state->state_changed_at = host->clock().monotonic_now();
  if (missing.empty()) {
    state->runtime_state = RuntimeState::installed;
  } else {
    state->runtime_state = RuntimeState::uninstalled;
    state->detail = missing_detail(missing);
  }
  return host;
}

std::optional<fs::path> resolve_qemu_path(const MobileHost& host) {
  // Asked on every call, so a component installed while the program runs is used without
  // rebuilding the host.
  if (auto path = installed(host).qemu_path) return path;
  return host.paths.qemu_path;
}

std::optional<fs::path> resolve_adb_path(const MobileHost& host) {
  if (auto path = installed(host).adb_path) return path;
  return host.paths.adb_path;
}

std::optional<fs::path> resolve_system_image_path(const MobileHost& host) {
  if (auto path = installed(host).system_image_path) return path;
  return host.paths.system_image_path;
}

std::vector<std::string> missing_runtime_components(const MobileHost& host) {
  std::vector<std::string> names;
  if (!resolve_qemu_path(host)) names.emplace_back("virtualization-engine");
  if (!resolve_adb_path(host)) names.emplace_back("device-bridge");
  if (!resolve_system_image_path(host)) names.emplace_back("system-image");
  return names;
}

// For "device-bridge" and "system-image" the text is "missing:device-bridge,system-image"; an
// empty list would give just "missing:".
std::string missing_detail(const std::vector<std::string>& names) {
  std::string text = "missing:";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ',';
    text += names[i];
  }
  return text;
}

std::uint16_t mobile_adb_port(const MobileHost& host) { return mobile_adb_port(host.services.env); }

}  // namespace quorlane::mobile
