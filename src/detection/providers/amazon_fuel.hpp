#pragma once
// The Amazon Games "fuel.json" of an installed game: how it starts, its
// title and its product id.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/record.hpp"

namespace quorlane::detection::providers {

struct FuelMain {
  std::optional<std::string> command;  // the executable, relative to the game folder
  std::optional<std::vector<std::string>> args;

  bool operator==(const FuelMain&) const = default;
};

struct FuelMetadata {
  std::optional<std::string> title;
  std::optional<std::string> id;

  bool operator==(const FuelMetadata&) const = default;
};

struct FuelManifest {
  std::optional<FuelMain> main;
  std::optional<FuelMetadata> metadata;

  bool operator==(const FuelManifest&) const = default;
};

// Every member may be missing or null; an array fills them in order and
// may stop early.
inline auto wire_record(wire::Tag<FuelMain>) {
  return wire::record<FuelMain>("FuelMain",  //
                                wire::defaulted("Command", &FuelMain::command),
                                wire::defaulted("Args", &FuelMain::args));
}

inline auto wire_record(wire::Tag<FuelMetadata>) {
  return wire::record<FuelMetadata>("FuelMetadata",  //
                                    wire::defaulted("Title", &FuelMetadata::title),
                                    wire::defaulted("Id", &FuelMetadata::id));
}

inline auto wire_record(wire::Tag<FuelManifest>) {
  return wire::record<FuelManifest>("FuelManifest",  //
                                    wire::defaulted("Main", &FuelManifest::main),
                                    wire::defaulted("Metadata", &FuelManifest::metadata));
}

// The whole content of one fuel.json as stored, read strictly (a byte-order
// mark fails); the reader's error otherwise.
[[nodiscard]] wire::Result<FuelManifest> parse_fuel_manifest(std::string_view bytes);

}  // namespace quorlane::detection::providers
