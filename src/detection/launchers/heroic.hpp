#pragma once
// The Heroic Games Launcher: per-game configuration files (one game per
// ".json" file of heroic/GamesConfig and heroic/store_cache) and the
// installed-games list of its Epic backend
// (heroic/legendaryConfig/legendary/installed.json), read as text: values
// are found by their key's quoted name, not by a JSON reader, so that a
// file Heroic is half-way through writing still gives what it holds.
//
// Sources, in order: those below APPDATA (Heroic inside the prefix), then
// those of Heroic on Linux in the Linux user's folders: its configuration
// folder $XDG_CONFIG_HOME/heroic (by default ~/.config/heroic) and the one
// of its Flatpak, ~/.var/app/com.heroicgameslauncher.hgl/config/heroic.
// Those are read through their Windows paths (Z:\home\...), and the Linux
// install folders they name are written as Windows paths through the drive
// map, so that the catalogue compares them with every other launcher's.
//
// Records carry confidence 0.9; of records with the same id the first
// stands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"

namespace quorlane::detection::launchers {

inline constexpr float kHeroicConfidence = 0.9F;

// One data path that exists: a configuration folder or an installed-games
// list (by what it is on disk), and whether Heroic on Linux wrote it.
struct HeroicSource {
  std::string path;
  bool linux_native = false;

  bool operator==(const HeroicSource&) const = default;
};

[[nodiscard]] std::vector<HeroicSource> heroic_sources(const platform::winside::WindowsSide& windows);

// The paths of heroic_sources: the provider's fingerprint paths.
[[nodiscard]] std::vector<std::string> heroic_data_paths(const platform::winside::WindowsSide& windows);

// The text of a JSON string that starts just past its opening quote, its
// escapes decoded (\uXXXX pairs joined, an unpaired surrogate as U+FFFD;
// an unknown escape kept as written), up to its first unescaped quote or
// the end of `text`. `end` is set to the offset of that quote, or to the
// size of `text` when there is none.
[[nodiscard]] std::string decode_json_string(std::string_view text, std::size_t& end);

// The string value of the first occurrence of the quoted key in the text:
// after the key, the first ':', then the first '"', up to the closing
// quote, escapes decoded. Nothing when one of them is missing.
[[nodiscard]] std::optional<std::string> heroic_json_field(std::string_view text, std::string_view key);

// The record of one configuration file from its stem and its text.
[[nodiscard]] providers::KnownGame heroic_config_record(std::string_view stem, std::string_view text);

// The records of an installed-games list, one per "install_path" that
// names a folder; each titled by the "title" of the JSON object around it
// ("Heroic Game" when it has none).
[[nodiscard]] std::vector<providers::KnownGame> heroic_installed_records(std::string_view text);

// The provider `heroic`.
[[nodiscard]] std::vector<providers::KnownGame> scan_heroic(const providers::ScanContext& context);

}  // namespace quorlane::detection::launchers
