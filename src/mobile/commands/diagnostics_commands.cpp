/*
 * Builds the diagnostics summary from the host's separate readers and hands reset and repair to
 * the asset flows, which hold the busy flag for their whole run. Paths become text on the way into
 * the summary, since its record carries strings.
 */
#include "mobile/commands/diagnostics_commands.hpp"

#include "mobile/host/asset_flows.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::mobile {

namespace {

std::string path_text(const std::filesystem::path& path) { return platform::utf8_lossy(path.native()); }

// Keeps an unresolved component as an absent value instead of an empty string, matching the
// optional path fields of the wire record.
std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path_text(*path);
}

}  // namespace

// No lock is held here across the calls, so the state may change between two parts of one summary.
MobileDiagnosticsSummary gather_diagnostics_summary(MobileHost& host) {
  MobileDiagnosticsSummary summary;
  summary.status = read_runtime_status(host);
  summary.health = check_runtime_health(host);
  summary.resources = read_runtime_resources(host);
  summary.snapshots = list_runtime_snapshots(host);
  summary.missingAssets = missing_runtime_components(host);
  summary.qemuPath = path_text(resolve_qemu_path(host));
  summary.adbPath = path_text(resolve_adb_path(host));
  summary.systemImagePath = path_text(resolve_system_image_path(host));
  summary.logFile = path_text(host.paths.log_file);
  return summary;
}

MobileDiagnosticsSummary mobile_diagnostics_summary(MobileHost& host) {
  return gather_diagnostics_summary(host);
}

// The manifest is fetched before anything is removed, so a failed fetch leaves the runtime as it
// was.
Status mobile_diagnostics_reset(MobileHost& host) { return assets::reset_and_install_runtime(host); }

Status mobile_diagnostics_repair(MobileHost& host) { return assets::stop_and_recover_runtime(host); }

}  // namespace quorlane::mobile
