// The mobile runtime with real QEMU (TCG, 128 MiB, a blank disk) and the
// scripted adb of the tests, whose device is listed and booted at the first
// question, so that none of the start's own fixed waits (750 ms between
// device polls, 1 s between boot polls, both only after a question that
// found no device or no boot) is spent.
//   mobile_start           mobile_runtime_start to "running", then one
//                          query-status through the monitor; baseline: what
//                          any program must do for the same result: a bare
//                          QEMU start with the same arguments, the three adb
//                          runs every start makes (connect, the device
//                          list, the boot property), each spawned bare and
//                          read to its end, then one query-status. The
//                          emulator of either side is ended untimed.
//   mobile_runtime_status  per call while running; baseline: a lock and the
//                          copy of three texts. Limit: 5 ms per call.
//   mobile_runtime_health  per call while running; baseline: the one adb
//                          run the check makes (the boot property), spawned
//                          bare. Limit: 5 ms per call for the host's own
//                          work, the call less that adb run (the adb run is
//                          the device's answer time, not the host's; its
//                          time and the whole call's show in the summary).
// Needs qemu-system-x86_64 and qemu-img.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include "platform/socket_folder.hpp"

extern char** environ;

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

// A bare spawn: the program with this environment plus the adb server
// port, its output read to the end, its exit awaited. Answers its output.
std::string bare_run(const std::vector<std::string>& args, const std::string& server_port) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) die("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) env_texts.emplace_back(*entry);
  env_texts.push_back("ANDROID_ADB_SERVER_PORT=" + server_port);
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) die("the bare adb did not start");
  // Its answers are far below a pipe's buffer: one stream after the other.
  std::string text;
  char buffer[4096];
  for (const int fd : {out[0], err[0]}) {
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      if (fd == out[0]) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the bare adb failed");
  return text;
}

class NoEvents final : public qp::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

struct Bench {
  fs::path root = fs::temp_directory_path() / fmt::format("quorlane-mobile-bench-{}", ::getpid());
  std::shared_ptr<qp::linux_backend::PosixChildRunner> children =
      std::make_shared<qp::linux_backend::PosixChildRunner>();
  std::uint16_t adb_port = free_port();
  std::string serial = "127.0.0.1:" + std::to_string(adb_port);
  std::string server_port = std::to_string(free_port());
  std::unique_ptr<qm::MobileHost> host;
  qm::MobileRuntimePaths bare;  // the baseline's own folder
  pid_t bare_qemu = 0;

