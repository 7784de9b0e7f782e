#pragma once
// The Heroic Games Launcher: the games its backends have installed, by
// their installed lists (legendaryConfig/legendary/installed.json of its
// Epic backend, gog_store/installed.json and nile_config/nile/installed.json
// of its GOG and Amazon ones). Only those lists say what is installed: the
// store's caches (store_cache: legendary_library.json, gog_library.json,
// nile_library.json) list a whole library, installed or not, and give only
// the titles the GOG and Amazon lists lack; a per-game settings file of
// GamesConfig (named by the game's app name) is no game of its own and
// gives an installed game only the folder and executable its list lacks.
// The Epic list is read as text: values are found by their key's quoted
// name, not by a JSON reader, so that a file Heroic is half-way through
// writing still gives what it holds; each install there is titled by the
// "title" of the JSON object around it and named by its "app_name" (else
// the key that holds that object). The other files are JSON.
//
// Sources, in order: those below APPDATA (Heroic inside the prefix), then
// those of Heroic on Linux in the Linux user's folders: its configuration
// folder $XDG_CONFIG_HOME/heroic (by default ~/.config/heroic) and the one
// of its Flatpak, ~/.var/app/com.heroicgameslauncher.hgl/config/heroic.
// Those are read through their Windows paths (Z:\home\...), and the Linux
// install folders they name are written as Windows paths through the drive
// map, so that the catalogue compares them with every other launcher's.
//
// Records carry confidence 0.9, the app name as heroicAppName (the id
// Heroic launches a game by) and the executable the list names; of records
// with the same id the first stands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"

namespace quorlane::detection::launchers {

inline constexpr float kHeroicConfidence = 0.9F;

// One data path that exists, what it holds, and whether Heroic on Linux
// wrote it.
struct HeroicSource {
  enum class Kind { settings, store_cache, epic_installed, gog_installed, amazon_installed };
  std::string path;
  bool linux_native = false;
  Kind kind = Kind::settings;

  bool operator==(const HeroicSource&) const = default;
};

// One install of an installed list.
struct HeroicInstall {
  std::optional<std::string> app_name;
  std::optional<std::string> title;
  std::string install_path;
  std::optional<std::string> executable;  // relative to the install folder
};

// Its record: id "<source>:" and the slug of the title ("Heroic Game" when
// it has none), the folder, the executable's file name and path when the
// list names one, heroicAppName.
[[nodiscard]] providers::KnownGame heroic_install_record(const HeroicInstall& install,
                                                         std::string_view source);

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

// The records of the Epic backend's installed list, one per "install_path"
// that names a folder; each titled by the "title" of the JSON object around
// it ("Heroic Game" when it has none), with that object's app name and
// executable; under `source`.
[[nodiscard]] std::vector<providers::KnownGame> heroic_installed_records(std::string_view text,
                                                                         std::string_view source);

// The provider `heroic`.
[[nodiscard]] std::vector<providers::KnownGame> scan_heroic(const providers::ScanContext& context);

}  // namespace quorlane::detection::launchers
