#pragma once
// The bodies of the provider commands: which launchers are installed, the
// games of one provider, and starting a game through its launcher's URL.
// The command bridge hands in its private copy of the catalogue (taken
// under the catalogue's lock, empty when that lock is poisoned), the
// Windows side, the desktop's opener and a child runner for Wine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/providers/queries.hpp"
#include "detection/scan/known_game.hpp"
#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/result.hpp"
#include "platform/winside/windows_side.hpp"
#include "state/launch_result.hpp"
#include "wire/record.hpp"

namespace quorlane::detection::providers {

// The launchers of status_provider_ids, in that order.
[[nodiscard]] std::vector<ProviderStatus> providers_status(const platform::winside::WindowsSide& side,
                                                           std::span<const KnownGame> catalog);

// The games of one provider, in catalogue order, and one log line
// "[provider_runtime] list_games(provider=…, catalog_size=…) → … entries"
// (the id as platform::echo_text shows it). An unknown id lists nothing.
[[nodiscard]] std::vector<ProviderGame> providers_list_games(const platform::winside::WindowsSide& side,
                                                             std::span<const KnownGame> catalog,
                                                             std::string_view provider_id);

struct LaunchRequest {
  std::string provider_id;
  std::string provider_game_id;

  bool operator==(const LaunchRequest&) const = default;
};

inline auto wire_record(wire::Tag<LaunchRequest>) {
  return wire::record<LaunchRequest>("LaunchRequest",  //
                                     wire::required("providerId", &LaunchRequest::provider_id),
                                     wire::required("providerGameId", &LaunchRequest::provider_game_id));
}

// The answer of a launch, shared with the mobile runtime's app launch.
using state::LaunchResult;

// The launcher URL of the request, by its provider row's launch pattern:
// "no launch handler for provider <id>" for a provider without one (and an
// id the table does not know). The game id goes into the URL unchanged, but
// only when the catalogue holds a game of that provider with that launcher
// id (as providers_list_games hands it out), or when it consists only of
// the characters that provider's ids are made of (launcher_id_charset);
// anything else is refused and never reaches a launcher. An itch URL takes
// a cave id only (a UUID, or a catalogue game's itchCaveId): the folder
// name that lists a game without a cave opens nothing.
[[nodiscard]] Result<std::string> launch_url(const LaunchRequest& request,
                                             std::span<const KnownGame> catalog);

// What an id of this provider may consist of, as said in refusals; none for
// a provider without a launch URL.
[[nodiscard]] std::optional<std::string_view> launcher_id_charset(std::string_view provider_id);

// What a launch hands its URL to.
struct LaunchServices {
  // The Wine prefix whose registry names the handlers of its launchers.
  const platform::winside::WindowsSide& side;
  // The desktop's handlers (xdg-open).
  platform::Opener& desktop;
  // Starts `wine start <url>` in the prefix.
  platform::ChildRunner& children;
  const platform::Clock& clock;
};

enum class LaunchTarget {
  prefix,   // `wine start <url>` in the side's prefix
  desktop,  // the desktop's handler for the scheme
};

// Where the URL of this request goes: into the prefix when the side has a
// prefix whose registry has a handler for the URL's scheme (a launcher
// installed in it), else to the desktop (Steam for Linux takes steam://).
// A game that only the desktop's launcher has (the row's desktop_only: a
// Steam game whose manifest lies only in Steam for Linux's libraries) goes
// to the desktop whatever the prefix has.
[[nodiscard]] LaunchTarget launch_target(const platform::winside::WindowsSide& side,
                                         const LaunchRequest& request, std::string_view url);

// Starts `wine start <url>` with WINEPREFIX set to `prefix`: an argument
// vector, never a shell; a child in a session of its own that is not
// waited for; its end is logged. The error is the start's when it fails.
[[nodiscard]] Status start_in_prefix(platform::ChildRunner& children, const std::filesystem::path& prefix,
                                     const std::string& url);

// Opens the launcher URL with the handler of its scheme (launch_target)
// and answers the time it was handed on; the opener's or the start's error
// text unchanged when it could not be.
[[nodiscard]] Result<LaunchResult> providers_launch(const LaunchRequest& request,
                                                    std::span<const KnownGame> catalog,
                                                    const LaunchServices& services);

}  // namespace quorlane::detection::providers
