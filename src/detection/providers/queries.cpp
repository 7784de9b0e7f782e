/*
 * Answers what one launcher's list holds by joining the catalogue with the provider table. A
 * caller takes a provider's accepted source texts, then hands them with the catalogue to the
 * filter, which tests each game's source, applies the title rule of the requested row and converts
 * what passes. Status records take a separate path: one probe call per id, with the results in the
 * same order.
 */
#include "detection/providers/queries.hpp"

#include <algorithm>

#include "detection/providers/provider_table.hpp"
#include "detection/scan/text.hpp"

namespace quorlane::detection::providers {

namespace {

// The row is found by the game's own source, not by the provider the caller asked about. Without a
// row or a matching external id, the game's id is cut at its first ':', so "abc:12:3" gives "12:3"
// and "abc" stays whole.
std::string provider_game_id(const KnownGame& game) {
  if (const ProviderDescriptor* row = find_provider_by_source(game.source)) {
    // The order of id_keys is a priority: the first key the game has decides, whatever its value.
    for (const std::string_view key : row->list.id_keys) {
      if (const auto found = game.external_ids.find(std::string(key)); found != game.external_ids.end()) {
        return found->second;
      }
    }
  }
  const auto colon = game.id.find(':');
  return colon == std::string::npos ? game.id : game.id.substr(colon + 1);
}

}  // namespace

std::vector<std::string_view> provider_accepted_sources(std::string_view provider_id) {
  std::vector<std::string_view> sources;
  if (find_provider(provider_id) == nullptr) return sources;
  for (const ProviderDescriptor& row : provider_rows()) {
    if (row.list.listed_under == provider_id) sources.push_back(row.source);
  }
  return sources;
}

// Without a ':' find gives npos, and substr then takes the whole text. The result points into the
// argument, so it must not outlive it.
std::string_view evidence_source_prefix(std::string_view evidence) {
  return evidence.substr(0, evidence.find(':'));
}

// Only the game's texts are lower-cased here, so a word with a capital would not match them.
bool title_has_word(const KnownGame& game, std::string_view word) {
  return to_lower_unicode(game.name).find(word) != std::string::npos ||
         to_lower_unicode(game.id).find(word) != std::string::npos;
}

ProviderGame to_provider_game(const KnownGame& game) {
  ProviderGame out;
  out.provider_game_id = provider_game_id(game);
  out.title = game.name;
  out.install_path = game.install_dir;
  out.size_bytes = game.install_size_bytes;
  out.cover = game.cover_url;
  out.logo = game.icon_url;
  out.confidence = game.confidence;
  for (const std::string& line : game.evidence) out.sources.emplace_back(evidence_source_prefix(line));
  // std::unique removes only neighbouring equals, so the sort must come first: sources b, a, b
  // become a, b, b and then a, b.
  std::sort(out.sources.begin(), out.sources.end());
  out.sources.erase(std::unique(out.sources.begin(), out.sources.end()), out.sources.end());
  return out;
}

bool provider_list_filter(std::string_view provider_id, const KnownGame& game,
                          const LauncherInstalledProbe& installed) {
  const ProviderDescriptor* row = find_provider(provider_id);
  // An unknown id passes this rule, but provider_accepted_sources gives it no sources, and with
  // those filter_provider_games returns an empty list.
  if (row == nullptr) return true;
  switch (row->list.titles) {
    case ListRule::Titles::without_word:
      return !title_has_word(game, row->list.word);
    case ListRule::Titles::with_word_while_installed:
      // The title is tested first, so the launcher is probed only for games whose title or id has
      // the word.
      return title_has_word(game, row->list.word) && installed();
    case ListRule::Titles::any:
      break;
  }
  return true;
}

std::vector<ProviderGame> filter_provider_games(std::span<const KnownGame> catalog,
                                                std::span<const std::string_view> accepted_sources,
                                                std::string_view provider_id,
                                                const LauncherInstalledProbe& installed) {
  std::vector<ProviderGame> games;
  if (accepted_sources.empty()) return games;
  for (const KnownGame& game : catalog) {
    const bool accepted =
        std::find(accepted_sources.begin(), accepted_sources.end(), game.source) != accepted_sources.end();
    // The source test comes first, which spares games of other sources the title rule and its
    // possible probe.
    if (accepted && provider_list_filter(provider_id, game, installed)) {
      games.push_back(to_provider_game(game));
    }
  }
  return games;
}

std::vector<ProviderStatus> collect_provider_statuses(std::span<const std::string_view> provider_ids,
                                                      std::span<const KnownGame> catalog,
                                                      const LauncherStatusProbe& probe) {
  std::vector<ProviderStatus> statuses;
  statuses.reserve(provider_ids.size());
  for (const std::string_view id : provider_ids) statuses.push_back(probe(id, catalog));
  return statuses;
}

}  // namespace quorlane::detection::providers
