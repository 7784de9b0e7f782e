// The mobile runtime's asset install against the tools a person would use,
// on one local HTTPS server (tests/support/https_server.py, a throw-away
// CA) serving a signed manifest and one 200 MiB ZIP asset:
//   asset_install_200mb   a fresh install (manifest and signature fetched
//                         and checked, the asset downloaded, its SHA-256
//                         checked, unpacked, installed.json written), against
//                         curl downloading the asset, sha256sum and unzip of
//                         the same file
//   asset_install_reuse   an install that finds everything installed (a new
//                         manager reading installed.json, the manifest
//                         fetched and checked, every asset reused), against
//                         curl fetching the manifest and its signature.
//                         Limit: 100 ms for the install.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "mobile/assets/pipeline.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/linux_system.hpp"
#include "platform/linux/posix_child_runner.hpp"
#include "platform/whole_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace assets = quorlane::mobile::assets;
namespace platform = quorlane::platform;

// The image inside the archive; its noise keeps the archive near 200 MiB.
constexpr std::uint64_t kImageBytes = 268ULL * 1024 * 1024;

// The function-local static is built on first use, so the short-lived tools and the detached
// server all start through the same runner.
platform::linux_backend::PosixChildRunner& runner() {
  static platform::linux_backend::PosixChildRunner instance;
  return instance;
}

// Being [[noreturn]] lets callers test a result, call this, and dereference the result on the next
// line without an else branch.
[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "asset_install_bench: {}\n", what);
  std::exit(1);
}

// Runs a tool to its end; its standard output, or the run ends.
std::string tool(std::string program, std::vector<std::string> args) {
  platform::ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.out = platform::Stdio::capture;
  spec.err = platform::Stdio::capture;
  auto done = runner().run(spec);
  // The message reads spec.program because the parameter was moved from above. A tool that could
  // not be run is reported here; one that ran and failed is reported below with its captured
  // standard error.
  if (!done) fail(spec.program + ": " + done.error());
  if (!done->status.success()) fail(spec.program + " failed: " + done->err);
  return done->out;
}

// The zeroed sin_port asks the kernel to pick an unused loopback port, and getsockname then reads
// back which one it was. The socket is closed so that the server can bind the same number.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A completed TCP connect is the whole test: the connection is closed at once, with no TLS
// handshake and no request.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string read_file(const fs::path& path) {
  auto bytes = platform::read_whole_file(path, UINT64_MAX);
  if (!bytes) fail("cannot read " + path.string());
  return *bytes;
}

