#pragma once
// Real peers for the mobile runtime: a host on the machine's own child
// runner and clock with short waits, QEMU from qemu-system-x86 under TCG
// on a system image that only halts, the scripted adb (or the real one) with a
// server port of the test's own.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mobile/host/mobile_host.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/support.hpp"
#include "wire/reader.hpp"

namespace quorlane::mobile::testing {

inline constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";

// Writes a 64 MiB system image whose boot sector halts the processor.
// QEMU's firmware boots it at once and the guest then idles; on a blank
// disk the firmware goes on to boot from the network, which keeps QEMU
// busy on a core for as long as it runs.
void write_idle_system_image(const std::filesystem::path& image);

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t free_port();

// Whether something accepts connections on the monitor socket, polled
// every 20 ms up to `bound`.
bool wait_for_monitor(const std::filesystem::path& socket, std::chrono::milliseconds bound);

// The scripted adb's folder: its rules and what it recorded.
struct ScriptedAdb {
  explicit ScriptedAdb(const std::filesystem::path& folder);
  ~ScriptedAdb();
  void script(const std::string& json) const;
  [[nodiscard]] std::vector<wire::Json> calls() const;
  std::filesystem::path dir;
};

// Its rules for a device that is listed and has booted.
[[nodiscard]] std::string booted_device_script(const std::string& serial);

// A host as the program builds one, over a data folder of 200 characters
// (the monitor's socket must be reachable whatever its length), with the
// machine's children, /proc and clock, and a runtime folder of its own.
struct RealHost {
  // `adb`: the program named by QUORLANE_MOBILE_ADB; `qemu` likewise.
  explicit RealHost(std::string adb, std::string qemu = kQemu);
  ~RealHost();

  MobileHost& build(AssetSide assets = {});
  [[nodiscard]] std::vector<std::string> event_kinds() const;

  platform::testing::TempDir temp;
  std::filesystem::path data;  // 200 characters long
  std::map<std::string, std::string> env;
  std::uint16_t adb_port;
  std::uint16_t server_port;
  std::shared_ptr<platform::linux_backend::PosixChildRunner> children =
      std::make_shared<platform::linux_backend::PosixChildRunner>();
  std::shared_ptr<platform::fake::RecordingEventSink> sink =
      std::make_shared<platform::fake::RecordingEventSink>();
  MobileTimings timings;
  std::unique_ptr<MobileHost> host;
};

// Whether the process `pid` has ended: gone, or a zombie nobody reaped yet.
[[nodiscard]] bool process_ended(std::uint32_t pid);

// The QEMUs that run on the disk `overlay` (their command line names it),
// zombies left out: those of one runtime.
[[nodiscard]] std::vector<std::uint32_t> runtime_qemus(const std::filesystem::path& overlay);

// Ends every QEMU of the runtime whose disk is `overlay` (SIGKILL): what a
// test that failed half-way leaves.
void end_runtime_qemus(const std::filesystem::path& overlay);

}  // namespace quorlane::mobile::testing
