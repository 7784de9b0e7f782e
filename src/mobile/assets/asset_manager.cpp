/*
 * Sets up the shared state of the runtime's assets and answers questions about what is installed.
 * Settings start from the build's values, may be replaced from the environment, and end as
 * constants of the manager. Creation makes the folders before it loads installed.json into the
 * locked record. Readers copy that record out under its lock and then turn its entries into paths,
 * asking the disk with the lock released.
 */
#include "mobile/assets/asset_manager.hpp"

#include <cstdlib>
#include <system_error>

#include "mobile/assets/path_rules.hpp"
#include "platform/result.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

// Set by src/mobile/CMakeLists.txt from the cache variables.
#ifndef QUORLANE_MOBILE_CONTENT_HOST
#error "QUORLANE_MOBILE_CONTENT_HOST must be defined by the build"
#endif
#ifndef QUORLANE_MOBILE_MANIFEST_PUBKEY
#error "QUORLANE_MOBILE_MANIFEST_PUBKEY must be defined by the build"
#endif

namespace quorlane::mobile::assets {

namespace fs = std::filesystem;

MobileAssetSettings built_in_asset_settings() {
  return {"https://" QUORLANE_MOBILE_CONTENT_HOST + std::string(kManifestPath),
          QUORLANE_MOBILE_MANIFEST_PUBKEY};
}

MobileAssetSettings asset_settings_from_environment() {
  MobileAssetSettings settings = built_in_asset_settings();
  // Each variable is judged on its own: with just the URL set, the built-in key still applies. The
  // name is copied because getenv needs a terminating null, which a string_view does not promise.
  const auto take = [](std::string_view name, std::string& into) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && platform::is_valid_utf8(value)) into = value;
  };
  take(kManifestUrlVariable, settings.manifest_url);
  take(kManifestKeyVariable, settings.manifest_public_key);
  return settings;
}

// Members are initialised in the order of their declaration, root first; the two derived paths use
// root because root_dir has already been moved from.
MobileAssetManager::MobileAssetManager(fs::path root_dir, MobileAssetSettings settings)
    : root(std::move(root_dir)),
      downloads_dir(root / "downloads"),
      manifest_url(std::move(settings.manifest_url)),
      installed_path(root / "installed.json"),
      manifest_public_key(std::move(settings.manifest_public_key)) {}

std::shared_ptr<MobileAssetManager> mobile_asset_manager_new(fs::path runtime_dir) {
  return mobile_asset_manager_new(std::move(runtime_dir), asset_settings_from_environment());
}

std::shared_ptr<MobileAssetManager> mobile_asset_manager_new(fs::path runtime_dir,
                                                             MobileAssetSettings settings) {
  auto manager = std::make_shared<MobileAssetManager>(std::move(runtime_dir), std::move(settings));
  (void)platform::make_private_folder(manager->root);
  (void)platform::make_private_folder(manager->downloads_dir);
  platform::remove_stale_temporaries(manager->installed_path);
  // installed.json lists a few assets; a far larger file is not read.
  constexpr std::uint64_t kInstalledFileLimit = 16 * platform::kMiB;
  if (auto bytes = platform::read_whole_file(manager->installed_path, kInstalledFileLimit)) {
    if (auto record = deserialize_installed_manifest(*bytes)) {
      *manager->installed_manifest.lock() = std::move(*record);
    }
  }
  return manager;
}

AssetInstallProgress read_asset_progress(MobileAssetManager& manager) {
  auto progress = manager.progress.lock();
  if (progress.poisoned()) return AssetInstallProgress{};
  return *progress;
}

std::optional<InstalledManifest> read_installed_manifest(MobileAssetManager& manager) {
  auto held = manager.installed_manifest.lock();
  if (held.poisoned()) return std::nullopt;
  return *held;
}

Status save_installed_manifest(const fs::path& path, const InstalledManifest& manifest) {
  // Takes no lock itself: the caller has to keep writers of installed.json apart.
  return platform::write_file_atomically(path, serialize_installed_manifest(manifest, wire::Layout::pretty));
}

std::optional<fs::path> entry_file_path(const MobileAssetManager& manager, const InstalledAsset& asset) {
  return asset_entry_path(manager.root, asset.extractTo, asset.entryFile);
}

bool entry_file_present(const MobileAssetManager& manager, const InstalledAsset& asset) {
  const auto path = entry_file_path(manager, asset);
  if (!path) return false;
  // With the error_code form a failed query throws no filesystem_error; a path that cannot be
  // queried counts as absent.
  std::error_code error;
  const fs::file_status status = fs::status(*path, error);
  return !error && fs::exists(status);
}

InstalledComponentPaths installed_component_paths(MobileAssetManager& manager) {
  InstalledComponentPaths paths;
  const auto record = read_installed_manifest(manager);
  if (!record) return paths;
  for (const InstalledAsset& asset : record->assets) {
    std::optional<fs::path>* slot = asset.id == "qemu"           ? &paths.qemu_path
                                    : asset.id == "adb"          ? &paths.adb_path
                                    : asset.id == "system-image" ? &paths.system_image_path
                                                                 : nullptr;
    // A record whose file is absent leaves the slot alone: with two "adb" records, the first
    // present and the second missing, the first path stays.
    if (slot == nullptr || !entry_file_present(manager, asset)) continue;
    *slot = entry_file_path(manager, asset);
  }
  return paths;
}

}  // namespace quorlane::mobile::assets
