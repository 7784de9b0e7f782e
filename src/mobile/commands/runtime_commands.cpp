/*
 * Connects the runtime commands to the host's lifecycle, report and snapshot functions. The bodies
 * hold no state of their own; what they add is the default for an absent argument and a success
 * status where the host call yields none to pass on.
 */
#include "mobile/commands/runtime_commands.hpp"

#include "mobile/host/lifecycle.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile {

Done mobile_runtime_start(MobileHost& host, StartProfile profile) {
  return launch_runtime_vm(host, std::move(profile));
}

// Answers success whenever stop_runtime_vm returns, so a caller learns nothing here about how the
// stop went.
Done mobile_runtime_stop(MobileHost& host) {
  stop_runtime_vm(host);
  return {};
}

Done mobile_runtime_suspend(MobileHost& host) { return suspend_runtime_vm(host); }

Done mobile_runtime_resume(MobileHost& host) { return resume_runtime_vm(host); }

Done mobile_runtime_remove(MobileHost& host) { return remove_runtime(host); }

RuntimeStatus mobile_runtime_status(MobileHost& host) { return read_runtime_status(host); }

RuntimeHealth mobile_runtime_health(MobileHost& host) { return check_runtime_health(host); }

RuntimeResources mobile_runtime_resources(MobileHost& host) { return read_runtime_resources(host); }

std::vector<RuntimeLogEntry> mobile_runtime_logs_tail(MobileHost& host, std::optional<std::uint32_t> n) {
  return tail_runtime_logs(host, n.value_or(200));
}

Result<SnapshotInfoWire> mobile_runtime_snapshot_save(MobileHost& host, std::string kind) {
  return save_runtime_snapshot(host, std::move(kind));
}

Done mobile_runtime_snapshot_restore(MobileHost& host, const std::string& id) {
  return restore_runtime_snapshot(host, id);
}

std::vector<SnapshotInfoWire> mobile_runtime_snapshot_list(MobileHost& host) {
  return list_runtime_snapshots(host);
}

void mobile_runtime_snapshot_prune(MobileHost& host, const std::optional<PrunePolicy>& policy) {
  // Tests whether keep is present, not its value: an explicit 0 is passed on as 0, while an absent
  // policy or an absent keep gives 3.
  const std::uint32_t keep = policy && policy->keep ? *policy->keep : 3;
  prune_runtime_snapshots(host, keep);
}

}  // namespace quorlane::mobile
