#pragma once
// The runtime asset manager: what the mobile runtime knows about its
// downloaded assets. One per process, built at start-up by the host and
// shared by pointer with every task that installs, verifies or checks.
//
//   root            the runtime folder (<data>/mobile/runtime)
//   downloads_dir   root/downloads: the download cache
//   installed_path  root/installed.json: the installed-assets file
//   manifest_url, manifest_public_key: where the runtime manifest is
//                   published and the minisign key that signs it
//   installed_manifest  the held record (none: nothing installed)
//   progress        the last install progress record
//   busy            true while an asset install runs
//
// The three locks are independent; no operation holds two at once, asks
// the file system under one (installed.json excepted, whose writes are
// serialised by the installed_manifest lock) or holds one across a wait
// for the network.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mobile/assets/records.hpp"
#include "platform/poisonable.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile::assets {

inline constexpr std::string_view kManifestUrlVariable = "QUORLANE_MOBILE_MANIFEST_URL";
inline constexpr std::string_view kManifestKeyVariable = "QUORLANE_MOBILE_MANIFEST_PUBKEY";
inline constexpr std::string_view kManifestPath = "/mobile/runtime-manifest.json";

// Where the runtime manifest comes from and which key signs it.
struct MobileAssetSettings {
  std::string manifest_url;
  // Base64 of the minisign public key file (the updater's form); empty:
  // no key, every manifest is refused.
  std::string manifest_public_key;
};

// The build's own settings: https://<content host>/mobile/runtime-manifest.json
// and the build's manifest key.
[[nodiscard]] MobileAssetSettings built_in_asset_settings();
// The built-in settings with QUORLANE_MOBILE_MANIFEST_URL and
// QUORLANE_MOBILE_MANIFEST_PUBKEY in their place when they are set to valid
// UTF-8 (used unchanged, even when empty).
[[nodiscard]] MobileAssetSettings asset_settings_from_environment();

struct MobileAssetManager {
  MobileAssetManager(std::filesystem::path root_dir, MobileAssetSettings settings);

  const std::filesystem::path root;
  const std::filesystem::path downloads_dir;
  const std::string manifest_url;
  const std::filesystem::path installed_path;
  const std::string manifest_public_key;

  platform::Poisonable<std::optional<InstalledManifest>> installed_manifest;
  platform::Poisonable<AssetInstallProgress> progress;
  platform::Poisonable<bool> busy;
};

// Creates the runtime folder and its downloads folder (failures ignored),
// removes the temporaries a dead writer of installed.json left, and holds
// the record of installed.json when it reads and decodes (a missing,
// unreadable or rejected file leaves none, silently, and stays as it is).
// Never fails. The one-argument form takes its settings from the
// environment (read once, here).
[[nodiscard]] std::shared_ptr<MobileAssetManager> mobile_asset_manager_new(std::filesystem::path runtime_dir);
[[nodiscard]] std::shared_ptr<MobileAssetManager> mobile_asset_manager_new(std::filesystem::path runtime_dir,
                                                                           MobileAssetSettings settings);

// A copy of the current progress (the idle record when its lock is poisoned).
[[nodiscard]] AssetInstallProgress read_asset_progress(MobileAssetManager& manager);

// A copy of the held record; none when none is held or its lock is poisoned.
[[nodiscard]] std::optional<InstalledManifest> read_installed_manifest(MobileAssetManager& manager);

// Writes the record (pretty JSON) over `path` atomically: a failure leaves
// the old file as it was. Creates no folder.
[[nodiscard]] Status save_installed_manifest(const std::filesystem::path& path,
                                             const InstalledManifest& manifest);

// The asset's entry file (root / extractTo / entryFile), or nothing when
// the record breaks the path rules.
[[nodiscard]] std::optional<std::filesystem::path> entry_file_path(const MobileAssetManager& manager,
                                                                   const InstalledAsset& asset);
// True when something exists at the asset's entry file (links followed).
[[nodiscard]] bool entry_file_present(const MobileAssetManager& manager, const InstalledAsset& asset);

struct InstalledComponentPaths {
  std::optional<std::filesystem::path> qemu_path;
  std::optional<std::filesystem::path> adb_path;
  std::optional<std::filesystem::path> system_image_path;
  friend bool operator==(const InstalledComponentPaths&, const InstalledComponentPaths&) = default;
};

// The entry files of the held record's "qemu", "adb" and "system-image"
// assets (exact ids) that are present; a later record of an id replaces an
// earlier one. No lock is held while the file system is asked.
[[nodiscard]] InstalledComponentPaths installed_component_paths(MobileAssetManager& manager);

}  // namespace quorlane::mobile::assets