// A disk image's worth of bytes: blocks of noise between runs of zeros and
// of repeated text, as images hold them.
void write_image(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t written = 0; written < kImageBytes; written += block.size()) {
    // The block's index in MiB picks its content: out of every eight blocks, one is zeros, one is
    // repeated text and six are noise. Over 268 blocks, kinds 0 and 1 come up 34 times each, which
    // leaves 200 MiB of noise that zip can hardly shrink.
    const std::uint64_t kind = (written >> 20) % 8;
    for (std::size_t i = 0; i < block.size(); i += 8) {
      // A xorshift step from a fixed seed, so every run writes the same image. It advances for the
      // zero and text blocks too, although their words do not use it.
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const std::uint64_t word = kind == 0 ? 0 : kind == 1 ? 0x2020656c69662061ULL : state;
      std::memcpy(block.data() + i, &word, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/quorlane-asset-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern has to be a writable array, and dir may be taken
  // from it only afterwards.
  if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
  const fs::path dir = pattern;
  const std::string d = dir.string();
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "reports");
  { std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"; }
  // With -nodes the keys are written unencrypted, so no openssl step stops to ask for a
  // passphrase.
  tool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                   d + "/ca.crt", "-days", "2", "-subj", "/CN=Quorlane Bench CA", "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  tool("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out",
                   d + "/server.csr", "-subj", "/CN=127.0.0.1"});
  tool("openssl", {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
                   "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile", d + "/ext.cnf"});
  // -W makes a key without a password, which lets the signing step further down run unattended.
  tool("minisign", {"-G", "-W", "-p", d + "/key.pub", "-s", d + "/key.sec"});

  write_image(dir / "system.img");
  // -j stores the file without its folders, so the entry is plain system.img, the name the
  // manifest gives as entryFile.
  tool("zip", {"-q", "-j", "-1", d + "/www/image.zip", d + "/system.img"});
  fs::remove(dir / "system.img");
  const fs::path zip = dir / "www" / "image.zip";
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept, for the
  // manifest and for the baseline's own check.
  const std::string digest = tool("sha256sum", {zip.string()}).substr(0, 64);
  fmt::print("asset: {:.1f} MiB ZIP holding a {:.1f} MiB image\n",
             static_cast<double>(fs::file_size(zip)) / 1048576, static_cast<double>(kImageBytes) / 1048576);

  // The order matters from here on: the port is part of the asset's URL, the URL is part of the
  // manifest, and the signature covers the manifest's exact bytes.
  const int port = free_port();
  const std::string origin = fmt::format("https://127.0.0.1:{}", port);
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before minisign reads it. Doubled braces are fmt's escape for literal ones.
    std::ofstream(dir / "www" / "runtime-manifest.json") << fmt::format(
        R"({{"runtimeVersion":"1.0.0","publishedAt":"2025-06-01","assets":[{{"id":"system-image",)"
        R"("kind":"required","url":"{}/image.zip","sha256":"{}","sizeBytes":{},"compression":"zip",)"
        R"("extractTo":"image","entryFile":"system.img"}}]}})",
        origin, digest, fs::file_size(zip));
  }
  tool("minisign", {"-S", "-s", d + "/key.sec", "-m", d + "/www/runtime-manifest.json", "-x",
                    d + "/www/runtime-manifest.json.sig"});

  platform::ChildSpec server_spec;
  server_spec.program = "/usr/bin/python3";
  server_spec.args = {QUORLANE_SOURCE_DIR "/tests/support/https_server.py",
                      "--port",
                      std::to_string(port),
                      "--root",
                      d + "/www",
                      "--reports",
                      d + "/reports",
                      "--cert",
                      d + "/server.crt",
                      "--key",
                      d + "/server.key",
                      "--lifetime",
                      "3600"};
  auto server = runner().spawn_detached(server_spec);
  if (!server) fail("the HTTPS server did not start: " + server.error());
  // Polls every 20 ms, up to 500 times, so about 10 seconds of waiting before the check below
  // gives up.
  for (int i = 0; i < 500 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!accepts(port)) fail("the HTTPS server does not listen");

  platform::linux_backend::StatvfsDiskSpace disk;
  assets::AssetServices services;
  services.http = [ca = dir /
                        "ca.crt"]() -> std::expected<std::shared_ptr<platform::HttpClient>, std::string> {
    return std::make_shared<platform::linux_backend::CurlHttpClient>(
        platform::linux_backend::CurlSettings{"quorlane-companion/2.0.7", ca});
  };
  services.disk = &disk;
  services.clock = &platform::system_clock();
  const assets::MobileAssetSettings settings{origin + "/runtime-manifest.json",
                                             platform::base64_encode(read_file(dir / "key.pub"))};

  // Each call makes a new manager, so what one install passes to the next is what lies on disk
  // under root. That makes the same lambda serve both comparisons.
  const auto install = [&](const fs::path& root) {
    auto manager = assets::mobile_asset_manager_new(root, settings);
    auto installed = assets::install_assets_exclusive(services, manager);
    if (!installed) fail("the install failed: " + installed.error());
    quorlane::bench::keep(installed->assets.size());
  };

  quorlane::bench::Comparison fresh;
  fresh.name = "asset_install_200mb";
  fresh.target = 1.1;
  fresh.rounds = 7;
  // Runs before each timed run of either side, warm-up included, so neither finds files of an
  // earlier round. plain is made again because curl -o does not create folders.
  fresh.prepare = [&]() -> std::optional<std::string> {
    std::error_code ignored;
    fs::remove_all(dir / "mobile", ignored);
    fs::remove_all(dir / "plain", ignored);
    fs::create_directories(dir / "plain");
    return std::nullopt;
  };
  fresh.measured = [&] { install(dir / "mobile" / "runtime"); };
  fresh.baseline = [&] {
    const std::string file = d + "/plain/image.zip";
    tool("curl", {"-sS", "--fail", "--cacert", d + "/ca.crt", "-o", file, origin + "/image.zip"});
    if (tool("sha256sum", {file}).substr(0, 64) != digest) fail("curl fetched other bytes");
    tool("unzip", {"-q", "-o", file, "-d", d + "/plain/image"});
  };

  const fs::path kept = dir / "kept" / "runtime";
  // Fills the folder once, untimed, so that every round finds the asset in place. It lies outside
  // mobile, which the other comparison's prepare deletes.
  install(kept);
  quorlane::bench::Comparison reuse;
  reuse.name = "asset_install_reuse";
  reuse.rounds = 21;
  // Over the default 21 rounds the median is the 11th fastest install, so a few slow rounds do not
  // decide the limit.
  reuse.limits = [](const quorlane::bench::Outcome& o) {
    return std::vector<quorlane::bench::Limit>{{"asset_install_reuse_ms", o.measured.median, 100}};
  };
  reuse.measured = [&] { install(kept); };
  reuse.baseline = [&] {
    // One curl process fetches both files, so the baseline pays for one process start and can
    // reuse its connection. Each -o pairs with one URL.
    tool("curl",
         {"-sS", "--fail", "--cacert", d + "/ca.crt", "-o", "/dev/null", origin + "/runtime-manifest.json",
          "-o", "/dev/null", origin + "/runtime-manifest.json.sig"});
  };

  // Both comparisons fetch from the server while this runs, so it is killed, and the folder it
  // serves removed, only afterwards.
  const int status = quorlane::bench::run(argc, argv, {fresh, reuse});
  (void)(*server)->kill();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
