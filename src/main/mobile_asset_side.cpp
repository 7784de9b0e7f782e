/*
 * Supplies the mobile host's asset side and ties the runtime update check to the application. The
 * check reaches the application through weak references alone: each hook looks up the MobileHost
 * when it is called, and gives an empty answer or does nothing if there is none. Its waits go
 * through RuntimeTimers to the async runtime, so its steps run off the GUI thread.
 */
#include "main/mobile_asset_side.hpp"

#include <fmt/format.h>

#include <memory>

#include "context/app_context.hpp"
#include "framework/app_core.hpp"
#include "mobile/assets/download.hpp"
#include "mobile/assets/manifest_fetch.hpp"
#include "mobile/commands/asset_commands.hpp"
#include "mobile/commands/diagnostics_commands.hpp"
#include "mobile/host/asset_flows.hpp"
#include "mobile/host/runtime_state.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/linux_system.hpp"
#include "platform/result.hpp"

namespace quorlane::main_app {

namespace {

using mobile::MobileHost;

// Null both when the application is gone and when no MobileHost is registered, so callers need one
// test.
MobileHost* find_host(const std::weak_ptr<framework::AppCore>& weak) {
  auto core = weak.lock();
  return core ? core->states().find<MobileHost>() : nullptr;
}

// The update check's waits: timers of the async runtime, each cycle run on
// its pool for blocking work.
class RuntimeTimers final : public mobile::assets::UpdateCheckScheduler {
 public:
  explicit RuntimeTimers(std::weak_ptr<framework::AppCore> core) : core_(std::move(core)) {}
  void after(std::chrono::seconds delay, std::function<void()> step) override {
    // Once the application is gone, the step is dropped without being run.
    if (auto core = core_.lock())
      core->runtime().spawn_blocking_after(delay, "mobile-update-check", std::move(step));
  }

 private:
  std::weak_ptr<framework::AppCore> core_;
};

}  // namespace

mobile::AssetSide linux_asset_side() {
  mobile::AssetSide side;
  // A factory: the client is made when this is called, not while the side is put together.
  side.http = []() -> Result<std::shared_ptr<platform::HttpClient>> {
    return std::make_shared<platform::linux_backend::CurlHttpClient>(platform::linux_backend::CurlSettings{
        fmt::format("quorlane-companion/{}", context::kVersionText), {}});
  };
  side.disk = std::make_shared<platform::linux_backend::StatvfsDiskSpace>();
  side.reset = [](mobile::assets::MobileAssetManager& manager) {
    // The time is read at each reset, not when the side is built.
    return mobile::assets::reset_runtime_assets(manager, platform::system_clock().wall_now());
  };
  return side;
}

void start_runtime_update_check(const framework::AppHandle& app) {
  // Hooks and timers outlive this call; a strong hold in them could keep the application from
  // being torn down.
  const std::weak_ptr<framework::AppCore> weak = app.core().shared_from_this();
  mobile::assets::UpdateCheckHooks hooks;
  hooks.find_manager = [weak]() -> std::shared_ptr<mobile::assets::MobileAssetManager> {
    MobileHost* host = find_host(weak);
    return host != nullptr ? host->asset_manager : nullptr;
  };
  hooks.services = [weak] {
    MobileHost* host = find_host(weak);
    return host != nullptr ? mobile::assets::host_asset_services(*host) : mobile::assets::AssetServices{};
  };
  hooks.notice = [weak](std::string_view kind, std::string_view severity, std::string payload) {
    MobileHost* host = find_host(weak);
    // A host may have no event sink; the notice is then dropped.
    if (host == nullptr || !host->services.events) return;
    mobile::emit_installing_event(*host->services.events, host->now_ms(), kind, severity,
                                  mobile::json_text(payload));
  };
  mobile::assets::run_update_check_task(std::make_shared<RuntimeTimers>(weak), std::move(hooks));
}

}  // namespace quorlane::main_app
