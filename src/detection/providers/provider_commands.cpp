#include "detection/providers/provider_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "detection/launchers/steam.hpp"
#include "detection/providers/launcher_probe.hpp"
#include "detection/scan/registry_string.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "wire/writer.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

namespace {

// Wine's loader, looked up along PATH.
constexpr std::string_view kWineProgram = "wine";

enum class IdChars : std::uint8_t {
  digits,       // 0-9
  plain,        // letters, digits, '-', '_', '.'
  plain_colon,  // plain and ':'
  cave,         // an itch cave id: a UUID, 8-4-4-4-12 hexadecimal digits
  unused,       // the URL takes no game id
};

struct LaunchRule {
  std::string_view provider_id;
  std::string_view before;  // the URL up to the game id
  std::string_view after;   // the URL after it
  IdChars chars;
};

constexpr std::array<LaunchRule, 13> kLaunchRules = {{
    {"steam", "steam://run/", "", IdChars::digits},
    {"epic", "com.epicgames.launcher://apps/", "?action=launch&silent=true", IdChars::plain},
    {"xbox", "ms-xbl-launch://game?PFN=", "", IdChars::plain},
    {"ea", "origin2://library/open/", "", IdChars::plain_colon},
    {"ubisoft", "uplay://launch/", "/0", IdChars::plain},
    {"battlenet", "battlenet://", "", IdChars::plain},
    {"riot", "riotclient://open?product=", "", IdChars::plain},
    {"itch", "itch://caves/", "/launch", IdChars::cave},
    {"amazon", "amazon-games://play/", "", IdChars::plain},
    {"rockstar", "rockstar://launch/", "", IdChars::plain},
    {"heroic", "heroic://launch/", "", IdChars::plain},
    {"playnite", "playnite://playnite/start/", "", IdChars::plain},
    {"minecraft", "minecraft://", "", IdChars::unused},
}};

const LaunchRule* find_rule(std::string_view provider_id) {
  const auto found = std::find_if(kLaunchRules.begin(), kLaunchRules.end(),
                                  [&](const LaunchRule& rule) { return rule.provider_id == provider_id; });
  return found == kLaunchRules.end() ? nullptr : &*found;
}

std::string_view charset_text(IdChars chars) {
  switch (chars) {
    case IdChars::digits:
      return "ASCII digits";
    case IdChars::plain:
      return "ASCII letters, digits, '-', '_' and '.'";
    case IdChars::plain_colon:
      return "ASCII letters, digits, '-', '_', '.' and ':'";
    case IdChars::cave:
      return "a UUID (8-4-4-4-12 hexadecimal digits)";
    case IdChars::unused:
      break;
  }
  return "any characters";
}

bool id_char_allowed(IdChars chars, char c) {
  const bool digit = c >= '0' && c <= '9';
  if (chars == IdChars::digits) return digit;
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (digit || letter || c == '-' || c == '_' || c == '.') return true;
  return chars == IdChars::plain_colon && c == ':';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t at = 0; at < id.size(); ++at) {
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    if (dash ? id[at] != '-' : !is_hex_digit(id[at])) return false;
  }
  return true;
}

// Made only of the provider's id characters, and no "." or ".." (which a
// launcher would read as a step in its URL's path).
bool matches_charset(IdChars chars, std::string_view id) {
  if (chars == IdChars::unused) return true;
  if (chars == IdChars::cave) return is_uuid(id);
  if (id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [chars](char c) { return id_char_allowed(chars, c); });
}

// A game of this provider in the catalogue hands out this launcher id; for
// itch only its cave id counts, never the folder name a game without a
// cave is listed by.
bool carried_by_catalog(std::string_view provider_id, std::string_view game_id,
                        std::span<const KnownGame> catalog) {
  return std::any_of(catalog.begin(), catalog.end(), [&](const KnownGame& game) {
    if (game.source != provider_id) return false;
    if (provider_id == "itch") {
      const auto cave = game.external_ids.find("itchCaveId");
      return cave != game.external_ids.end() && cave->second == game_id;
    }
    return to_provider_game(game).provider_game_id == game_id;
  });
}

}  // namespace

std::vector<ProviderStatus> providers_status(const platform::winside::WindowsSide& side,
                                             std::span<const KnownGame> catalog) {
  return collect_provider_statuses(kStatusProviderIds, catalog,
                                   [&side](std::string_view id, std::span<const KnownGame> games) {
                                     return probe_launcher_status(side, id, games);
                                   });
}

