#pragma once
// Self-update: the update manifest at the configured endpoint, this
// platform's entry, the download, and the install, which checks the
// signature against the program's public key before it replaces the
// program's file in one rename.
//
// Manifest (JSON):
//   {"version": "2.0.8", "notes": "...", "pub_date": "2025-05-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}
// "notes" and "pub_date" are optional; other members are skipped. An update
// is offered only when "version" is a newer semantic version than the
// program's, and its file only over https.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/plugins/resources.hpp"
#include "framework/plugins/semver.hpp"
#include "platform/http_client.hpp"
#include "platform/minisign.hpp"
#include "platform/result.hpp"
#include "wire/reader.hpp"

namespace quorlane::framework::plugins {

// The signature check lives in the platform layer, shared with the mobile
// runtime's manifest.
using platform::decode_base64;
using platform::MinisignPublicKey;
using platform::parse_minisign_public_key;
using platform::parse_minisign_signature;
using platform::verify_minisign;

// This platform's key in the manifest's "platforms".
[[nodiscard]] std::string_view update_target();

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;           // base64 of the minisign public key file
  std::string current_version;  // the program's version
  std::string target = std::string(update_target());
  std::filesystem::path program;  // the file an install replaces
  std::uint64_t max_download_bytes = 1024ull * 1024 * 1024;
};

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

// An update that `check` found: a resource, so that the page can download
// and install it by its id.
struct FoundUpdate final : Resource {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  PlatformEntry entry;
  wire::Json raw;  // the manifest as it came
  std::mutex mutex;
  std::optional<std::string> downloaded;  // the file, once downloaded

  // {"rid", "currentVersion", "version", "date", "body", "rawJson"}
  [[nodiscard]] wire::Json describe(ResourceId rid) const;
};

struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;  // summed up to at least kProgressStep bytes
  std::function<void()> finished;
};
inline constexpr std::uint64_t kProgressStep = 256 * 1024;

class Updater {
 public:
  // Fails when the built-in public key or version cannot be read.
  static Result<Updater> make(UpdaterSettings settings, platform::HttpClient& http);

  // The newer update, none when the manifest offers nothing newer.
  Result<std::optional<std::shared_ptr<FoundUpdate>>> check(std::optional<std::chrono::milliseconds> timeout);
  Status download(FoundUpdate& update, const DownloadProgress& progress);
  // Verifies the downloaded file, then replaces the program with it.
  Status install(FoundUpdate& update);

  [[nodiscard]] const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, platform::HttpClient& http, MinisignPublicKey key, SemVer current)
      : settings_(std::move(settings)), http_(&http), key_(key), current_(std::move(current)) {}

  UpdaterSettings settings_;
  platform::HttpClient* http_;
  MinisignPublicKey key_;
  SemVer current_;
};

// Replaces `target` with `bytes` as an executable file: a temporary file
// beside it, flushed, then renamed over it.
[[nodiscard]] Status replace_program(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quorlane::framework::plugins
