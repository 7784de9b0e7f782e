#pragma once
// The flows around the asset pipeline: install, update and recovery move
// the runtime's state around one pipeline run and announce it; the
// verification checks the installed files; the diagnostics reset wipes
// and installs afresh, the diagnostics repair stops and recovers.
//
// Only one pipeline runs at a time (the manager's busy flag), and every
// flow takes the flag before its first step: a second install, update,
// recovery, reset or diagnostics repair that arrives while one runs
// answers "asset install already in progress" at once and changes nothing
// (no state, no event). A diagnostics reset also fetches and checks the
// manifest before it removes anything: without one to install from, it
// answers the fetch's text and the runtime stays as it was.
//
// A failed run puts the previous installation back: when the runtime is
// whole again (every component resolves), the flow's failure leaves the
// state it found, detail included; otherwise the state is "needs-repair"
// with the error as detail. Either way "runtime.error" carries the error.
// Every run keeps the emulator's disk on the base it was made on
// (overlay.hpp).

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
// or, failed, "runtime.error" and the state as above.
[[nodiscard]] Status install_runtime(MobileHost& host);

// "recovering", "recovery.started"; the pipeline (a raw asset whose file
// no longer has its digest is fetched again) and the repair stamp in
// installed.json; then "installed" with the version and
// "recovery.completed"; or, failed, "runtime.error" and the state as above.
[[nodiscard]] Status recover_runtime(MobileHost& host);

// "updating"; the pipeline; then "installed" with the version and
// "runtime.updated" (the version as payload), or, failed, "runtime.error"
// and the state as above.
[[nodiscard]] Status update_runtime(MobileHost& host);

// The ids of the installed assets whose entry file is missing or, for a
// raw asset, whose file no longer has its digest (a progress record
// "verify" for each asset looked at, and as a raw asset's file is read),
// then "runtime.needs_repair" with that list or, when none fails,
// last_verified_at stamped and "runtime.ready" with "verified".
// "not-installed" when nothing is held.
[[nodiscard]] Result<std::vector<std::string>> verify_runtime_assets(MobileHost& host);

// mobile_diagnostics_reset: the manifest fetched and checked, then the
// removal of the runtime, then the install flow from that manifest, all
// under the busy flag.
[[nodiscard]] Status reset_and_install_runtime(MobileHost& host);

// mobile_diagnostics_repair: the emulator stopped, then the recovery flow,
// both under the busy flag.
[[nodiscard]] Status stop_and_recover_runtime(MobileHost& host);

}  // namespace quorlane::mobile::assets
