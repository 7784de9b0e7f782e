#pragma once
// The catalogue as the provider commands answer it: one launcher's games
// as ProviderGame records, and the launchers' presence as ProviderStatus
// records. The commands hand in a private copy of the catalogue and the
// launcher probes; nothing here changes the catalogue or keeps state.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "wire/record.hpp"

namespace quorlane::detection::providers {

// One game of a provider's list. Every key is written; absent values as null.
struct ProviderGame {
  std::string provider_game_id;  // the launcher's own id, as providers_launch takes it
  std::string title;
  std::string platform = "pc";
  std::optional<std::string> edition;
  std::string install_state = "installed";
  std::optional<std::string> install_path;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> cover;
  std::optional<std::string> hero;
  std::optional<std::string> logo;
  float confidence = 0.0F;
  std::vector<std::string> sources;  // distinct evidence sources, in byte order

  bool operator==(const ProviderGame&) const = default;
};

inline auto wire_record(wire::Tag<ProviderGame>) {
  using P = ProviderGame;
  using wire::optional;
  using wire::required;
  return wire::record<P>("ProviderGame", required("providerGameId", &P::provider_game_id),
                         required("title", &P::title), required("platform", &P::platform),
                         optional("edition", &P::edition), required("installState", &P::install_state),
                         optional("installPath", &P::install_path), optional("sizeBytes", &P::size_bytes),
                         optional("cover", &P::cover), optional("hero", &P::hero), optional("logo", &P::logo),
                         required("confidence", &P::confidence), required("sources", &P::sources));
}

// Whether one launcher is on this machine, and where.
struct ProviderStatus {
  std::string provider_id;
  bool installed = false;
  std::optional<std::string> version;  // never known
  std::optional<std::string> install_path;
  std::optional<std::string> reason;  // "not-installed" or "unsupported-provider"

  bool operator==(const ProviderStatus&) const = default;
};

inline auto wire_record(wire::Tag<ProviderStatus>) {
  using S = ProviderStatus;
  using wire::optional;
  using wire::required;
  return wire::record<S>("ProviderStatus", required("providerId", &S::provider_id),
                         required("installed", &S::installed), optional("version", &S::version),
                         optional("installPath", &S::install_path), optional("reason", &S::reason));
}

// The `source` texts a game needs to be listed under a requested provider
// id (compared exactly): those of the rows listed under it (ListRule), in
// table order; none for an id the table does not know.
[[nodiscard]] std::vector<std::string_view> provider_accepted_sources(std::string_view provider_id);

// The text before an evidence line's first ':' (the whole line without one).
[[nodiscard]] std::string_view evidence_source_prefix(std::string_view evidence);

// A game whose name, else whose id, lower-cased, contains `word` (lower case).
[[nodiscard]] bool title_has_word(const KnownGame& game, std::string_view word);

// The launcher's own id of a game is the external id its source's row
// names (ListRule::id_keys, the first the game has), else the part of its
// id after its first ':'.
[[nodiscard]] ProviderGame to_provider_game(const KnownGame& game);

// Tells whether a launcher is installed right now.
using LauncherInstalledProbe = std::function<bool()>;

// Whether a game that passed the source test may be listed, by the title
// rule of the requested provider's row: without its word, no title that
// has the word (the local scan leaves the Minecraft titles to the
// Minecraft launchers); with its word while installed, only such titles
// and only while the launcher is installed (`installed`, asked anew for
// every such game); any, every game. An id the table does not know lists
// every game.
[[nodiscard]] bool provider_list_filter(std::string_view provider_id, const KnownGame& game,
                                        const LauncherInstalledProbe& installed);

// The games of one provider, in catalogue order: the source test first,
// then provider_list_filter, then to_provider_game.
[[nodiscard]] std::vector<ProviderGame> filter_provider_games(
    std::span<const KnownGame> catalog, std::span<const std::string_view> accepted_sources,
    std::string_view provider_id, const LauncherInstalledProbe& installed);

// The status of one launcher, given the catalogue as evidence.
using LauncherStatusProbe =
    std::function<ProviderStatus(std::string_view provider_id, std::span<const KnownGame>)>;

// One status per id, in the ids' order, each from one probe call.
[[nodiscard]] std::vector<ProviderStatus> collect_provider_statuses(
    std::span<const std::string_view> provider_ids, std::span<const KnownGame> catalog,
    const LauncherStatusProbe& probe);

}  // namespace quorlane::detection::providers
