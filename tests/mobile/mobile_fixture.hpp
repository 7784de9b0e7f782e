#pragma once
// Test ground for the mobile runtime: a host over a temporary data folder
// with fake children, a fake clock whose sleeps move it, recorded events,
// an environment of the test's own, and a monitor socket served by a
// thread that answers from a script.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mobile/host/mobile_host.hpp"
#include "platform/fake/fake_child_runner.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/linux/support.hpp"

namespace quorlane::mobile::testing {

// A QMP server on a Unix socket. Each connection gets the greeting, then
// every request line is recorded and answered with the lines `answer`
// gives (an empty list: the connection is closed at once).
class FakeMonitor {
 public:
  using Answer = std::function<std::vector<std::string>(const std::string& request)>;

  static constexpr const char* kGreeting =
      R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": ["oob"]}})";

  FakeMonitor(std::filesystem::path socket, Answer answer, std::string greeting = kGreeting);
  FakeMonitor(const FakeMonitor&) = delete;
  FakeMonitor& operator=(const FakeMonitor&) = delete;
  ~FakeMonitor();

  [[nodiscard]] std::vector<std::string> requests() const;
  [[nodiscard]] int connections() const { return connections_; }

  // {"return": {}} for every command.
  static std::vector<std::string> ok(const std::string& request);

 private:
  void serve();
  void converse(int fd);

  std::filesystem::path socket_;
  Answer answer_;
  std::string greeting_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// What the fake adb answers: exit code, standard output, standard error.
struct AdbReply {
  int code = 0;
  std::string out;
  std::string err;
};

class HostFixture {
 public:
  HostFixture();

  // Puts the three components where the start-up defaults look, and so the
  // host starts "installed".
  void install_components();
  // The host, built now with the fixture's services.
  MobileHost& build(AssetSide assets = {});

  // The emulator's serial (ADB port 5555) is listed and has booted.
  void device_boots();
  // The device list that "adb devices" prints, after its header.
  void list_devices(std::string lines) { devices_ = std::move(lines); }
  // Answers for adb runs whose arguments, joined by blanks, begin with
  // `prefix` (the last one set wins); without one an adb run succeeds
  // with no output.
  void on_adb(std::string prefix, AdbReply reply) {
    adb_replies_.emplace_back(std::move(prefix), std::move(reply));
  }
  [[nodiscard]] std::vector<std::vector<std::string>> adb_runs() const;

  // Event kinds sent so far, and the payload texts.
  [[nodiscard]] std::vector<std::string> event_kinds() const;
  [[nodiscard]] std::vector<std::string> events() const;

  [[nodiscard]] std::string state_name();

  platform::testing::TempDir temp;
  std::filesystem::path base;
  std::map<std::string, std::string> env;
  platform::fake::FakeClock clock;
  platform::fake::FakeProcesses processes;
  std::shared_ptr<platform::fake::FakeChildRunner> children =
      std::make_shared<platform::fake::FakeChildRunner>();
  std::shared_ptr<platform::fake::RecordingEventSink> sink =
      std::make_shared<platform::fake::RecordingEventSink>();
  MobileTimings timings;
  bool kvm = false;
  std::unique_ptr<MobileHost> host;

 private:
  AdbReply reply_for(const platform::ChildSpec& spec) const;

  std::string devices_;
  std::vector<std::pair<std::string, AdbReply>> adb_replies_;
};

}  // namespace quorlane::mobile::testing
