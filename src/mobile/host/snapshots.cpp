/*
 * Takes, restores, lists and prunes emulator snapshots by sending monitor commands to QEMU and
 * keeping a JSON record file for each one saved. The snapshot itself lives with QEMU, while
 * listing and pruning go by the record files alone. Names are checked before they enter a command
 * or a path. Saving and restoring need a monitor connection; listing reads only the folder.
 */
#include "mobile/host/snapshots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "mobile/host/tools.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::mobile {

namespace fs = std::filesystem;

namespace {

// A kind or id as an error text shows it.
std::string refused_name(std::string_view what, std::string_view name) {
  return fmt::format("invalid snapshot {} \"{}\": only letters, digits, '.', '_' and '-' may be used", what,
                     platform::echo_text(name, platform::EchoStyle::quoted));
}

std::string overlong_name(std::string_view what, std::string_view name) {
  return fmt::format("invalid snapshot {} \"{}\": a snapshot id holds at most {} characters", what,
                     platform::echo_text(name, platform::EchoStyle::quoted), kMaxSnapshotId);
}

}  // namespace

// Spaces and slashes are refused, so a name can neither add a word to a monitor command nor step
// into another folder. Empty text passes, which is why restore and prune test for it themselves.
bool snapshot_name_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

Result<SnapshotInfoWire> deserialize_snapshot_info(std::string_view bytes) {
  return wire::read_text<SnapshotInfoWire>(bytes);
}

void sort_snapshots_newest_first(std::vector<SnapshotInfoWire>& snapshots) {
  // Records with the same created_at keep the order they came in.
  std::stable_sort(
      snapshots.begin(), snapshots.end(),
      [](const SnapshotInfoWire& a, const SnapshotInfoWire& b) { return a.created_at > b.created_at; });
}

Result<SnapshotInfoWire> save_runtime_snapshot(MobileHost& host, std::string kind) {
  if (!snapshot_name_chars(kind)) {
    return std::unexpected(refused_name("kind", kind));
  }
  // Kind "manual" at 1700000000000 gives "snap-manual-1700000000000", 25 characters. With a
  // 13-digit time, a kind may hold up to 181 characters before the id passes the limit.
  const std::string id = fmt::format("snap-{}-{}", kind, host.now_ms());
  // Checked before QEMU takes the snapshot: one whose record cannot be
  // written would stay in the disk, never listed nor pruned.
  if (id.size() > kMaxSnapshotId) return std::unexpected(overlong_name("kind", kind));
  // This value stays only when the lock is poisoned, and then set_runtime_state writes nothing
  // either.
  RuntimeState previous = RuntimeState::needs_repair;
  {
    auto held = host.state.lock();
    if (!held.poisoned()) previous = held->runtime_state;
  }
  set_runtime_state(host, RuntimeState::snapshotting);
  auto monitor = connect_monitor(host);
  if (!monitor) {
    set_runtime_state(host, previous);
    return std::unexpected(std::move(monitor.error()));
  }
  auto saved = qmp_monitor_command(*monitor, "savevm " + id);
  // Put back before the outcome is examined, so a failed savevm does not leave the state at
  // "snapshotting".
  set_runtime_state(host, previous);
  if (!saved) return std::unexpected(std::move(saved.error()));

  SnapshotInfoWire record;
  record.id = id;
  record.kind = std::move(kind);
  // Read again after savevm, so it can be later than the time inside the id; sorting goes by this
  // field.
  record.created_at = host.now_ms();
  record.size_mb = 0;
  record.runtime_version = resolve_qemu_path(host) ? "1.0.0" : "0.0.0";
  {
    auto held = host.state.lock();
    if (!held.poisoned()) record.profile_id = held->profile_id;
  }
  const std::string file = wire::to_json(record, wire::Layout::pretty);
  platform::remove_stale_temporaries_in(host.paths.snapshots_dir);
  if (auto written = platform::write_file_atomically(host.paths.snapshots_dir / (id + ".json"), file);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  emit_runtime_event(host, "snapshot.created", "info", wire::to_json(record));
  push_runtime_log(host, "snapshot saved id=" + platform::echo_text(id));
  return record;
}

Status restore_runtime_snapshot(MobileHost& host, std::string_view id) {
  if (id.empty() || !snapshot_name_chars(id)) {
    return std::unexpected(refused_name("id", id));
  }
  // QEMU cuts a longer tag short, so it could name another snapshot.
  if (id.size() > kMaxSnapshotId) return std::unexpected(overlong_name("id", id));
  QUORLANE_TRY(monitor, connect_monitor(host));
  // The id goes to QEMU without a look at the record files, and the state changes only once loadvm
  // has succeeded.
  if (auto loaded = qmp_monitor_command(*monitor, fmt::format("loadvm {}", id)); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  set_runtime_state(host, RuntimeState::running);
  emit_runtime_event(host, "snapshot.restored", "info", json_text(id));
  push_runtime_log(host, "snapshot restored id=" + platform::echo_text(id));
  return {};
}

// A snapshot record is one small object; a far larger file is no record.
constexpr std::uint64_t kSnapshotRecordLimit = 1 * platform::kMiB;

std::vector<SnapshotInfoWire> list_runtime_snapshots(const MobileHost& host) {
  std::vector<SnapshotInfoWire> records;
  std::error_code error;
  fs::directory_iterator entries(host.paths.snapshots_dir, error);
  // A folder that cannot be opened, such as one not made yet, gives an empty list.
  if (error) return records;
  for (const fs::directory_entry& entry : entries) {
    if (entry.path().extension() != ".json") continue;
    const auto bytes = platform::read_whole_file(entry.path(), kSnapshotRecordLimit);
    if (!bytes) continue;
    // The id comes from the file's content, not from its name, so prune has to check it again
    // before using it.
    if (auto record = deserialize_snapshot_info(*bytes)) records.push_back(std::move(*record));
  }
  sort_snapshots_newest_first(records);
  return records;
}

void prune_runtime_snapshots(MobileHost& host, std::uint32_t keep) {
  const auto records = list_runtime_snapshots(host);
  // Also keeps the subtraction-free loop below from connecting for nothing. With keep 3 and 5
  // records, the loop takes indexes 3 and 4, the two oldest; keep 0 takes them all.
  if (records.size() <= keep) return;
  auto monitor = connect_monitor(host);
  for (std::size_t i = keep; i < records.size(); ++i) {
    const std::string& id = records[i].id;
    // Never a monitor word or a path of anyone's choosing.
    if (id.empty() || !snapshot_name_chars(id)) continue;
    // The outcome is ignored and the record file goes even without a monitor, so a snapshot QEMU
    // still holds may no longer be listed.
    if (monitor) (void)qmp_monitor_command(*monitor, "delvm " + id);
    std::error_code error;
    fs::remove(host.paths.snapshots_dir / (id + ".json"), error);
  }
}

}  // namespace quorlane::mobile
