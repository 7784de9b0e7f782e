// The bridge harness as a program:
//   quorlane_bridge_harness COMMAND [--json TEXT | --bytes HEX] [--window LABEL] [--origin local|URL]
//                           [--with-detection [--ready-timeout SECONDS]] [--with-health-watch] [--events]
// (the options may come before or after COMMAND) prints one line: "ok <json>", "err <text>",
// "bytes <hex>" or "none".
// It runs a QApplication on the offscreen platform, so that commands that
// make windows (and their web views) work as they do in the program, and
// it registers every managed state the program does, the mobile runtime's
// host over the data folder included.
//   --with-detection  starts the detection service as the setup hook does
//                     (the program's provider table, the Windows side of
//                     WINEPREFIX) and makes the call once the deep scan has
//                     published its catalogue; exit code 3 when that takes
//                     longer than --ready-timeout (default 120 s).
//   --with-health-watch  starts the mobile runtime's health watch as the
//                     setup hook does (it is not started otherwise).
//   --events          prints every event the detection service and its
//                     commands sent up to the answer, one line each,
//                     "event <name> <json>", before the answer line.

#include <QApplication>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "main/bridge_harness.hpp"
#include "main/detection_setup.hpp"
#include "main/startup.hpp"

namespace {

struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> events;
  bool keep = false;
  bool deep_scan_published = false;
};

}  // namespace

int main(int argc, char** argv) {
  quorlane::testing::prepare_offscreen_application();
  QApplication app(argc, argv);
  const auto usage = [&] {
    std::fprintf(stderr,
                 "usage: %s COMMAND [--json TEXT | --bytes HEX] [--window LABEL] [--origin local|URL] "
                 "[--with-detection [--ready-timeout SECONDS]] [--with-health-watch] [--events]\n",
                 argv[0]);
    return 2;
  };
  std::string command;
  quorlane::framework::CallPayload payload;
  std::string window = "main", origin = "local";
  bool with_detection = false, with_health_watch = false, print_events = false;
  int ready_timeout_s = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (!flag.starts_with("--")) {
      if (!command.empty()) {
        std::fprintf(stderr, "one command only: %s and %s\n", command.c_str(), flag.c_str());
        return usage();
      }
      command = flag;
      continue;
    }
    if (flag == "--with-detection") {
      with_detection = true;
      continue;
    }
    if (flag == "--with-health-watch") {
      with_health_watch = true;
      continue;
    }
    if (flag == "--events") {
      print_events = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", flag.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--json") {
      payload.json = value;
    } else if (flag == "--bytes") {
      quorlane::framework::Bytes bytes;
      for (std::size_t j = 0; j + 1 < value.size(); j += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(value.substr(j, 2), nullptr, 16)));
      }
      payload.bytes = std::move(bytes);
    } else if (flag == "--window") {
      window = value;
    } else if (flag == "--origin") {
      origin = value;
    } else if (flag == "--ready-timeout") {
      ready_timeout_s = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (command.empty()) return usage();
  if (with_detection) quorlane::main_app::install_catalog_providers();
  quorlane::testing::BridgeHarness harness;
  harness.register_setup_states(with_health_watch);
  const auto handle = harness.handle();
  auto& host = handle.state<quorlane::main_app::DetectionHost>();
  auto log = std::make_shared<EventLog>();
  log->keep = print_events;
  host.observe(handle, [log](std::string_view event, const std::string& json) {
    const std::lock_guard<std::mutex> hold(log->mutex);
    if (log->keep) log->events.emplace_back(event, json);
    if (event == "detection://catalog-updated" &&
        json.find(R"("trigger":"deep-scan-complete")") != std::string::npos) {
      log->deep_scan_published = true;
      log->changed.notify_all();
    }
  });
  if (with_detection) {
    quorlane::main_app::start_detection(handle);
    std::unique_lock<std::mutex> lock(log->mutex);
    if (!log->changed.wait_for(lock, std::chrono::seconds(ready_timeout_s),
                               [&] { return log->deep_scan_published; })) {
      std::fprintf(stderr, "the detection service published no deep-scan catalogue within %d s\n",
                   ready_timeout_s);
      std::fflush(stderr);
      std::_Exit(3);
    }
  }
  const std::string answer = quorlane::testing::print(harness.send(command, payload, window, origin));
  host.observe(handle, {});
  {
    const std::lock_guard<std::mutex> hold(log->mutex);
    for (const auto& [event, json] : log->events) std::printf("event %s %s\n", event.c_str(), json.c_str());
  }
  std::puts(answer.c_str());
  std::fflush(stdout);
  // The service's threads run until the process ends; it ends here without
  // tearing down what they may still use.
  if (with_detection) std::_Exit(0);
  return 0;
}
