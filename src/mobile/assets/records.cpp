/*
 * Turns the asset records into JSON text and back through their wire declarations, which alone
 * decide the fields, and picks the manifest entries meant for this platform.
 */
#include "mobile/assets/records.hpp"
#include "platform/result.hpp"

#include <algorithm>

namespace quorlane::mobile::assets {

Result<RuntimeManifest> deserialize_runtime_manifest(std::string_view body) {
  return wire::read_text<RuntimeManifest>(body);
}

bool applies_to_this_platform(const AssetSpec& asset) {
  // The empty list needs its own test: any_of over no keys is false and would drop entries meant
  // for every platform.
  return asset.platforms.empty() ||
         std::ranges::any_of(asset.platforms, [](const std::string& key) { return key == kPlatformKey; });
}

Result<InstalledManifest> deserialize_installed_manifest(std::string_view bytes) {
  return wire::read_text<InstalledManifest>(bytes);
}

std::string serialize_installed_manifest(const InstalledManifest& manifest, wire::Layout layout) {
  return wire::to_json(manifest, layout);
}

std::string serialize_install_progress(const AssetInstallProgress& progress) {
  return wire::to_json(progress);
}

}  // namespace quorlane::mobile::assets
