/*
 * Reads one Playnite game from text bytes, leaving parsing and errors to `wire::read_text`.
 */
#include "detection/providers/playnite_records.hpp"

namespace quorlane::detection::providers {

wire::Result<PlayniteGame> deserialize_playnite_game(std::string_view bytes) {
  return wire::read_text<PlayniteGame>(bytes);
}

}  // namespace quorlane::detection::providers
