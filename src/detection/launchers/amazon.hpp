#pragma once
// Amazon Games: every folder of a library root with a fuel.json manifest is
// one game. The roots: the launcher's own InstallLocation (HKCU) joined with
// "Library", then "Amazon Games\Library", "Games\Amazon Games\Library" and
// "Program Files\Amazon Games\Library" on each drive C to Z, each path once.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::detection::launchers {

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

// The text of a fuel.json as the JSON reader takes it: the Amazon Games
// app writes its own manifests with a UTF-8 byte-order mark and with
// commas before '}' and ']', so a mark at the start and each comma that
// follows a value and comes before '}' or ']' (outside strings) are left
// out. Nothing else is changed: "{,}" and a comma twice still fail.
[[nodiscard]] std::string fuel_text_as_json(std::string_view bytes);

// The whole content of one fuel.json as stored, read strictly once
// fuel_text_as_json has taken out its mark and its trailing commas; the
// reader's error otherwise.
[[nodiscard]] Result<FuelManifest> parse_fuel_manifest(std::string_view bytes);

inline constexpr std::string_view kAmazonLauncherKey = R"(Software\Amazon Games\Amazon Games)";
inline constexpr std::array<std::string_view, 3> kAmazonDriveLibraries = {
    R"(Amazon Games\Library)", R"(Games\Amazon Games\Library)", R"(Program Files\Amazon Games\Library)"};

// The library roots that exist, in order.
[[nodiscard]] std::vector<std::string> amazon_library_roots(const platform::winside::WindowsSide& windows);

// The record of a game folder's manifest; none without a Main.Command text.
// The name and game key fall back to the folder's name ("Amazon Game" when
// that is not valid Unicode). Its id and source are `source`'s.
[[nodiscard]] std::optional<providers::KnownGame> amazon_game_record(const FuelManifest& manifest,
                                                                     std::string_view folder,
                                                                     std::string_view folder_name,
                                                                     std::string_view source);

// The provider `amazon`: the games of the roots, in root and listing order.
[[nodiscard]] std::vector<providers::KnownGame> scan_amazon(const providers::ScanContext& context);

}  // namespace quorlane::detection::launchers
