/*
 * Answers status and game-list queries for providers, and turns a launch request into a URL that
 * goes to the desktop or to Wine. A launch runs in a fixed order: the provider's row supplies the
 * text around the id, the id is tested against the row's character set and, failing that, against
 * the catalogue, and only then is a target chosen and the URL handed over. A refused request
 * therefore starts nothing. No state is kept between calls: the catalogue, the Windows side and
 * the services all come from the caller.
 */
#include "detection/providers/provider_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "detection/providers/launcher_probe.hpp"
#include "detection/scan/registry_string.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "wire/writer.hpp"

namespace quorlane::detection::providers {

namespace {

// Wine's loader, looked up along PATH.
constexpr std::string_view kWineProgram = "wine";

// The row of a provider with a launch URL; none for one without.
const ProviderDescriptor* launch_row(std::string_view provider_id) {
  const ProviderDescriptor* row = find_provider(provider_id);
  // An unknown provider and a row without launch support look the same to callers, which need just
  // one null test.
  if (row == nullptr || row->launch.ids == LaunchIds::no_launch || row->launch.ids == LaunchIds::unstated)
    return nullptr;
  return row;
}

// The wording completes the sentences built in `launch_url`, so each text must agree with what
// `matches_charset` accepts for the same value.
std::string_view charset_text(LaunchIds chars) {
  switch (chars) {
    case LaunchIds::digits:
      return "ASCII digits";
    case LaunchIds::plain:
      return "ASCII letters, digits, '-', '_' and '.'";
    case LaunchIds::plain_colon:
      return "ASCII letters, digits, '-', '_', '.' and ':'";
    case LaunchIds::cave:
      return "a UUID (8-4-4-4-12 hexadecimal digits)";
    // `launch_row` filters out `unstated` and `no_launch`, so of these three only `not_taken`
    // arrives here through the callers in this file.
    case LaunchIds::unstated:
    case LaunchIds::no_launch:
    case LaunchIds::not_taken:
      break;
  }
  return "any characters";
}

// Compares explicit ASCII ranges, so the locale plays no part and bytes of multi-byte UTF-8
// characters are refused. `cave` ids never get here, because `matches_charset` sends them to
// `is_uuid`.
bool id_char_allowed(LaunchIds chars, char c) {
  const bool digit = c >= '0' && c <= '9';
  if (chars == LaunchIds::digits) return digit;
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (digit || letter || c == '-' || c == '_' || c == '.') return true;
  return chars == LaunchIds::plain_colon && c == ':';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view id) {
  // 32 hexadecimal digits and 4 dashes make 36; the groups 8-4-4-4-12 put the dashes at 8, 13, 18
  // and 23. Checking the length first keeps those positions within the text.
  if (id.size() != 36) return false;
  for (std::size_t at = 0; at < id.size(); ++at) {
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    if (dash ? id[at] != '-' : !is_hex_digit(id[at])) return false;
  }
  return true;
}

// Made only of the provider's id characters, and no "." or ".." (which a
// launcher would read as a step in its URL's path).
bool matches_charset(LaunchIds chars, std::string_view id) {
  if (chars == LaunchIds::not_taken) return true;
  if (chars == LaunchIds::cave) return is_uuid(id);
  // The plain sets allow '.', so the character test below would let both of these names through.
  if (id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [chars](char c) { return id_char_allowed(chars, c); });
}

// A game of this provider in the catalogue hands out this launcher id; where
// the row names the catalogue's key (itch's cave id) only that counts,
// never the folder name a game without a cave is listed by.
bool carried_by_catalog(const ProviderDescriptor& row, std::string_view game_id,
                        std::span<const KnownGame> catalog) {
  // An empty key means the row names none, and the id is then compared with the one
  // `to_provider_game` derives.
  const std::string_view key = row.launch.catalog_key;
  return std::any_of(catalog.begin(), catalog.end(), [&](const KnownGame& game) {
    if (game.source != row.source) return false;
    if (!key.empty()) {
      const auto found = game.external_ids.find(std::string(key));
      return found != game.external_ids.end() && found->second == game_id;
    }
    return to_provider_game(game).provider_game_id == game_id;
  });
}

}  // namespace

// The probe is passed in as a callback that captures `side` by reference, so it must not be kept
// beyond this call.
std::vector<ProviderStatus> providers_status(const platform::winside::WindowsSide& side,
                                             std::span<const KnownGame> catalog) {
  return collect_provider_statuses(status_provider_ids(), catalog,
                                   [&side](std::string_view id, std::span<const KnownGame> games) {
                                     return probe_launcher_status(side, id, games);
                                   });
}

std::vector<ProviderGame> providers_list_games(const platform::winside::WindowsSide& side,
                                               std::span<const KnownGame> catalog,
                                               std::string_view provider_id) {
  const ProviderDescriptor* row = find_provider(provider_id);
  // For a provider without a row the callback answers "not installed" instead of reading a probe
  // through a null pointer.
  std::vector<ProviderGame> games = filter_provider_games(
      catalog, provider_accepted_sources(provider_id), provider_id,
      [&side, row] { return row != nullptr && probe_launcher_install(side, row->probe).installed; });
  platform::log_line(
      fmt::format("[provider_runtime] list_games(provider={}, catalog_size={}) \xE2\x86\x92 {} entries",
                  platform::echo_text(provider_id), catalog.size(), games.size()));
  return games;
}

std::optional<std::string_view> launcher_id_charset(std::string_view provider_id) {
  const ProviderDescriptor* row = launch_row(provider_id);
  if (row == nullptr) return std::nullopt;
  return charset_text(row->launch.ids);
}

// Gives the URL or an error text fit to show; ids and provider names are passed through
// `echo_text` before they enter a message.
Result<std::string> launch_url(const LaunchRequest& request, std::span<const KnownGame> catalog) {
  const ProviderDescriptor* row = launch_row(request.provider_id);
  if (row == nullptr)
    return std::unexpected("no launch handler for provider " + platform::echo_text(request.provider_id));
  const LaunchPattern& launch = row->launch;
  // Such a launcher's URL has no place for a game, so the requested id is ignored and `before` is
  // the whole URL.
  if (launch.ids == LaunchIds::not_taken) return std::string(launch.before);
  const std::string& id = request.provider_game_id;
  // The catalogue is searched only when the form test fails. With `digits`, "123" passes at once,
  // while "12a" needs a catalogue game of this provider that carries exactly that id.
  if (!matches_charset(launch.ids, id) && !carried_by_catalog(*row, id, catalog)) {
    const std::string quoted = "\"" + platform::echo_text(id, platform::EchoStyle::quoted) + "\"";
    if (launch.ids == LaunchIds::cave) {
      return std::unexpected(fmt::format(
          "invalid game id {} for provider {}: no {} game in the catalogue has it as its cave id, and "
          "{} cave ids are {}",
          quoted, row->id, row->id, row->id, charset_text(launch.ids)));
    }
    return std::unexpected(fmt::format(
        "invalid game id {} for provider {}: no {} game in the catalogue has it, and {} game ids consist "
        "only of {}",
        quoted, row->id, row->id, row->id, charset_text(launch.ids)));
  }
  std::string url(launch.before);
  url.append(id).append(launch.after);
  return url;
}

// The prefix is chosen only when three things hold: the side has one, its registry has a handler
// for the URL's scheme, and the row does not claim this game for the desktop.
LaunchTarget launch_target(const platform::winside::WindowsSide& side, const LaunchRequest& request,
                           std::string_view url) {
  if (!side.prefix()) return LaunchTarget::desktop;
  const std::string_view scheme = url.substr(0, url.find(':'));
  if (!url_scheme_handler(side.registry(), scheme)) return LaunchTarget::desktop;
  const ProviderDescriptor* row = find_provider(request.provider_id);
  if (row != nullptr && row->launch.desktop_only != nullptr &&
      row->launch.desktop_only(side, request.provider_game_id)) {
    return LaunchTarget::desktop;
  }
  return LaunchTarget::prefix;
}

// Success means only that the child was spawned. What `wine start` makes of the URL is known later
// and reaches the log, not the caller.
Status start_in_prefix(platform::ChildRunner& children, const std::filesystem::path& prefix,
                       const std::string& url) {
  platform::ChildSpec spec;
  spec.program = std::string(kWineProgram);
  spec.args = {"start", url};
  spec.env = {{"WINEPREFIX", prefix.string()}};
  // The log line is formatted now and owned by the callback, since the child may end after this
  // function's arguments are gone.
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
  // `launch_target` answers `prefix` only when `side.prefix()` is set, which the dereference below
  // relies on.
  if (launch_target(services.side, request, *url) == LaunchTarget::prefix) {
    if (auto started = start_in_prefix(services.children, *services.side.prefix(), *url); !started) {
      return std::unexpected(std::move(started.error()));
    }
  } else if (auto opened = services.desktop.open_url(*url); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // The time is read after the hand-over succeeded, so a failed launch never yields one.
  return LaunchResult{std::nullopt, platform::millis_since_epoch(services.clock.wall_now())};
}

}  // namespace quorlane::detection::providers
