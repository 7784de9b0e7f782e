/*
 * Builds the MobileHost over the machine's services, gives it to the application's managed states
 * and keeps its health pass recurring. The host is registered before the background work starts,
 * since the watch takes its period from it and the update check's hooks look it up. The event sink
 * and the watch hold the application weakly, and do nothing once it is gone.
 */
#include "main/mobile_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "framework/app_core.hpp"
#include "main/mobile_asset_side.hpp"
#include "mobile/commands/runtime_commands.hpp"
#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/proc_process_table.hpp"

namespace quorlane::main_app {

namespace {

using mobile::MobileHost;

// Events to every web view; the runtime keeps no hold on the application.
class AppEventSink final : public platform::EventSink {
 public:
  // The application's states own the host, whose services own this sink: a strong hold here would
  // close a cycle.
  explicit AppEventSink(std::weak_ptr<framework::AppCore> core) : core_(std::move(core)) {}
  void emit(std::string_view event, std::string payload_json) override {
    if (auto core = core_.lock())
      framework::AppHandle(core).emit(std::string(event), std::move(payload_json));
  }

 private:
  std::weak_ptr<framework::AppCore> core_;
};

bool kvm_opens_read_write() {
  // Really opening the device covers a missing node, permissions and a driver that refuses, which
  // a look at the mode bits would not.
  const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Each pass arms the next when it ends, so passes of one watch never overlap: with a 30 s period,
// a 5 s pass puts the starts 35 s apart. A second call from outside would start a second chain.
void schedule_health_pass(const std::weak_ptr<framework::AppCore>& weak) {
  auto core = weak.lock();
  if (!core) return;
  const MobileHost* host = core->states().find<MobileHost>();
  // Read anew at each arming; with no host the default period keeps the watch going.
  const auto period =
      host != nullptr ? host->services.timings.health_period : mobile::MobileTimings{}.health_period;
  core->runtime().spawn_blocking_after(period, "mobile-health-watch", [weak] {
    if (auto alive = weak.lock()) {
      if (MobileHost* found = alive->states().find<MobileHost>()) mobile::runtime_health_pass(*found);
    }
    // Also reached when no host was found; the chain ends once the application is gone.
    schedule_health_pass(weak);
  });
}

}  // namespace

mobile::MobileServices linux_mobile_services(const framework::AppHandle& app) {
  mobile::MobileServices services;
  services.children = std::make_shared<platform::linux_backend::PosixChildRunner>();
  services.processes = [] { return std::make_unique<platform::linux_backend::ProcProcessTable>(); };
  services.clock = &platform::system_clock();
  services.sleep = [](mobile::milliseconds ms) { std::this_thread::sleep_for(ms); };
  services.events = std::make_shared<AppEventSink>(app.core().shared_from_this());
  services.env = mobile::process_environment();
  services.kvm_usable = kvm_opens_read_write;
  // Read from `env`, so it must come after that is filled.
  services.adb_server_port = mobile::program_adb_server_port(services.env);
  return services;
}

void start_runtime_health_watch(const framework::AppHandle& app) {
  schedule_health_pass(app.core().shared_from_this());
}

void register_mobile_host(const framework::AppHandle& app) {
  auto host = mobile::build_mobile_host(app.data_dir(), linux_mobile_services(app), linux_asset_side(),
                                        mobile::assets::asset_settings_from_environment());
  (void)app.core().states().manage(std::move(host));
}

void init_mobile_runtime(const framework::AppHandle& app) {
  register_mobile_host(app);
  start_runtime_health_watch(app);
  start_runtime_update_check(app);
}

}  // namespace quorlane::main_app
