#pragma once
// The Epic Games Launcher's install manifest (one ".item" file per
// installed game): the five members the catalogue uses.

#include <optional>
#include <string>
#include <string_view>

#include "wire/record.hpp"

namespace quorlane::detection::providers {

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

// The whole content of one manifest file, read strictly (no byte-order
// mark, nothing but whitespace after the value); the reader's error
// otherwise.
[[nodiscard]] wire::Result<EpicManifest> deserialize_epic_manifest(std::string_view bytes);

}  // namespace quorlane::detection::providers
