/*
 * Writes catalogue entries as JSON and reads them back through the field list in wire_record,
 * which both directions share. A confidence is made finite on writing, not on reading.
 */
#include "detection/scan/known_game.hpp"
#include "platform/result.hpp"

#include <cmath>

namespace quorlane::detection::providers {

KnownGame known_game_default() { return KnownGame{}; }

float finite_confidence(float confidence) {
  if (std::isnan(confidence)) return 0.0F;
  if (std::isinf(confidence)) return confidence > 0 ? 1.0F : 0.0F;
  return confidence;
}

void serialize_known_game(const KnownGame& game, std::string& out) {
  if (std::isfinite(game.confidence)) {
    wire::append_json(out, game);
    return;
  }
  // The change is made on a copy, so the caller's record keeps its value.
  KnownGame readable = game;
  readable.confidence = finite_confidence(game.confidence);
  wire::append_json(out, readable);
}

Status deserialize_known_game(wire::TextReader& reader, KnownGame& out) { return wire::read(reader, out); }

Status deserialize_known_game_list(wire::TextReader& reader, std::vector<KnownGame>& out) {
  // Filled apart from `out`, so a failing element leaves the caller's list as it was.
  std::vector<KnownGame> games;
  QUORLANE_CHECK(wire::read(reader, games));
  out = std::move(games);
  return {};
}

}  // namespace quorlane::detection::providers
