#pragma once
// The emulator as the instance folder remembers it ("emulator.json"), so
// that QEMU, which outlives the program, is found again by a later run:
// its process (id and the mark of its start), the monitor socket it
// serves, the adb port it forwards, and the profile it was started with.
// The record is written when the start has spawned QEMU and removed once
// that QEMU is known to be gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mobile/host/mobile_host.hpp"
#include "mobile/host/start.hpp"
#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::mobile {

struct EmulatorRecord {
  std::uint32_t pid = 0;
  std::string start_mark;
  std::string monitor;
  std::uint16_t adb_port = 0;
  StartProfile profile;

  bool operator==(const EmulatorRecord&) const = default;
};

inline auto wire_record(wire::Tag<EmulatorRecord>) {
  return wire::record<EmulatorRecord>("EmulatorRecord",  //
                                      wire::required("pid", &EmulatorRecord::pid),
                                      wire::required("startMark", &EmulatorRecord::start_mark),
                                      wire::required("monitor", &EmulatorRecord::monitor),
                                      wire::required("adbPort", &EmulatorRecord::adb_port),
                                      wire::required("profile", &EmulatorRecord::profile));
}

// The record of our QEMU child just spawned, or none when the system has
// no mark of its start (it has ended already).
[[nodiscard]] std::optional<EmulatorRecord> emulator_record_of(MobileHost& host,
                                                               const platform::DetachedChild& emulator,
                                                               std::uint16_t adb_port,
                                                               const StartProfile& profile);

// Written atomically, the user's only.
[[nodiscard]] Status save_emulator_record(const MobileHost& host, const EmulatorRecord& record);

// Removes the record when it names the process `pid`.
void forget_emulator_record(const MobileHost& host, std::uint32_t pid);

// The record as the folder holds it; none when it is missing or unreadable.
[[nodiscard]] std::optional<EmulatorRecord> read_emulator_record(const MobileHost& host);

struct KnownEmulator {
  std::shared_ptr<platform::DetachedChild> process;
  EmulatorRecord record;
};

// The QEMU the record names, held, while it runs; a record whose process
// is gone (or no longer the one it names) is removed.
[[nodiscard]] std::optional<KnownEmulator> find_known_emulator(MobileHost& host);

}  // namespace quorlane::mobile
