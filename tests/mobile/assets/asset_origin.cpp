/*
 * Runs a real HTTPS server on the loopback for the asset tests and fills it with archives and
 * signed manifests made by outside tools. The constructor prepares folders, certificates and keys
 * before it starts the server; put, make_zip and sign then write into the served folder while it
 * runs. publish_runtime joins them in the order they depend on each other: files, then their
 * hashes in the manifest, then the signature. TestServices and origin_asset_side supply the code
 * under test with a real HTTP client that knows the server's CA file, and with a fake disk. A
 * failed preparation throws.
 */
#include "mobile/assets/asset_origin.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "mobile/assets/download.hpp"
#include "platform/crypto.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::mobile::assets::testing {

namespace fs = std::filesystem;
using platform::testing::run_tool;

namespace {

// Turns a failed tool run into an exception, since the constructor and the helpers below have no
// other way to report it; gtest then fails the test with the tool's text.
std::string must(std::expected<std::string, std::string> result) {
  if (!result) throw std::runtime_error(result.error());
  return *result;
}

}  // namespace

AssetOrigin::AssetOrigin() {
  const fs::path d = dir();
  fs::create_directories(d / "www");
  fs::create_directories(d / "reports");
  platform::testing::make_loopback_certificates(d);
  const std::string p = d.string();
  // Two key pairs, so that a test can sign with a key other than the one its manager holds. -W
  // makes them without a password, for which minisign would otherwise wait at a prompt.
  for (const char* name : {"good", "other"}) {
    must(run_tool({"minisign", "-G", "-W", "-p", p + "/" + name + ".pub", "-s", p + "/" + name + ".key"}));
  }
  auto started =
      platform::testing::start_https_test_server(d / "www", d / "reports", d, 900, d / "requests.log");
  if (!started) throw std::runtime_error(started.error());
  // Taken over only after a successful start. If the constructor throws before this, the
  // destructor does not run.
  server_ = std::move(started->daemon);
  origin_ = std::move(started->origin);
}

AssetOrigin::~AssetOrigin() { server_.stop(); }

std::string AssetOrigin::url(std::string_view path) const { return fmt::format("{}/{}", origin_, path); }

// The path must be relative: joining a path that starts with a slash would drop the www folder and
// write elsewhere on the disk.
void AssetOrigin::put(std::string_view path, std::string_view bytes) const {
  const fs::path file = www() / path;
  fs::create_directories(file.parent_path());
  // The server is already running, so the file is put in place whole and a request cannot read
  // half of it.
  if (!platform::write_file_atomically(file, bytes))
    throw std::runtime_error("cannot write " + file.string());
}

// Signs the bytes now on disk, so put comes first, and a file that is changed later needs signing
// again. The signature lands next to the file with .sig added, a name given by -x because
// minisign's default is another.
void AssetOrigin::sign(std::string_view path, const std::string& key, bool legacy) const {
  const fs::path file = www() / path;
  std::vector<std::string> argv = {"minisign", "-S",
                                   "-s",       (dir() / (key + ".key")).string(),
                                   "-m",       file.string(),
                                   "-x",       file.string() + ".sig",
                                   "-t",       "quorlane runtime manifest"};
  // Position 2 lies just after -S and before the first option that takes a value, so the flag does
  // not come between an option and its value.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  must(run_tool(argv));
}

// Encodes the whole .pub file, with its comment line, and not just the key inside it.
std::string AssetOrigin::public_key(const std::string& key) const {
  auto bytes = platform::read_whole_file(dir() / (key + ".pub"), UINT64_MAX);
  if (!bytes) throw std::runtime_error("no public key " + key);
  return platform::base64_encode(*bytes);
}

// Keeps the log's order. A line "GET /adb.zip" gives "/adb.zip"; other methods are passed over,
// and a log that cannot be opened gives an empty list.
std::vector<std::string> AssetOrigin::requests() const {
  std::vector<std::string> out;
  std::ifstream log(dir() / "requests.log");
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("GET ")) out.push_back(line.substr(4));
  }
  return out;
}

// Opening with trunc empties the file in place, and the unnamed stream closes it at the end of the
// statement.
void AssetOrigin::clear_requests() const { std::ofstream(dir() / "requests.log", std::ios::trunc); }

// The entries are a JSON array of objects with name, file and mode. It travels as one argument, so
// its quotes and blanks need no escaping.
void AssetOrigin::make_zip(const fs::path& out, const std::string& entries_json) const {
  fs::create_directories(out.parent_path());
  must(run_tool({"/usr/bin/python3", QUORLANE_SOURCE_DIR "/tests/mobile/assets/make_zip.py", out.string(),
                 entries_json}));
}

// sha256sum prints the 64 hex digits first and the file name after them.
std::string sha256_of(const fs::path& file) {
  const std::string line = must(run_tool({"sha256sum", file.string()}));
  return line.substr(0, 64);
}

