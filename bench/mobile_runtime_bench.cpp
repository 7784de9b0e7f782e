// The mobile runtime with real QEMU (TCG, 128 MiB, a blank disk) and the
// scripted adb of the tests, whose device is listed and booted at the first
// question, so that none of the start's own poll waits (750 ms between
// device polls, 1 s between boot polls) is spent.
//   mobile_start           mobile_runtime_start to "running", then one
//                          query-status through the monitor; baseline: a
//                          bare QEMU start with the same arguments until its
//                          monitor answers one query-status. The emulator of
//                          either side is ended untimed.
//   mobile_runtime_status  per call while running; baseline: a lock and the
//                          copy of three texts
//   mobile_runtime_health  per call while running (one adb run); baseline:
//                          one bare run of the scripted adb
// Needs qemu-system-x86_64 and qemu-img.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_support.hpp"
#include "mobile/commands/runtime_commands.hpp"
#include "mobile/host/lifecycle.hpp"
#include "mobile/qmp/qmp_client.hpp"
#include "platform/linux/posix_child_runner.hpp"

namespace qm = quorlane::mobile;
namespace qp = quorlane::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";
const qm::StartProfile kProfile{"bench", 128, 1, "std"};

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void die(const char* what) {
  fmt::print(stderr, "mobile_runtime_bench: {}\n", what);
  std::exit(1);
}

void one_query_status(const fs::path& socket) {
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (auto client = qm::qmp_connect(socket)) {
      if (!qm::qmp_execute(*client, "query-status")) die("query-status failed");
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
  die("the monitor did not answer");
}

class NoEvents final : public qp::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

struct Bench {
  fs::path root = fs::temp_directory_path() / fmt::format("quorlane-mobile-bench-{}", ::getpid());
  std::shared_ptr<qp::linux_backend::PosixChildRunner> children = std::make_shared<qp::linux_backend::PosixChildRunner>();
  std::uint16_t adb_port = free_port();
  std::string serial = "127.0.0.1:" + std::to_string(adb_port);
  std::unique_ptr<qm::MobileHost> host;
  qm::MobileRuntimePaths bare;  // the baseline's own folder
  std::shared_ptr<qp::DetachedChild> bare_qemu;

  Bench() {
    const fs::path image = root / "system.img";
    write_file(image, "");
    fs::resize_file(image, 64 << 20);
    write_file(root / "script.json", R"({"rules": [{"args": ["devices"], "out": "List of devices attached\n)" + serial +
                                         R"(\tdevice\n"}, {"args": ["-s"], "prefix": true, "out": "1\n"}]})");
    ::setenv("QUORLANE_SCRIPTED_ADB_DIR", root.c_str(), 1);
    const std::map<std::string, std::string> env = {{"QUORLANE_MOBILE_QEMU", kQemu},
                                                    {"QUORLANE_MOBILE_ADB", QUORLANE_SCRIPTED_ADB},
                                                    {"QUORLANE_MOBILE_SYSTEM_IMAGE", image.string()},
                                                    {"QUORLANE_MOBILE_ADB_PORT", std::to_string(adb_port)}};
    qm::MobileServices services;
    services.children = children;
    services.clock = &qp::system_clock();
    services.sleep = [](qm::milliseconds ms) { std::this_thread::sleep_for(ms); };
    services.events = std::make_shared<NoEvents>();
    services.env = [env](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    services.kvm_usable = [] { return false; };
    services.adb_server_port = free_port();
    host = qm::build_mobile_host(root / "data", std::move(services), {}, {"https://127.0.0.1:9/m.json", ""});

    // Both sides run on an overlay that exists already.
    bare = qm::runtime_layout(root / "bare");
    fs::create_directories(bare.instance_dir);
    for (const fs::path& overlay : {host->paths.overlay_path, bare.overlay_path}) {
      qp::ChildSpec make;
      make.program = "/usr/bin/qemu-img";
      make.args = {"create", "-f", "qcow2", "-b", image.string(), "-F", "raw", overlay.string()};
      make.time_limit = 60s;
      const auto made = children->run(make);
      if (!made || !made->status.success()) die("qemu-img could not make an overlay");
    }
  }

  ~Bench() {
    end_both();
    std::error_code error;
    fs::remove_all(root, error);
  }

  void start() {
    if (!qm::mobile_runtime_start(*host, kProfile)) die("the runtime did not start");
    one_query_status(host->paths.qmp_socket);
  }

  void start_bare() {
    if (!qm::prepare_qmp_folder(bare)) die("no monitor folder");
    qp::ChildSpec spec;
    spec.program = kQemu;
    spec.args = qm::qemu_arguments(kProfile, bare.overlay_path, free_port(), bare.qmp_socket, false);
    auto child = children->spawn_detached(spec);
    if (!child) die("the bare QEMU did not start");
    bare_qemu = *child;
    one_query_status(bare.qmp_socket);
  }

  void end_both() {
    if (qm::read_runtime_status(*host).state != "installed") qm::stop_runtime_vm(*host);
    if (bare_qemu) {
      (void)bare_qemu->kill();
      (void)bare_qemu->wait_for(10s);
      bare_qemu.reset();
    }
  }

  void ensure_running() {
    if (qm::read_runtime_status(*host).state != "running") start();
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench b;

  quorlane::bench::Comparison start;
  start.name = "mobile_start";
  start.target = 1.2;
  start.rounds = 7;
  start.prepare = [&]() -> std::optional<std::string> {
    b.end_both();
    return std::nullopt;
  };
  start.measured = [&] { b.start(); };
  start.baseline = [&] { b.start_bare(); };

  constexpr int kStatusCalls = 2000;
  std::mutex bare_lock;
  const std::string texts[3] = {"running", "1.0.0", "missing:virtualization-engine"};
  quorlane::bench::Comparison status;
  status.name = "mobile_runtime_status";
  status.target = 1.5;
  status.item = "call";
  status.items_per_round = kStatusCalls;
  status.prepare = [&]() -> std::optional<std::string> {
    b.ensure_running();
    return std::nullopt;
  };
  status.measured = [&] {
    for (int i = 0; i < kStatusCalls; ++i) quorlane::bench::keep(qm::mobile_runtime_status(*b.host).state.size());
  };
  status.baseline = [&] {
    for (int i = 0; i < kStatusCalls; ++i) {
      std::lock_guard hold(bare_lock);
      std::string copies[3] = {texts[0], texts[1], texts[2]};
      quorlane::bench::keep(copies[0].size() + copies[1].size() + copies[2].size());
    }
  };

  constexpr int kHealthCalls = 20;
  qp::ChildSpec adb;
  adb.program = QUORLANE_SCRIPTED_ADB;
  adb.args = {"-s", b.serial, "shell", "'getprop'", "'sys.boot_completed'"};
  adb.out = qp::Stdio::capture;
  adb.err = qp::Stdio::capture;
  quorlane::bench::Comparison health;
  health.name = "mobile_runtime_health";
  health.target = 1.2;
  health.item = "call";
  health.items_per_round = kHealthCalls;
  health.prepare = status.prepare;
  health.measured = [&] {
    for (int i = 0; i < kHealthCalls; ++i) {
      if (qm::mobile_runtime_health(*b.host).level != "healthy") die("the running runtime is not healthy");
    }
  };
  health.baseline = [&] {
    for (int i = 0; i < kHealthCalls; ++i) quorlane::bench::keep(b.children->run(adb).has_value());
  };

  return quorlane::bench::run(argc, argv, {start, status, health});
}
