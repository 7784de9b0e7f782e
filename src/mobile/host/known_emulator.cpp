/*
 * Keeps a small JSON record of the spawned emulator, so that a later run can take hold of the same
 * process. Saving swaps the whole file, and reading gives none for a file that is absent,
 * unreadable or does not parse. Finding passes the recorded pid together with its start mark, and
 * drops the record when that process cannot be held.
 */
#include "mobile/host/known_emulator.hpp"

#include <unistd.h>

#include "platform/whole_file.hpp"

namespace quorlane::mobile {

namespace {

// A record is one small object; a far larger file is none.
constexpr std::uint64_t kRecordLimit = 64 * 1024;

}  // namespace

std::optional<EmulatorRecord> emulator_record_of(MobileHost& host, const platform::DetachedChild& emulator,
                                                 std::uint16_t adb_port, const StartProfile& profile) {
  auto mark = host.services.children->process_start_mark(emulator.pid());
  if (!mark) return std::nullopt;
  return EmulatorRecord{emulator.pid(), std::move(*mark), host.paths.qmp_socket.native(), adb_port, profile};
}

Status save_emulator_record(const MobileHost& host, const EmulatorRecord& record) {
  return platform::write_file_atomically(host.paths.emulator_record,
                                         wire::to_json(record, wire::Layout::pretty));
}

std::optional<EmulatorRecord> read_emulator_record(const MobileHost& host) {
  const auto bytes = platform::read_whole_file(host.paths.emulator_record, kRecordLimit);
  if (!bytes) return std::nullopt;
  auto record = wire::read_text<EmulatorRecord>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

void forget_emulator_record(const MobileHost& host, std::uint32_t pid) {
  const auto record = read_emulator_record(host);
  // A record naming another pid belongs to a different emulator and stays; one that cannot be read
  // names nobody and is removed.
  if (record && record->pid != pid) return;
  (void)::unlink(host.paths.emulator_record.c_str());
}

std::optional<KnownEmulator> find_known_emulator(MobileHost& host) {
  auto record = read_emulator_record(host);
  if (!record) return std::nullopt;
  // The pid alone could by now belong to another process, so the start mark has to match too.
  auto process = host.services.children->hold_process(record->pid, record->start_mark);
  if (!process) {
    forget_emulator_record(host, record->pid);
    return std::nullopt;
  }
  return KnownEmulator{std::move(process), std::move(*record)};
}

}  // namespace quorlane::mobile
