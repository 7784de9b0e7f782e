#include "detection/records.hpp"

#include <algorithm>

namespace quorlane::detection {

namespace {

// Whether `a` strictly precedes `b` in the primary order.
bool precedes(const RunningGame& a, const RunningGame& b) {
  if (a.started_at != b.started_at) return a.started_at > b.started_at;
  if (a.known != b.known) return a.known;
  return a.confidence > b.confidence;  // false for NaN on either side: a tie
}

constexpr std::size_t kInsertionSortLimit = 20;

}  // namespace

RunningGame clone_running_game(const RunningGame& game) { return game; }

void sort_primary_candidates(std::vector<std::reference_wrapper<const RunningGame>>& games) {
  const auto before = [](const RunningGame& a, const RunningGame& b) { return precedes(a, b); };
  if (games.size() > kInsertionSortLimit) {
    std::ranges::stable_sort(games, before, [](const auto& ref) -> const RunningGame& { return ref.get(); });
    return;
  }
  // Each entry moves towards the front only past entries it strictly precedes.
  for (std::size_t i = 1; i < games.size(); ++i) {
    auto moving = games[i];
    std::size_t at = i;
    while (at > 0 && precedes(moving.get(), games[at - 1].get())) {
      games[at] = games[at - 1];
      --at;
    }
    games[at] = moving;
  }
}

std::string running_game_json(const RunningGame& game) { return wire::to_json(game); }

std::string snapshot_json(const DetectionSnapshot& snapshot) { return wire::to_json(snapshot); }

}  // namespace quorlane::detection
