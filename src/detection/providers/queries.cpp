#include "detection/providers/queries.hpp"

#include <algorithm>

#include "detection/scan/text.hpp"

namespace quorlane::detection::providers {

namespace {

// Launchers whose list accepts exactly their own id as source.
constexpr std::array<std::string_view, 14> kLauncherIds = {
    "steam", "epic", "xbox",      "ea",     "ubisoft",  "battlenet", "riot",
    "gog",   "itch", "minecraft", "amazon", "playnite", "heroic",    "rockstar",
};
constexpr std::array<std::string_view, 3> kLocalSources = {"local", "launcher", "wellknown"};

// The externalIds key that holds a game's launcher id, by its source.
std::optional<std::string_view> provider_id_key(const KnownGame& game) {
  const auto has = [&game](std::string_view key) { return game.external_ids.contains(std::string(key)); };
  const std::string_view source = game.source;
  if (source == "steam") return "steamAppId";
  if (source == "epic") return "epicCatalogItemId";
  if (source == "xbox") return has("packageFamilyName") ? "packageFamilyName" : "xboxTitle";
  if (source == "itch") return has("itchCaveId") ? "itchCaveId" : "itchSlug";
  // The Amazon scanner keeps the product id as amazonAsin.
  if (source == "amazon") return has("amazonProductId") ? "amazonProductId" : "amazonAsin";
  if (source == "heroic") return "heroicAppName";
  if (source == "playnite") return "playniteGameId";
  if (source == "rockstar") return "rockstarTitleId";
  return std::nullopt;
}

std::string provider_game_id(const KnownGame& game) {
  if (const auto key = provider_id_key(game)) {
    if (const auto found = game.external_ids.find(std::string(*key)); found != game.external_ids.end()) {
      return found->second;
    }
  }
  const auto colon = game.id.find(':');
  return colon == std::string::npos ? game.id : game.id.substr(colon + 1);
}

}  // namespace

std::span<const std::string_view> provider_accepted_sources(std::string_view provider_id) {
  if (provider_id == "local") return kLocalSources;
  const auto found = std::find(kLauncherIds.begin(), kLauncherIds.end(), provider_id);
  if (found == kLauncherIds.end()) return {};
  return {found, 1};
}

std::string_view evidence_source_prefix(std::string_view evidence) {
  return evidence.substr(0, evidence.find(':'));
}

bool is_minecraft_title(const KnownGame& game) {
  return to_lower_unicode(game.name).find("minecraft") != std::string::npos ||
         to_lower_unicode(game.id).find("minecraft") != std::string::npos;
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
  std::sort(out.sources.begin(), out.sources.end());
  out.sources.erase(std::unique(out.sources.begin(), out.sources.end()), out.sources.end());
  return out;
}

bool provider_list_filter(std::string_view provider_id, const KnownGame& game,
                          const LauncherInstalledProbe& minecraft_installed) {
  if (provider_id == "local") return !is_minecraft_title(game);
  if (provider_id == "minecraft") return is_minecraft_title(game) && minecraft_installed();
  return true;
}

std::vector<ProviderGame> filter_provider_games(std::span<const KnownGame> catalog,
                                                std::span<const std::string_view> accepted_sources,
                                                std::string_view provider_id,
                                                const LauncherInstalledProbe& minecraft_installed) {
  std::vector<ProviderGame> games;
  if (accepted_sources.empty()) return games;
  for (const KnownGame& game : catalog) {
    const bool accepted =
        std::find(accepted_sources.begin(), accepted_sources.end(), game.source) != accepted_sources.end();
    if (accepted && provider_list_filter(provider_id, game, minecraft_installed)) {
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
