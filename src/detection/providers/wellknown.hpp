#pragma once
// The well-known games: widely played games with the executable names of
// their game processes. Their provider contributes all of them on every
// scan, installed or not, so that the process tick can recognise
// them where no launcher scan found them.

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"

namespace quorlane::detection::providers {

struct WellKnownGame {
  std::string_view key;  // the id after the source and ':'
  std::string_view name;
  // One to three executable names, in order; unused places stay empty.
  std::array<std::string_view, 3> executables;
  std::string_view color;  // empty: icon_color_for(id)

  // The executable names, without the unused places.
  [[nodiscard]] std::span<const std::string_view> executable_names() const;
};

extern const std::array<WellKnownGame, 32> kWellKnownGames;

// One new record per row, in row order, from known_game_default() with the
// id "<source>:<key>", the row's name, executables and colour, and `source`;
// the texts as they stand.
[[nodiscard]] std::vector<KnownGame> build_known_game_records(std::span<const WellKnownGame> rows,
                                                              std::string_view source);

// The scan of the well-known games: every row of kWellKnownGames, under
// the scan's source. It reads nothing from the machine.
[[nodiscard]] std::vector<KnownGame> scan_wellknown(const ScanContext& context);

}  // namespace quorlane::detection::providers
