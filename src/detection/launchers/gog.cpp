/*
 * Builds game records from GOG's registry subkeys without touching the disk. read_gog_registry
 * visits one subkey per game, reads its values and makes a record if an install folder is named.
 * scan_gog passes that list, with the uninstall filter, to with_uninstall_records.
 */
#include "detection/launchers/gog.hpp"

#include "detection/launchers/shared.hpp"
#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/registry_values.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;
using providers::read_registry_value_string;

namespace {

// Game ids are enumerated with this many UTF-16 units, enough for any key
// name.
constexpr std::size_t kGameIdCapacity = 256;

// The first of the two values that gives text.
std::optional<std::string> either(const winside::RegistryKey& key, std::string_view first,
                                  std::string_view second) {
  // The second value is read only when the first gives no text.
  auto text = read_registry_value_string(key, first);
  return text ? std::move(text) : read_registry_value_string(key, second);
}

}  // namespace

std::vector<KnownGame> read_gog_registry(const winside::WindowsSide& windows, std::string_view source) {
  std::vector<KnownGame> games;
  // GOG's key is looked up in the 32-bit view, which 64-bit Windows keeps apart from the 64-bit
  // one under SOFTWARE.
  visit_subkeys(windows.registry(), winside::RegistryHive::local_machine, winside::RegistryView::wow64_32,
                kGogGamesKey, kGameIdCapacity, [&](std::string game_id, const winside::RegistryKey& key) {
                  auto title = read_registry_value_string(key, "gameName");
                  auto install_dir = either(key, "path", "installationPath");
                  auto exe = read_registry_value_string(key, "exe");
                  auto launch = read_registry_value_string(key, "launchCommand");
                  auto version = either(key, "ver", "installedBaseVersion");
                  auto uninstall = read_registry_value_string(key, "uninstallCommand");
                  // Ends the visit of this subkey only. A game without a folder under either name
                  // gets no record, whatever else it has.
                  if (!install_dir) return;

                  KnownGame game = launcher_record(source, game_id);
                  game.name = title ? std::move(*title) : "GOG " + game_id;
                  if (exe) {
                    // "D:\Games\Foo\foo.exe" gives "foo.exe". This must happen before `exe` is
                    // moved into the record below.
                    if (const auto file = winside::last_named_component(*exe))
                      game.process_names = {std::string(*file)};
                  }
                  game.install_dir = std::move(install_dir);
                  game.executable_path = std::move(exe);
                  game.version = std::move(version);
                  game.launch_command = launch ? std::move(*launch) : "goggalaxy://openGameView/" + game_id;
                  // Has no fallback: without a registered command the field stays unset.
                  game.uninstall_command = std::move(uninstall);
                  // The id is moved last, since the record's id, the name and the launch command
                  // are built from it above.
                  game.external_ids["gogId"] = std::move(game_id);
                  games.push_back(std::move(game));
                });
  return games;
}

std::vector<KnownGame> scan_gog(const providers::ScanContext& context, const UninstallFilter& uninstall) {
  return with_uninstall_records(context, read_gog_registry(context.windows, context.source), uninstall);
}

}  // namespace quorlane::detection::launchers
