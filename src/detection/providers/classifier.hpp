#pragma once
// Whether an executable outside the catalogue looks like a game, and the
// name it is shown under. Used for running processes and for the
// executables the local scan finds.

#include <optional>
#include <string>
#include <string_view>

#include "detection/scan/exe_version.hpp"

namespace quorlane::detection::providers {

struct CandidateScore {
  bool excluded = false;
  float score = 0.0f;  // 0 when excluded, else within [0, 1]

  bool operator==(const CandidateScore&) const = default;
};

// Excludes system processes and folders, shells, editors, browsers, chat
// and media programs, crash handlers and set-ups, this program itself, the
// tools of hardware and software vendors, the programs of the
// compatibility stack (compat_stack.hpp) and what is never an unknown game
// by not_a_game.hpp (the launchers' programs of their provider rows, a
// game's helpers);
// otherwise scores (in 32-bit float arithmetic) from the path's
// install-root markers and Program Files, the name's hints, engine words
// of the version texts, a product name and a certificate table. `version`
// absent: the executable has no readable version resource.
[[nodiscard]] CandidateScore score_unknown_candidate(std::string_view exe_name,
                                                     std::optional<std::string_view> exe_path,
                                                     const std::optional<ExeVersionInfo>& version);

// The trimmed product name, else the trimmed file description, else a
// title made from the file stem ("My_Game-Win64-Shipping.exe" gives
// "My Game"); the unchanged stem when the title comes out empty.
[[nodiscard]] std::string unknown_display_name(std::string_view exe_name,
                                               const std::optional<ExeVersionInfo>& version);

}  // namespace quorlane::detection::providers
