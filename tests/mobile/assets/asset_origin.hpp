#pragma once
// A publisher of runtime assets for tests: a throw-away CA, the HTTPS test
// server (tests/support/https_server.py, with Range support and its fault
// paths) on 127.0.0.1 serving a folder and logging every GET, minisign key
// pairs made when the test runs, and ZIP archives made with
// make_zip.py. Plus the services that the pipeline gets in a test.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/assets/asset_services.hpp"
#include "mobile/host/mobile_host.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_system.hpp"
#include "platform/linux/support.hpp"

namespace quorlane::mobile::assets::testing {

class AssetOrigin {
 public:
  // Keys "good" and "other". Throws when a tool or the server fails.
  AssetOrigin();
  ~AssetOrigin();
  AssetOrigin(const AssetOrigin&) = delete;
  AssetOrigin& operator=(const AssetOrigin&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path www() const { return dir() / "www"; }
  [[nodiscard]] std::filesystem::path ca_file() const { return dir() / "ca.crt"; }
  // "https://127.0.0.1:<port>/<path>".
  [[nodiscard]] std::string url(std::string_view path) const;

  void put(std::string_view path, std::string_view bytes) const;
  // Signs www/<path> into www/<path>.sig with the key (prehashed, or the
  // legacy form).
  void sign(std::string_view path, const std::string& key = "good", bool legacy = false) const;
  // The public key setting of a key: base64 of its .pub file.
  [[nodiscard]] std::string public_key(const std::string& key = "good") const;

  // The GETs the server saw since the last clear: "<path> <Range or ->".
  [[nodiscard]] std::vector<std::string> requests() const;
  void clear_requests() const;

  // A ZIP archive at `out` (see make_zip.py for the entries' form).
  void make_zip(const std::filesystem::path& out, const std::string& entries_json) const;

 private:
  platform::testing::TempDir dir_;
  platform::testing::Daemon server_;
  std::string origin_;
};

// The lower-case SHA-256 of a file, by sha256sum.
[[nodiscard]] std::string sha256_of(const std::filesystem::path& file);

// Publishes a whole runtime (version 1.4.0, for linux-x86_64) as
// `manifest`, signed with "good": "qemu" (qemu.zip with the real qemu-img
// as bin/qemu-img, then the entries `more_qemu_entries` in make_zip.py's
// form, without the brackets), "adb" (adb.zip with the real adb) and
// "system-image" (a raw image of 128 KiB).
void publish_runtime(const AssetOrigin& origin, std::string_view manifest = "runtime-manifest.json",
                     std::string_view more_qemu_entries = "");

// One progress event as the emitter saw it.
struct SeenProgress {
  std::string kind;
  std::string severity;
  AssetInstallProgress progress;
};

// Services on the origin's CA: libcurl, a fake disk (plenty of room) and a
// fake clock unless a test swaps them, every progress event kept.
class TestServices {
 public:
  explicit TestServices(const AssetOrigin& origin);
  [[nodiscard]] AssetServices services();
  [[nodiscard]] std::vector<SeenProgress> events() const;
  void clear_events();

  platform::fake::FakeClock clock;
  platform::fake::FakeDiskSpace disk{std::uint64_t{1} << 40};
  bool http_builder_fails = false;

 private:
  std::filesystem::path ca_file_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<SeenProgress>> events_ = std::make_shared<std::vector<SeenProgress>>();
};

// The asset side of a host whose assets come from the origin: the HTTP
// client on the origin's CA, a fake disk with plenty of room, the reset of
// the runtime's assets.
[[nodiscard]] AssetSide origin_asset_side(const AssetOrigin& origin);
// Gives the host a new manager of its runtime folder that reads `manifest`
// of the origin, signed with its "good" key.
void read_manifest_from(MobileHost& host, const AssetOrigin& origin, std::string_view manifest);

// Phases of the events, with their message when there is one: "download:Downloading".
[[nodiscard]] std::vector<std::string> phases(const std::vector<SeenProgress>& events);

}  // namespace quorlane::mobile::assets::testing
