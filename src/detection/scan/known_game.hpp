#pragma once
// One catalogue entry: one game as one provider found it.
//
// Every scan starts its records from known_game_default() (the member
// initialisers below) and sets what it knows. The catalogue cache file
// holds the entries in their JSON form: an object with all 18 members in
// declared order, absent values as null, `confidence` as the shortest text
// of its 32-bit value.
//
// Reading accepts the object form (members in any order, unknown keys
// skipped, a known key twice fails, the five required members `id`, `name`,
// `processNames`, `iconColor`, `source` checked in that order) and the
// positional form: an array of the values in declared order, of which the
// first eight (`id` to `source`) must be there and the last ten
// (`externalIds` to `evidence`) may be left off from the end. Whatever is
// missing takes what a missing key gives: absent, an empty map or list,
// and `confidence` 0.0 (not the 0.6 of a new record).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::detection::providers {

// The start confidence of a record whose producer set none.
inline constexpr float kStartConfidence = 0.6F;
inline constexpr const char* kDefaultIconColor = "#3aa1ff";

struct KnownGame {
  std::string id;  // "<source>:<key>", e.g. "steam:570"
  std::string name;
  std::vector<std::string> process_names;  // executable file names, as found
  std::optional<std::string> install_dir;
  std::optional<std::string> icon_url;
  std::optional<std::string> cover_url;
  std::string icon_color = kDefaultIconColor;
  std::string source = "unknown";
  std::map<std::string, std::string> external_ids;
  std::optional<std::string> executable_path;
  std::optional<std::uint64_t> install_size_bytes;
  std::optional<std::string> version;
  std::optional<std::string> launch_command;
  std::optional<std::string> uninstall_command;
  std::optional<std::string> repair_command;
  std::optional<std::int64_t> last_played_at;  // ms since the Unix epoch
  float confidence = kStartConfidence;
  std::vector<std::string> evidence;  // "<source>:<key>" per record merged in

  bool operator==(const KnownGame&) const = default;
};

[[nodiscard]] KnownGame known_game_default();

// A confidence that JSON can hold: not-a-number and -infinity become 0.0,
// +infinity 1.0; finite values stay as they are.
[[nodiscard]] float finite_confidence(float confidence);

// Appends the compact JSON object of the record. A confidence that is not
// finite is written as finite_confidence() gives it, so that the text can
// be read back. Catalogue files are written through this function.
void serialize_known_game(const KnownGame& game, std::string& out);

// One record from the reader's position (object or positional form).
[[nodiscard]] Status deserialize_known_game(wire::TextReader& reader, KnownGame& out);

// A JSON array of records, in array order; the first failing element fails
// the whole list.
[[nodiscard]] Status deserialize_known_game_list(wire::TextReader& reader, std::vector<KnownGame>& out);

inline auto wire_record(wire::Tag<KnownGame>) {
  using G = KnownGame;
  using wire::defaulted;
  using wire::optional;
  using wire::required;
  return wire::record<G>(
      "KnownGame", required("id", &G::id), required("name", &G::name),
      required("processNames", &G::process_names), optional("installDir", &G::install_dir),
      optional("iconUrl", &G::icon_url), optional("coverUrl", &G::cover_url),
      required("iconColor", &G::icon_color), required("source", &G::source),
      defaulted("externalIds", &G::external_ids), defaulted("executablePath", &G::executable_path),
      defaulted("installSizeBytes", &G::install_size_bytes), defaulted("version", &G::version),
      defaulted("launchCommand", &G::launch_command), defaulted("uninstallCommand", &G::uninstall_command),
      defaulted("repairCommand", &G::repair_command), defaulted("lastPlayedAt", &G::last_played_at),
      defaulted("confidence", &G::confidence, 0.0F), defaulted("evidence", &G::evidence));
}

}  // namespace quorlane::detection::providers
