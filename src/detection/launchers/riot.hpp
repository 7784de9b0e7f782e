#pragma once
// The Riot Client: one record per product folder of
// ProgramData\Riot Games\Metadata, launched, uninstalled and repaired
// through the Riot Client Services executable, then the Riot entries of
// the uninstall registry.
//
// A product folder is named "<product>.<patchline>" (split at the first
// '.'; no '.' means the patchline "live"). Its settings file
// "<folder>.product_settings.yaml" is not read as YAML: the first line
// "product_install_full_path: <value>" whose value names an existing path
// gives the install folder.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::launchers {

struct RiotProduct {
  std::string_view id;
  std::string_view name;
  std::string_view executable;
};

inline constexpr std::array<RiotProduct, 5> kRiotProducts = {{
    {"bacon", "Legends of Runeterra", "LoR.exe"},
    {"valorant", "VALORANT", "VALORANT.exe"},
    {"wildrift", "Wild Rift", "WildRift.exe"},
    {"keystone", "Riot Client", "RiotClientServices.exe"},
    {"league_of_legends", "League of Legends", "LeagueClient.exe"},
}};

// The display name and executable of a product id (exact, case-sensitive):
// any other id is "Riot — <id>" with RiotClientServices.exe.
struct RiotProductNames {
  std::string name;
  std::string executable;
};
[[nodiscard]] RiotProductNames riot_product_names(std::string_view product_id);

// Product id and patchline of a product folder's name.
struct RiotFolderName {
  std::string product_id;
  std::string patchline;
};
[[nodiscard]] RiotFolderName split_riot_folder_name(std::string_view name);

// The install folder the settings text names: the value of the first
// "product_install_full_path:" line (trimmed, then '"' and then '\'' removed
// at both ends) that is not empty and names an existing path.
[[nodiscard]] std::optional<std::string> riot_install_folder(const platform::winside::FileSystem& files,
                                                             std::string_view settings_text);

// The Riot Client Services executable: the installs file's rc_default, then
// its rc_live (strings naming an existing path), then the default
// executable when it exists.
[[nodiscard]] std::optional<std::string> riot_client_services(const platform::winside::WindowsSide& windows,
                                                              std::string_view program_data);

// The records of the Riot Client's product folders, in listing order,
// under `source`.
[[nodiscard]] std::vector<providers::KnownGame> read_riot_installs(
    const platform::winside::WindowsSide& windows, std::string_view source);

// The provider Riot: read_riot_installs, then the uninstall records of
// `uninstall` (its provider row's) whose id is not listed yet.
[[nodiscard]] std::vector<providers::KnownGame> scan_riot(const providers::ScanContext& context,
                                                          const UninstallFilter& uninstall);

}  // namespace quorlane::detection::launchers
