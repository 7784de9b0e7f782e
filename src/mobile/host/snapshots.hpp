#pragma once
// Snapshots of the running emulator: taken and restored through its
// monitor, and one record file per snapshot in the instance's snapshot
// folder, "<id>.json". Kinds and ids are made of [A-Za-z0-9._-] only: they
// become monitor command text and file names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/host/mobile_host.hpp"
#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::mobile {

struct SnapshotInfoWire {
  std::string id;
  std::string kind;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::uint64_t size_mb = 0;
  std::string runtime_version;
  std::string profile_id;

  bool operator==(const SnapshotInfoWire&) const = default;
};

inline auto wire_record(wire::Tag<SnapshotInfoWire>) {
  return wire::record<SnapshotInfoWire>("SnapshotInfoWire",  //
                                        wire::required("id", &SnapshotInfoWire::id),
                                        wire::required("kind", &SnapshotInfoWire::kind),
                                        wire::required("createdAt", &SnapshotInfoWire::created_at),
                                        wire::required("sizeMb", &SnapshotInfoWire::size_mb),
                                        wire::required("runtimeVersion", &SnapshotInfoWire::runtime_version),
                                        wire::required("profileId", &SnapshotInfoWire::profile_id));
}

// The longest snapshot id: its record file's name, and that file's
// temporary name while it is written, must fit a file name (255 bytes),
// and QEMU keeps at most 255 characters of a snapshot's tag.
inline constexpr std::size_t kMaxSnapshotId = 200;

// Whether every character is an ASCII letter or digit, '.', '_' or '-'.
[[nodiscard]] bool snapshot_name_chars(std::string_view text);

// A snapshot record from the whole bytes of its file (the object with the
// six keys each once, or the array of six values; nothing but whitespace
// after it).
[[nodiscard]] Result<SnapshotInfoWire> deserialize_snapshot_info(std::string_view bytes);

// Stable, by createdAt, largest first.
void sort_snapshots_newest_first(std::vector<SnapshotInfoWire>& snapshots);

// "savevm snap-<kind>-<ms>", the record written, "snapshot.created". An id
// longer than kMaxSnapshotId is refused before anything changes. The
// state is "snapshotting" during the monitor exchange and the previous one
// after it, whatever its outcome.
[[nodiscard]] Result<SnapshotInfoWire> save_runtime_snapshot(MobileHost& host, std::string kind);

// "loadvm <id>", then "running" with "snapshot.restored"; an id that is
// not a snapshot name, or is longer than kMaxSnapshotId, is refused first.
[[nodiscard]] Status restore_runtime_snapshot(MobileHost& host, std::string_view id);

// The record files of the snapshot folder, newest first; files that are
// not records are skipped. Never fails.
[[nodiscard]] std::vector<SnapshotInfoWire> list_runtime_snapshots(const MobileHost& host);

// Keeps the newest `keep`; for each older record "delvm <id>" (over one
// connection, when there is one) and its file deleted, failures ignored.
// A record whose id is not a snapshot name is left alone.
void prune_runtime_snapshots(MobileHost& host, std::uint32_t keep);

}  // namespace quorlane::mobile