std::vector<ProviderGame> providers_list_games(const platform::winside::WindowsSide& side,
                                               std::span<const KnownGame> catalog,
                                               std::string_view provider_id) {
  std::vector<ProviderGame> games =
      filter_provider_games(catalog, provider_accepted_sources(provider_id), provider_id,
                            [&side] { return probe_minecraft_install(side).installed; });
  platform::log_line(
      fmt::format("[provider_runtime] list_games(provider={}, catalog_size={}) \xE2\x86\x92 {} entries",
                  platform::echo_text(provider_id), catalog.size(), games.size()));
  return games;
}

std::optional<std::string_view> launcher_id_charset(std::string_view provider_id) {
  const LaunchRule* rule = find_rule(provider_id);
  if (rule == nullptr) return std::nullopt;
  return charset_text(rule->chars);
}

Result<std::string> launch_url(const LaunchRequest& request, std::span<const KnownGame> catalog) {
  const LaunchRule* rule = find_rule(request.provider_id);
  if (rule == nullptr)
    return std::unexpected("no launch handler for provider " + platform::echo_text(request.provider_id));
  if (rule->chars == IdChars::unused) return std::string(rule->before);
  const std::string& id = request.provider_game_id;
  if (!matches_charset(rule->chars, id) && !carried_by_catalog(request.provider_id, id, catalog)) {
    const std::string quoted = "\"" + platform::echo_text(id, platform::EchoStyle::quoted) + "\"";
    if (rule->chars == IdChars::cave) {
      return std::unexpected(fmt::format(
          "invalid game id {} for provider itch: no itch game in the catalogue has it as its cave id, and "
          "itch cave ids are {}",
          quoted, charset_text(rule->chars)));
    }
    return std::unexpected(fmt::format(
        "invalid game id {} for provider {}: no {} game in the catalogue has it, and {} game ids consist "
        "only of {}",
        quoted, request.provider_id, request.provider_id, request.provider_id, charset_text(rule->chars)));
  }
  std::string url(rule->before);
  url.append(id).append(rule->after);
  return url;
}

LaunchTarget launch_target(const platform::winside::WindowsSide& side, const LaunchRequest& request,
                           std::string_view url) {
  if (!side.prefix()) return LaunchTarget::desktop;
  const std::string_view scheme = url.substr(0, url.find(':'));
  if (!url_scheme_handler(side.registry(), scheme)) return LaunchTarget::desktop;
  if (request.provider_id == "steam") {
    // A game of Steam for Linux only: the prefix's Steam does not have it.
    const winside::FileSystem& files = side.files();
    const launchers::SteamLibraries libraries = launchers::steam_library_list(side);
    if (!launchers::steam_app_in_libraries(files, libraries.prefix, request.provider_game_id) &&
        launchers::steam_app_in_libraries(files, libraries.linux_native, request.provider_game_id)) {
      return LaunchTarget::desktop;
    }
  }
  return LaunchTarget::prefix;
}

Status start_in_prefix(platform::ChildRunner& children, const std::filesystem::path& prefix,
                       const std::string& url) {
  platform::ChildSpec spec;
  spec.program = std::string(kWineProgram);
  spec.args = {"start", url};
  spec.env = {{"WINEPREFIX", prefix.string()}};
  spec.on_exit =
      [line = fmt::format("[provider_runtime] wine start {} (WINEPREFIX={})", platform::echo_text(url),
                          platform::echo_text(prefix.string()))](const platform::ExitStatus& status) {
        platform::log_line(status.kind == platform::ExitStatus::Kind::exited
                               ? fmt::format("{} ended with exit code {}", line, status.value)
                               : fmt::format("{} ended by signal {}", line, status.value));
      };
  QUORLANE_TRY(child, children.spawn_detached(spec));
  return {};
}

Result<LaunchResult> providers_launch(const LaunchRequest& request, std::span<const KnownGame> catalog,
                                      const LaunchServices& services) {
  QUORLANE_TRY(url, launch_url(request, catalog));
  if (launch_target(services.side, request, *url) == LaunchTarget::prefix) {
    if (auto started = start_in_prefix(services.children, *services.side.prefix(), *url); !started) {
      return std::unexpected(std::move(started.error()));
    }
  } else if (auto opened = services.desktop.open_url(*url); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return LaunchResult{std::nullopt, platform::millis_since_epoch(services.clock.wall_now())};
}

}  // namespace quorlane::detection::providers
