#pragma once
// The mobile runtime's one managed state: its layout and component
// defaults, the services it runs on, and the one lock over what changes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mobile/assets/asset_manager.hpp"
#include "mobile/assets/asset_services.hpp"
#include "mobile/config/layout.hpp"
#include "mobile/host/runtime_state.hpp"
#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/poisonable.hpp"
#include "platform/processes.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile {

using std::chrono::milliseconds;

// Every wait of the runtime, so that tests need not sit through them.
struct MobileTimings {
  milliseconds device_wait{120'000};  // until adb lists the emulator
  milliseconds device_poll{750};
  milliseconds boot_wait{120'000};  // until the device reports its boot
  milliseconds boot_poll{1'000};
  milliseconds health_period{15'000};
  milliseconds qmp_connect{3'000};
  milliseconds qmp_read{10'000};
  milliseconds qmp_write{3'000};
  milliseconds stop_wait{5'000};  // for a killed emulator to be gone
  milliseconds image_tool_limit{120'000};
  milliseconds adb_limit{60'000};  // one adb run
  // The health check's query of the device: far below an adb run's own
  // bound, so that a hung adb holds neither the command nor the watch.
  milliseconds health_adb_limit{5'000};
  milliseconds adb_install_limit{600'000};
  // The emulator's CPU share is measured over at least this long: a
  // resources report sooner after the last reading answers that reading's
  // share.
  milliseconds cpu_window{1'000};
};

// What the runtime runs on. The program passes the machine's services;
// tests pass fakes.
struct MobileServices {
  std::shared_ptr<platform::ChildRunner> children;
  platform::ProcessTableFactory processes;
  const platform::Clock* clock = nullptr;
  std::function<void(milliseconds)> sleep;
  std::shared_ptr<platform::EventSink> events;
  EnvReader env;
  // Whether the machine's KVM can be used (/dev/kvm opens read and write).
  std::function<bool()> kvm_usable;
  // The adb server of this program's adb children (ANDROID_ADB_SERVER_PORT).
  std::uint16_t adb_server_port = 5038;
  MobileTimings timings;
};

// What removal asks of the asset side besides the manager: its reset of
// the installed assets (none: nothing to reset); and what an install needs
// beyond the host's own services: the HTTP client and the free disk.
struct AssetSide {
  std::function<Status(assets::MobileAssetManager&)> reset;
  assets::HttpClientFactory http{};
  std::shared_ptr<platform::DiskSpace> disk{};
};

struct MobileHostState {
  std::string version = "1.0.0";
  LogRing logs;
  std::string profile_id = "balanced";
  std::string gpu_mode = "host-vulkan";
  std::optional<std::string> detail;
  std::optional<std::string> serial;
  std::optional<std::uint32_t> pid;
  // Our QEMU child: signals reach it and only it, never a later process
  // that got its id.
  std::shared_ptr<platform::DetachedChild> emulator;
  // Stops begun so far: a start that sees the count change was stopped and
  // ends without writing the state the stop left.
  std::uint64_t stops = 0;
  std::chrono::steady_clock::time_point state_changed_at{};
  std::optional<std::chrono::steady_clock::time_point> last_health_at;
  std::uint32_t ram_mb = 4096;
  std::uint32_t vcpu = 4;
  RuntimeState runtime_state = RuntimeState::uninstalled;
};

// The last reading of our emulator's CPU time, the start of the window
// over which the next resources report measures its share. The start takes
// the first (no CPU time used yet) when it spawns the emulator.
struct CpuReading {
  std::shared_ptr<platform::DetachedChild> emulator;  // whose reading it is
  std::chrono::nanoseconds cpu_time{0};
  std::chrono::steady_clock::time_point at{};
  float percent = 0.0F;  // the share of the window that ended here
};

struct MobileHost {
  MobileRuntimePaths paths;
  MobileServices services;
  // Built over the runtime folder; holds the installed-assets record.
  std::shared_ptr<assets::MobileAssetManager> asset_manager;
  AssetSide assets;
  platform::Poisonable<MobileHostState> state;
  platform::Poisonable<CpuReading> cpu_reading;

  [[nodiscard]] const platform::Clock& clock() const { return *services.clock; }
  [[nodiscard]] std::int64_t now_ms() const;
};

// Builds the host under `base` (the per-user data directory; an empty path:
// the system's temporary folder): the layout, its folders (failures
// skipped), the component defaults from `services.env`, the asset manager
// over the runtime folder, and the first state: "installed" when every
// component resolves, else "uninstalled" with the detail "missing:<names>".
[[nodiscard]] std::unique_ptr<MobileHost> build_mobile_host(const std::filesystem::path& base,
                                                            MobileServices services, AssetSide assets,
                                                            assets::MobileAssetSettings settings);

// The component to use now: the installed one when its entry file exists,
// else the start-up default (not looked at again), else none.
[[nodiscard]] std::optional<std::filesystem::path> resolve_qemu_path(const MobileHost& host);
[[nodiscard]] std::optional<std::filesystem::path> resolve_adb_path(const MobileHost& host);
[[nodiscard]] std::optional<std::filesystem::path> resolve_system_image_path(const MobileHost& host);

// "virtualization-engine", "device-bridge", "system-image": those that
// resolve to nothing, in this order.
[[nodiscard]] std::vector<std::string> missing_runtime_components(const MobileHost& host);

// "missing:" and the names joined by ",".
[[nodiscard]] std::string missing_detail(const std::vector<std::string>& names);

// The ADB port the emulator forwards, read afresh.
[[nodiscard]] std::uint16_t mobile_adb_port(const MobileHost& host);

}  // namespace quorlane::mobile
