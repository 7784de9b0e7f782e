#include "mobile/host/asset_flows.hpp"

#include <system_error>

#include "mobile/assets/download.hpp"
#include "mobile/assets/pipeline.hpp"
#include "mobile/host/lifecycle.hpp"
#include "mobile/host/overlay.hpp"
#include "mobile/host/runtime_state.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"

namespace quorlane::mobile::assets {

namespace fs = std::filesystem;

namespace {

using Done = Status;

// Every flow holds the busy flag from before its first step: a call
// refused because another run holds it answers at once and changes
// nothing.
// The emulator's disk keeps the base it was made on whatever the run
// replaces.
Result<InstalledManifest> run_pipeline(MobileHost& host, const InstallRun& run) {
  const OverlayBase base = keep_overlay_base(host);
  auto installed = install_runtime_assets(host_asset_services(host), *host.asset_manager, run);
  if (installed) settle_overlay_base(host, base);
  return installed;
}

// The state a flow found, and its detail.
struct Found {
  RuntimeState state = RuntimeState::needs_repair;
  std::optional<std::string> detail;
};

// The flow's own state, with no detail; answers the state it replaced.
Found enter(MobileHost& host, RuntimeState flow_state) {
  const auto now = host.clock().monotonic_now();
  auto held = host.state.lock();
  if (held.poisoned()) return {};
  Found found{held->runtime_state, std::move(held->detail)};
  held->runtime_state = flow_state;
  held->detail.reset();
  held->state_changed_at = now;
  return found;
}

// A failed run puts the previous installation back, so a runtime that is
// whole again gets the state the flow found; one that is not (nothing was
// installed, or a component is missing) needs repair, the error its
// detail. Whoever wrote a state of their own since keeps it. The error
// goes out as "runtime.error".
Done fail_run(MobileHost& host, const Found& found, RuntimeState flow_state, const std::string& error) {
  const bool whole = missing_runtime_components(host).empty();
  {
    const auto now = host.clock().monotonic_now();
    auto held = host.state.lock();
    if (!held.poisoned() && held->runtime_state == flow_state) {
      held->runtime_state = whole ? found.state : RuntimeState::needs_repair;
      held->detail = whole ? found.detail : std::optional<std::string>(error);
      held->state_changed_at = now;
    }
  }
  emit_runtime_event(host, "runtime.error", "error", json_text(error));
  return std::unexpected(error);
}

Done install_flow(MobileHost& host, const InstallRun& run) {
  const Found found = enter(host, RuntimeState::installing);
  emit_runtime_event(host, "runtime.started", "info");
  auto installed = run_pipeline(host, run);
  if (!installed) return fail_run(host, found, RuntimeState::installing, installed.error());
  (void)platform::make_private_folder(host.paths.instance_dir);
  (void)platform::make_private_folder(host.paths.snapshots_dir);
  {
    auto state = host.state.lock();
    if (!state.poisoned()) {
      state->version = installed->runtime_version;
      state->runtime_state = RuntimeState::installed;
      state->detail.reset();
      state->state_changed_at = host.clock().monotonic_now();
    }
  }
  emit_runtime_event(host, "runtime.installed", "info", json_text(installed->runtime_version));
  push_runtime_log(host, "info", "runtime installed v" + platform::echo_text(installed->runtime_version));
  return {};
}

// The version and the state "installed" after an update or a recovery; the
// detail and the time of the last change stay.
void settle_installed(MobileHost& host, const std::string& version) {
  auto state = host.state.lock();
  if (state.poisoned()) return;
  state->version = version;
  state->runtime_state = RuntimeState::installed;
}

// The pipeline, raw assets checked against their digests, and when a
// record is held, last_repair_at stamped and saved (a failed save is
// ignored).
Result<InstalledManifest> repair_assets(MobileHost& host) {
  InstallRun run;
  run.check_reused = true;
  auto installed = run_pipeline(host, run);
  if (!installed) return installed;
  MobileAssetManager& manager = *host.asset_manager;
  auto held = manager.installed_manifest.lock();
  if (!held.poisoned() && held->has_value()) {
    (*held)->last_repair_at = host.now_ms();
    (void)save_installed_manifest(manager.installed_path, **held);
  }
  return installed;
}

Done recovery_flow(MobileHost& host) {
  const Found found = enter(host, RuntimeState::recovering);
  emit_runtime_event(host, "recovery.started", "info");
  auto repaired = repair_assets(host);
  if (!repaired) return fail_run(host, found, RuntimeState::recovering, repaired.error());
  settle_installed(host, repaired->runtime_version);
  emit_runtime_event(host, "recovery.completed", "info");
  return {};
}

}  // namespace

AssetServices host_asset_services(MobileHost& host) {
  AssetServices services;
  services.http = host.assets.http;
  services.disk = host.assets.disk.get();
  services.clock = host.services.clock;
  services.emit_progress = [events = host.services.events, clock = host.services.clock](
                               std::string_view kind, std::string_view severity,
                               const AssetInstallProgress& progress) {
    if (!events) return;
    emit_installing_event(*events, platform::millis_since_epoch(clock->wall_now()), kind, severity,
                          serialize_install_progress(progress));
  };
  return services;
}

Done install_runtime(MobileHost& host) {
  QUORLANE_TRY(slot, acquire_install_slot(host.asset_manager));
  return install_flow(host, {});
}

Done recover_runtime(MobileHost& host) {
  QUORLANE_TRY(slot, acquire_install_slot(host.asset_manager));
  return recovery_flow(host);
}

Done update_runtime(MobileHost& host) {
  QUORLANE_TRY(slot, acquire_install_slot(host.asset_manager));
  const Found found = enter(host, RuntimeState::updating);
  auto installed = run_pipeline(host, {});
  if (!installed) return fail_run(host, found, RuntimeState::updating, installed.error());
  settle_installed(host, installed->runtime_version);
  emit_runtime_event(host, "runtime.updated", "info", json_text(installed->runtime_version));
  return {};
}

Result<std::vector<std::string>> verify_runtime_assets(MobileHost& host) {
  MobileAssetManager& manager = *host.asset_manager;
  const auto record = read_installed_manifest(manager);
  if (!record) return std::unexpected(std::string("not-installed"));
  const AssetServices services = host_asset_services(host);
  const auto n = static_cast<std::uint32_t>(record->assets.size());
  std::vector<std::string> failed;
  for (std::uint32_t i = 0; i < n; ++i) {
    const InstalledAsset& asset = record->assets[i];
    record_install_progress(services, manager, "verify", asset.id, 0, 0, i + 1, n, std::nullopt);
    if (!entry_file_present(manager, asset) || !check_installed_digest(services, manager, asset, i + 1, n)) {
      failed.push_back(asset.id);
    }
  }
  if (!failed.empty()) {
    emit_runtime_event(host, "runtime.needs_repair", "warn", json_texts(failed));
    return failed;
  }
  {
    auto held = manager.installed_manifest.lock();
    if (!held.poisoned() && held->has_value()) {
      (*held)->last_verified_at = host.now_ms();
      (void)save_installed_manifest(manager.installed_path, **held);
    }
  }
  emit_runtime_event(host, "runtime.ready", "info", json_text("verified"));
  return failed;
}

Done reset_and_install_runtime(MobileHost& host) {
  // Nothing is removed while another run writes the runtime folder, nor
  // before the manifest to install from has been fetched and checked.
  QUORLANE_TRY(slot, acquire_install_slot(host.asset_manager));
  InstallRun run;
  QUORLANE_TRY(plan, plan_runtime_install(host_asset_services(host), *host.asset_manager));
  run.plan = std::move(*plan);
  QUORLANE_CHECK(remove_runtime(host));
  return install_flow(host, run);
}

Done stop_and_recover_runtime(MobileHost& host) {
  QUORLANE_TRY(slot, acquire_install_slot(host.asset_manager));
  stop_runtime_vm(host);
  return recovery_flow(host);
}

}  // namespace quorlane::mobile::assets
