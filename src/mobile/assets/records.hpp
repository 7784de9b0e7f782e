#pragma once
// The records of the mobile runtime's assets: the published runtime manifest
// with its asset entries, the installed-assets file ("installed.json") with
// its asset records, and the install progress.
//
// Every one is declared once for the wire toolkit: the manifest and the
// installed-assets file are read strictly from their bytes (any order, a
// known key twice fails, unknown keys skipped, the array form by position),
// the installed-assets file and the progress are written from the same
// declarations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::mobile::assets {

// ---------------------------------------------------------------- runtime manifest

enum class AssetKind : std::uint8_t { required, optional };
enum class AssetCompression : std::uint8_t { raw, zip };

inline auto wire_enum(wire::Tag<AssetKind>) {
  return wire::enumeration<AssetKind>("AssetKind",
                                      {{"required", AssetKind::required}, {"optional", AssetKind::optional}});
}
inline auto wire_enum(wire::Tag<AssetCompression>) {
  return wire::enumeration<AssetCompression>(
      "AssetCompression", {{"raw", AssetCompression::raw}, {"zip", AssetCompression::zip}});
}

// One downloadable asset of the runtime.
struct AssetSpec {
  std::string id;
  AssetKind kind = AssetKind::required;  // read and checked; nothing depends on it
  std::vector<std::string> platforms;    // empty: every platform
  std::string url;
  std::string sha256;  // hexadecimal, compared without regard to case
  std::uint64_t sizeBytes = 0;
  AssetCompression compression = AssetCompression::raw;
  std::string extractTo;  // relative to the runtime folder
  std::string entryFile;  // relative to extractTo
};

inline auto wire_record(wire::Tag<AssetSpec>) {
  return wire::record<AssetSpec>(
      "AssetSpec", wire::required("id", &AssetSpec::id), wire::required("kind", &AssetSpec::kind),
      wire::defaulted("platforms", &AssetSpec::platforms), wire::required("url", &AssetSpec::url),
      wire::required("sha256", &AssetSpec::sha256), wire::required("sizeBytes", &AssetSpec::sizeBytes),
      wire::defaulted("compression", &AssetSpec::compression, AssetCompression::raw),
      wire::required("extractTo", &AssetSpec::extractTo), wire::required("entryFile", &AssetSpec::entryFile));
}

struct RuntimeManifest {
  std::string runtimeVersion;
  std::string publishedAt;  // carried, not interpreted
  std::optional<std::string> notes;
  std::vector<AssetSpec> assets;
};

inline auto wire_record(wire::Tag<RuntimeManifest>) {
  return wire::record<RuntimeManifest>(
      "RuntimeManifest", wire::required("runtimeVersion", &RuntimeManifest::runtimeVersion),
      wire::required("publishedAt", &RuntimeManifest::publishedAt),
      wire::defaulted("notes", &RuntimeManifest::notes), wire::required("assets", &RuntimeManifest::assets));
}

// The platform key of this build's assets.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// The whole response body as one manifest; errors end in their position.
[[nodiscard]] Result<RuntimeManifest> deserialize_runtime_manifest(std::string_view body);

// True when the entry is meant for this platform: no platforms named, or
// kPlatformKey among them (exactly, with letter case).
[[nodiscard]] bool applies_to_this_platform(const AssetSpec& asset);

// ---------------------------------------------------------------- installed-assets file

struct InstalledAsset {
  std::string id;
  std::string sha256;  // as the manifest wrote it
  std::uint64_t sizeBytes = 0;
  std::string extractTo;
  std::string entryFile;
  // How it was installed: a raw asset's entry file is the download itself,
  // whose digest is `sha256`; an archive's files have no digest here. None:
  // a record of an earlier version, which did not say.
  std::optional<AssetCompression> compression{};
  friend bool operator==(const InstalledAsset&, const InstalledAsset&) = default;
};

inline auto wire_record(wire::Tag<InstalledAsset>) {
  return wire::record<InstalledAsset>("InstalledAsset", wire::required("id", &InstalledAsset::id),
                                      wire::required("sha256", &InstalledAsset::sha256),
                                      wire::required("sizeBytes", &InstalledAsset::sizeBytes),
                                      wire::required("extractTo", &InstalledAsset::extractTo),
                                      wire::required("entryFile", &InstalledAsset::entryFile),
                                      wire::defaulted("compression", &InstalledAsset::compression));
}

// The content of installed.json. Times are milliseconds since the Unix epoch.
struct InstalledManifest {
  std::string runtime_version;
  std::int64_t installed_at = 0;
  std::int64_t last_verified_at = 0;
  std::optional<std::int64_t> last_repair_at;
  std::optional<std::int64_t> last_update_check_at;
  bool signature_verified = false;
  std::vector<InstalledAsset> assets;
  friend bool operator==(const InstalledManifest&, const InstalledManifest&) = default;
};

inline auto wire_record(wire::Tag<InstalledManifest>) {
  return wire::record<InstalledManifest>(
      "InstalledManifest", wire::required("runtime_version", &InstalledManifest::runtime_version),
      wire::required("installed_at", &InstalledManifest::installed_at),
      wire::required("last_verified_at", &InstalledManifest::last_verified_at),
      wire::defaulted("last_repair_at", &InstalledManifest::last_repair_at),
      wire::defaulted("last_update_check_at", &InstalledManifest::last_update_check_at),
      wire::required("signature_verified", &InstalledManifest::signature_verified),
      wire::required("assets", &InstalledManifest::assets));
}

// The bytes of installed.json as one record.
[[nodiscard]] Result<InstalledManifest> deserialize_installed_manifest(std::string_view bytes);
// Pretty (the file) or compact (the answer of mobile_assets_installed).
[[nodiscard]] std::string serialize_installed_manifest(const InstalledManifest& manifest,
                                                       wire::Layout layout = wire::Layout::pretty);

// ---------------------------------------------------------------- install progress

struct AssetInstallProgress {
  std::string phase = "idle";
  std::optional<std::string> assetId;
  std::uint64_t bytesCompleted = 0;
  std::uint64_t bytesTotal = 0;
  std::uint32_t assetIndex = 0;
  std::uint32_t assetCount = 0;
  std::optional<std::string> message;
  friend bool operator==(const AssetInstallProgress&, const AssetInstallProgress&) = default;
};

inline auto wire_record(wire::Tag<AssetInstallProgress>) {
  return wire::record<AssetInstallProgress>(
      "AssetInstallProgress", wire::required("phase", &AssetInstallProgress::phase),
      wire::optional("assetId", &AssetInstallProgress::assetId),
      wire::required("bytesCompleted", &AssetInstallProgress::bytesCompleted),
      wire::required("bytesTotal", &AssetInstallProgress::bytesTotal),
      wire::required("assetIndex", &AssetInstallProgress::assetIndex),
      wire::required("assetCount", &AssetInstallProgress::assetCount),
      wire::optional("message", &AssetInstallProgress::message));
}

// The compact JSON object of a progress record.
[[nodiscard]] std::string serialize_install_progress(const AssetInstallProgress& progress);

}  // namespace quorlane::mobile::assets
