#pragma once
// The mobile runtime's diagnostics: the summary a diagnostics page shows,
// and the reset and repair of a runtime that no longer works.

#include <optional>
#include <string>
#include <vector>

#include "mobile/host/mobile_host.hpp"
#include "mobile/host/reports.hpp"
#include "mobile/host/snapshots.hpp"
#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::mobile {

struct MobileDiagnosticsSummary {
  RuntimeStatus status;
  RuntimeHealth health;
  RuntimeResources resources;
  std::vector<SnapshotInfoWire> snapshots;
  std::vector<std::string> missingAssets;  // component names
  std::optional<std::string> qemuPath;
  std::optional<std::string> adbPath;
  std::optional<std::string> systemImagePath;
  std::string logFile;
};

inline auto wire_record(wire::Tag<MobileDiagnosticsSummary>) {
  using S = MobileDiagnosticsSummary;
  return wire::record<S>(
      "MobileDiagnosticsSummary", wire::required("status", &S::status), wire::required("health", &S::health),
      wire::required("resources", &S::resources), wire::required("snapshots", &S::snapshots),
      wire::required("missingAssets", &S::missingAssets), wire::optional("qemuPath", &S::qemuPath),
      wire::optional("adbPath", &S::adbPath), wire::optional("systemImagePath", &S::systemImagePath),
      wire::required("logFile", &S::logFile));
}

// Gathers, in this order, the host's status, health (lastCheckAt: when the
// check ended), resources, snapshots, missing components, the three
// component paths (paths that are not UTF-8 are shown lossily) and the log
// file's path. Changes nothing.
[[nodiscard]] MobileDiagnosticsSummary gather_diagnostics_summary(MobileHost& host);

[[nodiscard]] MobileDiagnosticsSummary mobile_diagnostics_summary(MobileHost& host);
[[nodiscard]] Status mobile_diagnostics_reset(MobileHost& host);
[[nodiscard]] Status mobile_diagnostics_repair(MobileHost& host);

}  // namespace quorlane::mobile
