// The mobile runtime's start and its reports with real QEMU (TCG, 128 MiB,
// a blank disk) and the scripted adb, whose device is there and booted at
// the first question, so that none of the start's own poll waits (750 ms
// between device polls, 1 s between boot polls) is spent.
//   baseline  a bare QEMU start with the same arguments, until its monitor
//             answers one query-status
//   start     mobile_runtime_start to "running", then the same one
//             query-status through the monitor
// Rounds interleave the two; each is timed from the spawn to the answer.
// While the runtime runs: mobile_runtime_status and mobile_runtime_health
// (one adb run each) per call, beside one bare run of the scripted adb,
// the least a health answer must do. The last line is "ratio mobile_start <x>".

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "mobile/commands/runtime_commands.hpp"
#include "mobile/host/lifecycle.hpp"
#include "mobile/qmp/qmp_client.hpp"
#include "mobile/real_peers.hpp"

namespace qm = quorlane::mobile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool one_query_status(const fs::path& socket) {
  for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
    if (auto client = qm::qmp_connect(socket)) return qm::qmp_execute(*client, "query-status").has_value();
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

const qm::StartProfile kProfile{"bench", 128, 1, "std"};

// A QEMU started bare, with the arguments the runtime gives it.
double baseline_round(const fs::path& folder, quorlane::platform::ChildRunner& runner) {
  qm::MobileRuntimePaths paths = qm::runtime_layout(folder);
  (void)qm::prepare_qmp_folder(paths);
  quorlane::platform::ChildSpec spec;
  spec.program = qm::testing::kQemu;
  spec.args = qm::qemu_arguments(kProfile, folder / "overlay.qcow2", qm::testing::free_port(), paths.qmp_socket, false);
  const auto start = Clock::now();
  auto child = runner.spawn_detached(spec);
  if (!child || !one_query_status(paths.qmp_socket)) {
    fmt::print(stderr, "the bare QEMU did not answer\n");
    std::exit(1);
  }
  const double took = ms_since(start);
  (void)(*child)->kill();
  (void)(*child)->wait_for(10s);
  return took;
}

double start_round(qm::MobileHost& host) {
  const auto start = Clock::now();
  if (!qm::mobile_runtime_start(host, kProfile) || !one_query_status(host.paths.qmp_socket)) {
    fmt::print(stderr, "the runtime did not start\n");
    std::exit(1);
  }
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  qm::testing::RealHost real(QUORLANE_SCRIPTED_ADB);
  ::setenv("QUORLANE_SCRIPTED_ADB_DIR", real.temp.path().c_str(), 1);
  const std::string serial = "127.0.0.1:" + std::to_string(real.adb_port);
  quorlane::platform::testing::write_text(
      real.temp.path() / "script.json",
      R"({"rules": [{"args": ["devices"], "out": "List of devices attached\n)" + serial +
          R"(\tdevice\n"}, {"args": ["-s"], "prefix": true, "out": "1\n"}]})");
  qm::MobileHost& host = real.build();

  // Both sides run on a disk that exists already.
  const fs::path bare = real.temp.path() / "bare";
  fs::create_directories(bare);
  const auto made = quorlane::platform::testing::run_tool({"/usr/bin/qemu-img", "create", "-f", "qcow2", "-b",
                                                           real.env["QUORLANE_MOBILE_SYSTEM_IMAGE"], "-F", "raw",
                                                           (bare / "overlay.qcow2").string()});
  if (!made) return 1;
  (void)start_round(host);
  qm::stop_runtime_vm(host);

  std::vector<double> baseline;
  std::vector<double> ours;
  for (int i = 0; i < rounds; ++i) {
    baseline.push_back(baseline_round(bare, *real.children));
    ours.push_back(start_round(host));
    qm::stop_runtime_vm(host);
    fmt::print("round {}: baseline {:.1f} ms, start {:.1f} ms\n", i + 1, baseline.back(), ours.back());
  }

  (void)start_round(host);
  constexpr int kStatusCalls = 2000;
  constexpr int kHealthCalls = 200;
  auto begin = Clock::now();
  for (int i = 0; i < kStatusCalls; ++i) (void)qm::mobile_runtime_status(host);
  const double status_ms = ms_since(begin) / kStatusCalls;
  // The least a health answer costs while running: one adb run. The two
  // alternate, call by call.
  quorlane::platform::ChildSpec adb;
  adb.program = QUORLANE_SCRIPTED_ADB;
  adb.args = {"-s", serial, "shell", "'getprop'", "'sys.boot_completed'"};
  adb.out = quorlane::platform::Stdio::capture;
  adb.err = quorlane::platform::Stdio::capture;
  double health_total = 0;
  double adb_total = 0;
  for (int i = 0; i < kHealthCalls; ++i) {
    begin = Clock::now();
    if (qm::mobile_runtime_health(host).level != "healthy") return 1;
    health_total += ms_since(begin);
    begin = Clock::now();
    (void)real.children->run(adb);
    adb_total += ms_since(begin);
  }
  const double health_ms = health_total / kHealthCalls;
  const double adb_ms = adb_total / kHealthCalls;
  qm::stop_runtime_vm(host);

  const double base = median(baseline);
  const double start = median(ours);
  fmt::print("baseline median {:.1f} ms\nstart median {:.1f} ms\n", base, start);
  fmt::print("mobile_runtime_status {:.4f} ms per call\nmobile_runtime_health {:.3f} ms per call "
             "(one bare adb run: {:.3f} ms)\n",
             status_ms, health_ms, adb_ms);
  fmt::print("ratio mobile_start {:.3f}\n", start / base);
  return 0;
}
