#pragma once
// The flows around the asset pipeline: install, update and recovery move
// the runtime's state around one pipeline run and announce it; the
// verification checks the installed entry files; the diagnostics reset
// wipes and installs afresh, the diagnostics repair stops and recovers.
//
// Only one pipeline runs at a time (the manager's busy flag): a second
// install, update or recovery passes through its own first step and then
// fails with "asset install already in progress". A diagnostics reset takes
// the flag before it deletes anything, so that it never removes the files
// a running install writes; while one runs it is refused at once.

#include <string>
#include <vector>

#include "mobile/assets/asset_services.hpp"
#include "mobile/host/mobile_host.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile::assets {

// The asset services of the host: its HTTP client and disk, its clock, and
// its events, over which progress records go as "runtime://android" with
// the state "installing".
[[nodiscard]] AssetServices host_asset_services(MobileHost& host);

// "installing", "runtime.started"; the pipeline; then "installed" with the
// version and no detail, the instance and snapshot folders, "runtime.installed"
// (the version as payload) and the log line "runtime installed v<version>";
// or "needs-repair" with the error as detail and "runtime.error".
[[nodiscard]] Status install_runtime(MobileHost& host);

// "recovering", "recovery.started"; the pipeline and the repair stamp in
// installed.json; then "installed" with the version and "recovery.completed";
// or "needs-repair" and "runtime.error".
[[nodiscard]] Status recover_runtime(MobileHost& host);

// The pipeline and, when a record is held, last_repair_at stamped and saved
// (a failed save is ignored).
[[nodiscard]] Result<InstalledManifest> repair_runtime_assets(MobileHost& host);

// "updating"; the pipeline; then "installed" with the version and
// "runtime.updated" (the version as payload), or "runtime.error" with the
// state left at "updating".
[[nodiscard]] Status update_runtime(MobileHost& host);

// The ids of the installed assets whose entry file is missing (a progress
// record "verify" for each asset looked at), then "runtime.needs_repair"
// with that list or, when none is missing, last_verified_at stamped and
// "runtime.ready" with "verified". "not-installed" when nothing is held.
[[nodiscard]] Result<std::vector<std::string>> verify_runtime_assets(MobileHost& host);

// mobile_diagnostics_reset: the removal of the runtime, then the install
// flow, both under the busy flag.
[[nodiscard]] Status reset_and_install_runtime(MobileHost& host);

// mobile_diagnostics_repair: the emulator stopped, then the recovery flow.
[[nodiscard]] Status stop_and_recover_runtime(MobileHost& host);

}  // namespace quorlane::mobile::assets
