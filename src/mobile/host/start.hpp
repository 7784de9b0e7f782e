#pragma once
// The emulator start: the component check, the overlay disk, QEMU as our
// detached child, adb pointed at the forwarded port, the waits for the
// device and its boot, and "running".

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mobile/host/mobile_host.hpp"
#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::mobile {

struct StartProfile {
  std::string id;
  std::uint32_t ram_mb = 0;
  std::uint32_t vcpu = 0;
  std::string gpu_mode;

  bool operator==(const StartProfile&) const = default;
};

inline auto wire_record(wire::Tag<StartProfile>) {
  return wire::record<StartProfile>(
      "StartProfile",  //
      wire::required("id", &StartProfile::id), wire::required("ramMb", &StartProfile::ram_mb),
      wire::required("vcpu", &StartProfile::vcpu), wire::required("gpuMode", &StartProfile::gpu_mode));
}

// QEMU's 21 arguments: q35 under KVM ("-cpu host") or, without it, TCG
// ("-cpu max"); the overlay disk; user networking forwarding
// 127.0.0.1:<adb port> to the guest's 5555; the monitor on the instance's
// socket; no display. Paths inside option values have their commas doubled.
[[nodiscard]] std::vector<std::string> qemu_arguments(const StartProfile& profile,
                                                      const std::filesystem::path& overlay,
                                                      std::uint16_t adb_port,
                                                      const std::filesystem::path& qmp_socket, bool kvm);

// Creates the monitor's folder (mode 0700, ours, not a link) and clears a
// socket an earlier emulator left; fails when the socket's path is too long
// for a Unix socket. A socket that still answers is never cleared: its
// emulator is asked to quit first, and the start fails when it does not
// within the stop wait.
[[nodiscard]] Status prepare_qmp_folder(MobileHost& host);

// The body of mobile_runtime_start. Already starting or running: success at
// once (the look and the change to "starting" are one step, so two starts
// never both go on). Suspended with our emulator alive: it is resumed,
// never doubled. Any other state with our emulator still alive (a start
// whose device never came): that emulator is ended before the new one
// starts. A QEMU that an earlier run of the program left running (its
// record in the instance folder) is taken over when it answers its
// monitor (with the adb port and profile it was started with), else ended
// before the new one starts. QEMU's standard error goes to the runtime log
// file. A component that no longer resolves ends the start before anything
// runs, with the state it found.
//
// While it waits for the device and its boot, the start watches its
// emulator: when QEMU ends, the start ends at once with "qemu exited with
// exit code N" (or "on signal N") as the answer and the detail of
// "needs-repair", and QEMU's last lines of standard error go to the log
// ring. A stop that begins meanwhile ends the start too, with "runtime
// stopped while starting": the stop's "installed" stands and the start
// sends nothing more.
[[nodiscard]] Status launch_runtime_vm(MobileHost& host, StartProfile profile);

// QEMU's standard error file, cut to its last whole lines within `keep`
// bytes once it holds more than `limit`. QEMU appends to it, so it goes on
// writing at the new end. The health watch calls it on every pass.
inline constexpr std::uint64_t kQemuLogLimit = 1024 * 1024;
inline constexpr std::uint64_t kQemuLogKeep = 64 * 1024;
void trim_qemu_log(const std::filesystem::path& log, std::uint64_t limit = kQemuLogLimit,
                   std::uint64_t keep = kQemuLogKeep);

}  // namespace quorlane::mobile