  Bench() {
    const fs::path image = root / "system.img";
    write_file(image, "");
    fs::resize_file(image, 64 << 20);
    write_file(root / "script.json",
               R"({"rules": [{"args": ["devices"], "out": "List of devices attached\n)" + serial +
                   R"(\tdevice\n"}, {"args": ["-s"], "prefix": true, "out": "1\n"}]})");
    ::setenv("QUORLANE_SCRIPTED_ADB_DIR", root.c_str(), 1);
    // The monitors' folders go into a runtime folder of the benchmark's own.
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    const std::map<std::string, std::string> env = {{"QUORLANE_MOBILE_QEMU", kQemu},
                                                    {"QUORLANE_MOBILE_ADB", QUORLANE_SCRIPTED_ADB},
                                                    {"QUORLANE_MOBILE_SYSTEM_IMAGE", image.string()},
                                                    {"QUORLANE_MOBILE_ADB_PORT", std::to_string(adb_port)},
                                                    {"XDG_RUNTIME_DIR", (root / "run").string()}};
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
    services.adb_server_port = static_cast<std::uint16_t>(std::stoi(server_port));
    host = qm::build_mobile_host(root / "data", std::move(services), {}, {"https://127.0.0.1:9/m.json", ""});

    // Both sides run on an overlay that exists already.
    bare = qm::runtime_layout(root / "bare", host->services.env);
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

  // The boot-property question of the start and of the health check.
  std::vector<std::string> boot_question() const {
    return {QUORLANE_SCRIPTED_ADB, "-s", serial, "shell", "'getprop'", "'sys.boot_completed'"};
  }

  void start_bare() {
    if (!qp::make_socket_folder(bare.qmp_dir)) die("no monitor folder");
    fs::remove(bare.qmp_socket);  // the bare QEMU of the last round has ended
    const auto args = qm::qemu_arguments(kProfile, bare.overlay_path, free_port(), bare.qmp_socket, false);
    std::vector<char*> argv = {const_cast<char*>(kQemu)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // A session of its own, as the host gives its emulator: the scheduler
    // then shares the processor out to it apart from this process and its
    // adb runs.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const int rc = ::posix_spawn(&bare_qemu, kQemu, &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die("the bare QEMU did not start");
    if (bare_run({QUORLANE_SCRIPTED_ADB, "connect", serial}, server_port).empty())
      die("no answer to connect");
    if (bare_run({QUORLANE_SCRIPTED_ADB, "devices"}, server_port).find(serial) == std::string::npos) {
      die("the bare device list lacks the device");
    }
    if (bare_run(boot_question(), server_port) != "1\n") die("the bare boot question did not answer 1");
    one_query_status(bare.qmp_socket);
  }

  void end_both() {
    if (qm::read_runtime_status(*host).state != "installed") qm::stop_runtime_vm(*host);
    if (bare_qemu > 0) {
      ::kill(bare_qemu, SIGKILL);
      ::waitpid(bare_qemu, nullptr, 0);
      bare_qemu = 0;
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
  constexpr double kLimitMs = 5.0;
  std::mutex bare_lock;
  const std::string texts[3] = {"running", "1.0.0", "missing:virtualization-engine"};
  quorlane::bench::Comparison status;
  status.name = "mobile_runtime_status";
  status.item = "call";
  status.items_per_round = kStatusCalls;
  status.prepare = [&]() -> std::optional<std::string> {
    b.ensure_running();
    return std::nullopt;
  };
  status.measured = [&] {
    for (int i = 0; i < kStatusCalls; ++i)
      quorlane::bench::keep(qm::mobile_runtime_status(*b.host).state.size());
  };
  status.baseline = [&] {
    for (int i = 0; i < kStatusCalls; ++i) {
      std::lock_guard hold(bare_lock);
      std::string copies[3] = {texts[0], texts[1], texts[2]};
      quorlane::bench::keep(copies[0].size() + copies[1].size() + copies[2].size());
    }
  };
  status.limits = [&](const quorlane::bench::Outcome& o) {
    return std::vector<quorlane::bench::Limit>{
        {"mobile_runtime_status_ms", o.measured.median / kStatusCalls, kLimitMs}};
  };

  // Short rounds, many of them: the host's own time is a difference of
  // two adb-bound figures, and the adb runs' noise shrinks in the median.
  constexpr int kHealthCalls = 4;
  quorlane::bench::Comparison health;
  health.name = "mobile_runtime_health";
  health.rounds = 61;
  health.item = "call";
  health.items_per_round = kHealthCalls;
  health.prepare = status.prepare;
  health.measured = [&] {
    for (int i = 0; i < kHealthCalls; ++i) {
      if (qm::mobile_runtime_health(*b.host).level != "healthy") die("the running runtime is not healthy");
    }
  };
  health.baseline = [&] {
    for (int i = 0; i < kHealthCalls; ++i)
      quorlane::bench::keep(bare_run(b.boot_question(), b.server_port).size());
  };
  health.limits = [&](const quorlane::bench::Outcome& o) {
    return std::vector<quorlane::bench::Limit>{
        {"mobile_runtime_health_own_ms", quorlane::bench::median_difference(o) / kHealthCalls, kLimitMs}};
  };

  return quorlane::bench::run(argc, argv, {start, status, health});
}
