#pragma once
// The Epic Games Launcher: one record per install manifest (".item") in
// ProgramData\Epic/EpicGamesLauncher/Data/Manifests, launched and
// uninstalled through the launcher's URL scheme. Nothing else is read: the
// install folder and the executable are taken as the manifest names them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::detection::launchers {

// One install manifest: the five members the catalogue uses.
struct EpicManifest {
  std::optional<std::string> display_name;
  std::optional<std::string> install_location;
  std::optional<std::string> launch_executable;
  std::optional<std::string> app_name;
  std::optional<std::string> catalog_item_id;

  bool operator==(const EpicManifest&) const = default;
};

// Every member may be missing or null; an array fills them in order and
// may stop early.
inline auto wire_record(wire::Tag<EpicManifest>) {
  return wire::record<EpicManifest>("EpicManifest",  //
                                    wire::defaulted("DisplayName", &EpicManifest::display_name),
                                    wire::defaulted("InstallLocation", &EpicManifest::install_location),
                                    wire::defaulted("LaunchExecutable", &EpicManifest::launch_executable),
                                    wire::defaulted("AppName", &EpicManifest::app_name),
                                    wire::defaulted("CatalogItemId", &EpicManifest::catalog_item_id));
}

// The whole content of one manifest file, read strictly (nothing but
// whitespace after the value) once a UTF-8 byte-order mark at its start,
// which the launcher may write, is left out; the reader's error otherwise.
[[nodiscard]] Result<EpicManifest> deserialize_epic_manifest(std::string_view bytes);

// The folder of the manifests below ProgramData, as written.
inline constexpr std::string_view kEpicManifestsPath = "Epic/EpicGamesLauncher/Data/Manifests";

// The record of one manifest; none without a LaunchExecutable text. The
// game key is CatalogItemId, else AppName (either also when empty), else
// the executable's file name. Its id and source are `source`'s.
[[nodiscard]] std::optional<providers::KnownGame> epic_manifest_record(const EpicManifest& manifest,
                                                                       std::string_view source);

// The provider `epic`: the records of the manifests in listing order.
[[nodiscard]] std::vector<providers::KnownGame> scan_epic(const providers::ScanContext& context);

}  // namespace quorlane::detection::launchers
