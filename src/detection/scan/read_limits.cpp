/*
 * Measures the texts of a record against the size limits and sifts a list of records by the
 * result. The two overloads of fits let plain and optional fields stand in one chain of
 * conditions, which ends at the first text that is too long. One such text costs the whole record;
 * nothing is shortened to fit.
 */
#include "detection/scan/read_limits.hpp"

#include <algorithm>

namespace quorlane::detection::providers {

namespace {

// Counts bytes, not characters, and the limit itself still passes: 4096 bytes fit kNameTextLimit,
// 4097 do not.
bool fits(const std::string& text, std::size_t limit) { return text.size() <= limit; }

// An absent text passes, so a record is not dropped for a field it lacks.
bool fits(const std::optional<std::string>& text, std::size_t limit) {
  return !text || text->size() <= limit;
}

}  // namespace

bool within_text_limits(const KnownGame& game) {
  const auto name = [](const std::string& text) { return fits(text, kNameTextLimit); };
  return fits(game.id, kNameTextLimit) && fits(game.name, kNameTextLimit) &&
         fits(game.source, kNameTextLimit) && fits(game.version, kNameTextLimit) &&
         fits(game.icon_color, kNameTextLimit) &&
         std::all_of(game.process_names.begin(), game.process_names.end(), name) &&
         fits(game.install_dir, kPathTextLimit) && fits(game.executable_path, kPathTextLimit) &&
         fits(game.icon_url, kPathTextLimit) && fits(game.cover_url, kPathTextLimit) &&
         std::all_of(game.external_ids.begin(), game.external_ids.end(),
                     [](const auto& id) {
                       return fits(id.first, kNameTextLimit) && fits(id.second, kPathTextLimit);
                     }) &&
         std::all_of(game.evidence.begin(), game.evidence.end(),
                     [](const std::string& line) { return fits(line, kPathTextLimit); }) &&
         fits(game.launch_command, kCommandTextLimit) && fits(game.uninstall_command, kCommandTextLimit) &&
         fits(game.repair_command, kCommandTextLimit);
}

void drop_oversized_records(std::vector<KnownGame>& games) {
  std::erase_if(games, [](const KnownGame& game) { return !within_text_limits(game); });
}

}  // namespace quorlane::detection::providers
