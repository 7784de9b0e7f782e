#pragma once
// The bodies of the mobile_runtime_ commands that the host answers (the
// install and update flows belong to the asset side), and their record
// arguments. Each takes the managed host and the decoded arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mobile/host/mobile_host.hpp"
#include "mobile/host/reports.hpp"
#include "mobile/host/snapshots.hpp"
#include "mobile/host/start.hpp"
#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::mobile {

struct PrunePolicy {
  std::optional<std::uint32_t> keep;

  bool operator==(const PrunePolicy&) const = default;
};

inline auto wire_record(wire::Tag<PrunePolicy>) {
  return wire::record<PrunePolicy>("PrunePolicy", wire::optional("keep", &PrunePolicy::keep));
}

using Done = Status;

[[nodiscard]] Done mobile_runtime_start(MobileHost& host, StartProfile profile);
[[nodiscard]] Done mobile_runtime_stop(MobileHost& host);
[[nodiscard]] Done mobile_runtime_suspend(MobileHost& host);
[[nodiscard]] Done mobile_runtime_resume(MobileHost& host);
[[nodiscard]] Done mobile_runtime_remove(MobileHost& host);
[[nodiscard]] RuntimeStatus mobile_runtime_status(MobileHost& host);
// lastCheckAt is the wall clock when the check has ended.
[[nodiscard]] RuntimeHealth mobile_runtime_health(MobileHost& host);
[[nodiscard]] RuntimeResources mobile_runtime_resources(MobileHost& host);
// Absent n: 200.
[[nodiscard]] std::vector<RuntimeLogEntry> mobile_runtime_logs_tail(MobileHost& host,
                                                                    std::optional<std::uint32_t> n);
[[nodiscard]] Result<SnapshotInfoWire> mobile_runtime_snapshot_save(MobileHost& host, std::string kind);
[[nodiscard]] Done mobile_runtime_snapshot_restore(MobileHost& host, const std::string& id);
[[nodiscard]] std::vector<SnapshotInfoWire> mobile_runtime_snapshot_list(MobileHost& host);
// An absent policy, or one without keep: 3 are kept.
void mobile_runtime_snapshot_prune(MobileHost& host, const std::optional<PrunePolicy>& policy);

}  // namespace quorlane::mobile
