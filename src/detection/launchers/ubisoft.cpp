/*
 * Turns the installs Ubisoft Connect registers into game records and completes them with matching
 * uninstall entries. The registry reader visits the install subkeys, drops those without an
 * existing folder and fills one record for each that remains. The scan then passes that list to
 * with_uninstall_records, so where an id is in both, the registry's record is the one kept. The
 * executable finder and the reader share kUbisoftExeRules.
 */
#include "detection/launchers/ubisoft.hpp"

#include "detection/launchers/shared.hpp"
#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/registry_values.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

// Install ids are enumerated with this many UTF-16 units.
constexpr std::size_t kInstallIdCapacity = 128;

}  // namespace

void find_ubisoft_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                              std::vector<std::string>& names) {
  providers::find_executables(files, folder, depth, kUbisoftExeRules, names);
}

std::vector<KnownGame> read_ubisoft_registry(const winside::WindowsSide& windows, std::string_view source) {
  std::vector<KnownGame> games;
  const winside::FileSystem& files = windows.files();
  visit_subkeys(windows.registry(), winside::RegistryHive::local_machine, winside::RegistryView::wow64_32,
                kUbisoftInstallsKey, kInstallIdCapacity,
                [&](std::string install_id, const winside::RegistryKey& key) {
                  auto install_dir = providers::read_registry_value_string(key, "InstallDir");
                  const auto last_played = providers::read_registry_value_string(key, "LastPlayedDate");
                  // Returns before a record is made, so an install whose folder is gone leaves
                  // nothing in games.
                  if (!install_dir || !files.exists(*install_dir)) return;

                  KnownGame game = launcher_record(source, install_id);
                  const auto folder_name = winside::last_named_component(*install_dir);
                  game.name = folder_name ? std::string(*folder_name) : install_id;
                  // Both this search and the name above read *install_dir, so they must come
                  // before the move into the record below.
                  set_install_executables(game, files, *install_dir, kUbisoftExeRules);
                  game.install_dir = std::move(install_dir);
                  game.launch_command = "uplay://launch/" + install_id + "/0";
                  game.uninstall_command = "uplay://uninstall/" + install_id;
                  if (last_played) game.last_played_at = parse_signed_decimal(*last_played);
                  game.external_ids["uplayId"] = std::move(install_id);
                  games.push_back(std::move(game));
                });
  return games;
}

std::vector<KnownGame> scan_ubisoft(const providers::ScanContext& context, const UninstallFilter& uninstall) {
  return with_uninstall_records(context, read_ubisoft_registry(context.windows, context.source), uninstall);
}

}  // namespace quorlane::detection::launchers
