#pragma once
// Catalogue entries for tests: a default entry with the fields a test names.

#include <map>
#include <string>
#include <utility>

#include "detection/scan/known_game.hpp"

namespace quorlane::testing {

inline detection::providers::KnownGame game(std::string id, std::string source, std::string name = "Game",
                                            std::map<std::string, std::string> external_ids = {}) {
  detection::providers::KnownGame g = detection::providers::known_game_default();
  g.id = std::move(id);
  g.source = std::move(source);
  g.name = std::move(name);
  g.external_ids = std::move(external_ids);
  return g;
}

}  // namespace quorlane::testing
