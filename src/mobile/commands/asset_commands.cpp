/*
 * Forwards each asset command to the asset flows and hands back their result unchanged. Status and
 * the held manifest are read from the asset manager alone; the flows take the whole host because
 * they also move its runtime state and emit events.
 */
#include "mobile/commands/asset_commands.hpp"

#include "mobile/assets/manifest_fetch.hpp"
#include "mobile/host/asset_flows.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile {

assets::AssetInstallProgress mobile_assets_status(MobileHost& host) {
  return assets::read_asset_progress(*host.asset_manager);
}

std::optional<assets::InstalledManifest> mobile_assets_installed(MobileHost& host) {
  return assets::read_installed_manifest(*host.asset_manager);
}

AssetDone mobile_assets_install(MobileHost& host) { return assets::install_runtime(host); }

AssetDone mobile_assets_repair(MobileHost& host) { return assets::recover_runtime(host); }

// A raw asset whose digest no longer matches is listed as well. When nothing fails, the pass
// stamps last_verified_at in the record, so this call can write.
Result<std::vector<std::string>> mobile_assets_verify(MobileHost& host) {
  return assets::verify_runtime_assets(host);
}

Result<std::optional<std::string>> mobile_assets_check_update(MobileHost& host) {
  return assets::check_runtime_update(assets::host_asset_services(host), *host.asset_manager);
}

// The same flow as mobile_assets_install, under the same busy flag: while one runs, the other is
// refused.
AssetDone mobile_runtime_install(MobileHost& host) { return assets::install_runtime(host); }

AssetDone mobile_runtime_update(MobileHost& host) { return assets::update_runtime(host); }

}  // namespace quorlane::mobile