void publish_runtime(const AssetOrigin& origin, std::string_view manifest,
                     std::string_view more_qemu_entries) {
  const fs::path www = origin.www();
  // JSON has no octal numbers: 493 is 7 * 64 + 5 * 8 + 5, the mode 0755 that keeps the program
  // executable. The array is left open here so that a test's further entries can be added before
  // it is closed.
  std::string qemu = R"([{"name":"bin/qemu-img","file":"/usr/bin/qemu-img","mode":493})";
  if (!more_qemu_entries.empty()) qemu += fmt::format(",{}", more_qemu_entries);
  origin.make_zip(www / "qemu.zip", qemu + "]");
  origin.make_zip(www / "adb.zip", R"([{"name":"adb","file":"/usr/bin/adb","mode":493}])");
  origin.put("system.img", std::string(128 * 1024, 's'));
  std::string assets;
  for (const auto& [id, file, compression, folder, entry] :
       {std::tuple{"qemu", "qemu.zip", "zip", "qemu", "bin/qemu-img"},
        std::tuple{"adb", "adb.zip", "zip", "adb", "adb"},
        std::tuple{"system-image", "system.img", "raw", "image", "system-image.bin"}}) {
    if (!assets.empty()) assets += ",";
    // Doubled braces are fmt's way to write a single one. Hash and size are taken from the files
    // just written, so an archive changed after this no longer matches the manifest.
    assets += fmt::format(
        R"({{"id":"{}","kind":"required","platforms":["linux-x86_64"],"url":"{}",)"
        R"("sha256":"{}","sizeBytes":{},"compression":"{}","extractTo":"{}","entryFile":"{}"}})",
        id, origin.url(file), sha256_of(www / file), fs::file_size(www / file), compression, folder, entry);
  }
  origin.put(manifest,
             fmt::format(R"({{"runtimeVersion":"1.4.0","publishedAt":"2025-06-01","assets":[{}]}})", assets));
  // Last, because the signature covers the manifest's finished bytes.
  origin.sign(manifest);
}

TestServices::TestServices(const AssetOrigin& origin) : ca_file_(origin.ca_file()) {}

// The result points at this object's disk and clock, and its http function holds this, so the
// TestServices must outlive it.
AssetServices TestServices::services() {
  AssetServices s;
  s.http = [this]() -> std::expected<std::shared_ptr<platform::HttpClient>, std::string> {
    // Read at each call, so a test can switch the failure on or off after it has taken the
    // services.
    if (http_builder_fails) return std::unexpected(std::string("builder error"));
    return std::make_shared<platform::linux_backend::CurlHttpClient>(
        platform::linux_backend::CurlSettings{"quorlane-companion/2.0.7", ca_file_});
  };
  s.disk = &disk;
  s.clock = &clock;
  // Holds the two pointers and not this. The mutex is the one events and clear_events take, so
  // progress may arrive from another thread while a test reads it.
  s.emit_progress = [mutex = mutex_, events = events_](std::string_view kind, std::string_view severity,
                                                       const AssetInstallProgress& progress) {
    std::lock_guard hold(*mutex);
    events->push_back({std::string(kind), std::string(severity), progress});
  };
  return s;
}

// Returns a copy made under the lock, so the caller can go through it while more progress comes
// in.
std::vector<SeenProgress> TestServices::events() const {
  std::lock_guard hold(*mutex_);
  return *events_;
}

void TestServices::clear_events() {
  std::lock_guard hold(*mutex_);
  events_->clear();
}

AssetSide origin_asset_side(const AssetOrigin& origin) {
  AssetSide side;
  // The CA file's path is copied into the function, so it does not need the origin object; the
  // server itself must still be running when a download starts.
  side.http = [ca = origin.ca_file()]() -> std::expected<std::shared_ptr<platform::HttpClient>, std::string> {
    return std::make_shared<platform::linux_backend::CurlHttpClient>(
        platform::linux_backend::CurlSettings{"quorlane-companion/2.0.7", ca});
  };
  // 1 << 40 bytes is 1 TiB of free space, far more than the published files need.
  side.disk = std::make_shared<platform::fake::FakeDiskSpace>(std::uint64_t{1} << 40);
  side.reset = [](MobileAssetManager& manager) {
    return reset_runtime_assets(manager, std::chrono::system_clock::now());
  };
  return side;
}

// Replaces the host's manager as a whole, since address and key are handed over when one is
// created. Progress and locks of the earlier manager are not carried over.
void read_manifest_from(MobileHost& host, const AssetOrigin& origin, std::string_view manifest) {
  host.asset_manager =
      mobile_asset_manager_new(host.paths.runtime_dir, {origin.url(manifest), origin.public_key()});
}

// Flattens the events so that a test can compare a whole run with one list: phase "download" with
// the message "x" becomes "download:x", and without a message just "download".
std::vector<std::string> phases(const std::vector<SeenProgress>& events) {
  std::vector<std::string> out;
  for (const SeenProgress& e : events) {
    out.push_back(e.progress.message ? e.progress.phase + ":" + *e.progress.message : e.progress.phase);
  }
  return out;
}

}  // namespace quorlane::mobile::assets::testing
