/*
 * Pairs plain structs and enumerations with functions that describe their wire form: a name, then
 * key texts tied to member pointers, or value texts tied to enumerators. The functions are
 * overloads told apart by their Tag argument, and they share a namespace with the types so that
 * argument-dependent lookup can find them. The order of the listed fields matters, since it sets
 * the order of keys in written text and of elements when a record stands in an array. Together the
 * records exercise required, optional and defaulted fields over strings, numbers, lists, a map,
 * enumerations and a raw Json value.
 */
#pragma once
// Records shaped like the program's own (a launch request, a start profile, a
// catalogue entry, a clip, an asset entry ...), declared on the record
// toolkit for the wire tests and benchmarks. The real records live with
// their subsystems.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/record.hpp"

namespace quorlane::wire::sample {

struct LaunchRequest {
  std::string providerId;
  std::string providerGameId;
  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// Inline, so that several source files can include the header without clashing definitions. The
// key texts are independent of the member names: renaming a member leaves the wire form alone,
// while editing a string changes it.
inline auto wire_record(Tag<LaunchRequest>) {
  return record<LaunchRequest>("LaunchRequest", required("providerId", &LaunchRequest::providerId),
                               required("providerGameId", &LaunchRequest::providerGameId));
}

struct StartProfile {
  std::string id;
  std::uint32_t ramMb = 0;
  std::uint32_t vcpu = 0;
  std::string gpuMode;
};

inline auto wire_record(Tag<StartProfile>) {
  return record<StartProfile>("StartProfile", required("id", &StartProfile::id),
                              required("ramMb", &StartProfile::ramMb), required("vcpu", &StartProfile::vcpu),
                              required("gpuMode", &StartProfile::gpuMode));
}

// An empty keep and a keep of 0 are different states, so a reader of this struct must ask whether
// there is a value before using it.
struct PrunePolicy {
  std::optional<std::uint32_t> keep;
};

inline auto wire_record(Tag<PrunePolicy>) {
  return record<PrunePolicy>("PrunePolicy", optional("keep", &PrunePolicy::keep));
}

struct InstallRequest {
  std::string packageName;
  std::optional<std::string> apkPath;
};

inline auto wire_record(Tag<InstallRequest>) {
  return record<InstallRequest>("InstallRequest", required("packageName", &InstallRequest::packageName),
                                optional("apkPath", &InstallRequest::apkPath));
}

struct ReplaySettings {
  std::string obsHost;
  // Sixteen bits, so the largest value that fits is 65535, unlike the 32-bit numbers below.
  std::uint16_t obsPort = 0;
  std::optional<std::string> obsPassword;
  std::uint32_t maxStorageGb = 0;
  std::uint32_t defaultSeconds = 0;
};

inline auto wire_record(Tag<ReplaySettings>) {
  return record<ReplaySettings>("ReplaySettings", required("obsHost", &ReplaySettings::obsHost),
                                required("obsPort", &ReplaySettings::obsPort),
                                optional("obsPassword", &ReplaySettings::obsPassword),
                                required("maxStorageGb", &ReplaySettings::maxStorageGb),
                                required("defaultSeconds", &ReplaySettings::defaultSeconds));
}

// A catalogue entry: the first eight fields must stand in an array, the
// rest may be left off its end.
struct Game {
  std::string id;
  std::string name;
  std::vector<std::string> processNames;
  std::optional<std::string> installDir;
  std::optional<std::string> iconUrl;
  std::optional<std::string> coverUrl;
  // The starting texts of iconColor and source serve a Game built in code. Both fields are listed
  // as required with no fallback, so these texts do not stand in for elements missing from an
  // array.
  std::string iconColor = "#3aa1ff";
  std::string source = "unknown";
  std::unordered_map<std::string, std::string> externalIds;
  std::optional<std::string> executablePath;
  std::optional<std::uint64_t> installSizeBytes;
  std::optional<std::string> version;
  std::optional<std::string> launchCommand;
  std::optional<std::string> uninstallCommand;
  std::optional<std::string> repairCommand;
  std::optional<std::int64_t> lastPlayedAt;
  float confidence = 0.6F;
  std::vector<std::string> evidence;
  // Compares member by member. Two externalIds maps with the same pairs are equal whatever their
  // iteration order, but confidence must match exactly, and a NaN there makes a Game unequal even
  // to itself.
  friend bool operator==(const Game&, const Game&) = default;
};

inline auto wire_record(Tag<Game>) {
  // Keep the defaulted fields last: an array can only be cut short at its end, so a required field
  // placed behind them would make the places before it compulsory too. The fallback given for
  // confidence is 0.0F although a new Game starts at 0.6F, so the two starting points are not
  // interchangeable.
  return record<Game>(
      "KnownGame", required("id", &Game::id), required("name", &Game::name),
      required("processNames", &Game::processNames), optional("installDir", &Game::installDir),
      optional("iconUrl", &Game::iconUrl), optional("coverUrl", &Game::coverUrl),
      required("iconColor", &Game::iconColor), required("source", &Game::source),
      defaulted("externalIds", &Game::externalIds), defaulted("executablePath", &Game::executablePath),
      defaulted("installSizeBytes", &Game::installSizeBytes), defaulted("version", &Game::version),
      defaulted("launchCommand", &Game::launchCommand),
      defaulted("uninstallCommand", &Game::uninstallCommand),
      defaulted("repairCommand", &Game::repairCommand), defaulted("lastPlayedAt", &Game::lastPlayedAt),
      defaulted("confidence", &Game::confidence, 0.0F), defaulted("evidence", &Game::evidence));
}

struct Clip {
  std::string id;
  std::string title;
  std::optional<std::string> gameId;
  std::uint32_t durationSec = 0;
  std::uint32_t fileSizeMb = 0;
  std::int64_t createdAt = 0;
  std::string localPath;
  bool favorite = false;
  std::string uploadStatus;
  std::optional<std::string> remoteUrl;
  std::optional<std::string> thumbnailColor;
  friend bool operator==(const Clip&, const Clip&) = default;
};

inline auto wire_record(Tag<Clip>) {
  // An empty gameId, remoteUrl or thumbnailColor still gets its key when written, with null as the
  // value. Reordering this list changes the text that the writer tests expect.
  return record<Clip>("LocalClip", required("id", &Clip::id), required("title", &Clip::title),
                      optional("gameId", &Clip::gameId), required("durationSec", &Clip::durationSec),
                      required("fileSizeMb", &Clip::fileSizeMb), required("createdAt", &Clip::createdAt),
                      required("localPath", &Clip::localPath), required("favorite", &Clip::favorite),
                      required("uploadStatus", &Clip::uploadStatus), optional("remoteUrl", &Clip::remoteUrl),
                      optional("thumbnailColor", &Clip::thumbnailColor));
}

// Scoped enumerations keep the enumerators required and optional from clashing with the toolkit
// functions of the same names used in this header.
enum class AssetKind { required, optional };
enum class AssetCompression { raw, zip };

inline auto wire_enum(Tag<AssetKind>) {
  // Each text is bound to its enumerator by a pair, not by position, so a new enumerator needs a
  // pair of its own here.
  return enumeration<AssetKind>("AssetKind",
                                {{"required", AssetKind::required}, {"optional", AssetKind::optional}});
}

inline auto wire_enum(Tag<AssetCompression>) {
  return enumeration<AssetCompression>("AssetCompression",
                                       {{"raw", AssetCompression::raw}, {"zip", AssetCompression::zip}});
}

struct AssetSpec {
  std::string id;
  AssetKind kind = AssetKind::required;
  std::vector<std::string> platforms;
  std::string url;
  std::string sha256;
  std::uint64_t sizeBytes = 0;
  AssetCompression compression = AssetCompression::raw;
  std::string extractTo;
  std::string entryFile;
};

inline auto wire_record(Tag<AssetSpec>) {
  // The fallback for compression is raw, the same value a new AssetSpec holds; change one and the
  // other must follow to keep them equal. kind has a starting value too, but is still listed as
  // required.
  return record<AssetSpec>(
      "AssetSpec", required("id", &AssetSpec::id), required("kind", &AssetSpec::kind),
      defaulted("platforms", &AssetSpec::platforms), required("url", &AssetSpec::url),
      required("sha256", &AssetSpec::sha256), required("sizeBytes", &AssetSpec::sizeBytes),
      defaulted("compression", &AssetSpec::compression, AssetCompression::raw),
      required("extractTo", &AssetSpec::extractTo), required("entryFile", &AssetSpec::entryFile));
}

// A library action: every field may be missing, also off the end of an array.
struct Action {
  std::optional<std::string> Path;
  std::optional<bool> IsPlayAction;
  std::optional<Json> Type;
};

inline auto wire_record(Tag<Action>) {
  // All three use defaulted rather than optional, because an optional field still has to hold its
  // place in an array, as installDir does in Game.
  return record<Action>("PlayniteAction", defaulted("Path", &Action::Path),
                        defaulted("IsPlayAction", &Action::IsPlayAction), defaulted("Type", &Action::Type));
}

}  // namespace quorlane::wire::sample
