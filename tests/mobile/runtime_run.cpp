// A run of the program's mobile runtime, for the tests of what a later run
// finds: builds the host over the data folder as the program does (the
// machine's children, /proc and clock; the components, ports and monitor
// folder from the environment), starts the emulator, prints the start's
// answer ("ok" or the error) and returns with the emulator still running.
//   mobile_runtime_run DATA_DIR DEVICE_WAIT_MS
// A test that kills it while the start waits for its device stands for a
// program killed with SIGKILL.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "mobile/commands/runtime_commands.hpp"
#include "platform/event_sink.hpp"
#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/proc_process_table.hpp"

namespace {

using namespace quorlane;

class NoEvents final : public platform::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR DEVICE_WAIT_MS\n", argv[0]);
    return 2;
  }
  mobile::MobileServices services;
  services.children = std::make_shared<platform::linux_backend::PosixChildRunner>();
  services.processes = [] { return std::make_unique<platform::linux_backend::ProcProcessTable>(); };
  services.clock = &platform::system_clock();
  services.sleep = [](mobile::milliseconds ms) { std::this_thread::sleep_for(ms); };
  services.events = std::make_shared<NoEvents>();
  services.env = mobile::process_environment();
  services.kvm_usable = [] { return false; };
  services.adb_server_port = mobile::program_adb_server_port(services.env);
  services.timings.device_wait = mobile::milliseconds(std::atoll(argv[2]));
  services.timings.device_poll = mobile::milliseconds(50);
  services.timings.boot_poll = mobile::milliseconds(50);
  auto host = mobile::build_mobile_host(argv[1], std::move(services), {}, {"https://127.0.0.1:9/m.json", ""});
  const auto started = mobile::mobile_runtime_start(*host, {"earlier", 128, 1, "std"});
  std::printf("%s\n", started ? "ok" : started.error().c_str());
  std::fflush(stdout);
  return 0;
}
