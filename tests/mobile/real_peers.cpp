#include "real_peers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "mobile/host/lifecycle.hpp"
#include "mobile/qmp/qmp_client.hpp"
#include "platform/linux/proc_files.hpp"
#include "platform/linux/proc_process_table.hpp"

namespace quorlane::mobile::testing {

namespace fs = std::filesystem;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool wait_for_monitor(const fs::path& socket, std::chrono::milliseconds bound) {
  return platform::testing::wait_until([&] { return qmp_connect(socket).has_value(); }, bound);
}

ScriptedAdb::ScriptedAdb(const fs::path& folder) : dir(folder) {
  ::setenv("QUORLANE_SCRIPTED_ADB_DIR", folder.c_str(), 1);
}

ScriptedAdb::~ScriptedAdb() { ::unsetenv("QUORLANE_SCRIPTED_ADB_DIR"); }

void ScriptedAdb::script(const std::string& json) const {
  // Whole at once: an adb run meanwhile reads the old rules or the new.
  platform::testing::write_text(dir / "script.json.new", json);
  fs::rename(dir / "script.json.new", dir / "script.json");
}

std::vector<wire::Json> ScriptedAdb::calls() const {
  std::vector<wire::Json> out;
  std::ifstream in(dir / "calls.log");
  for (std::string line; std::getline(in, line);) out.push_back(*wire::parse_json(line));
  return out;
}

std::string booted_device_script(const std::string& serial) {
  return R"({"rules": [{"args": ["devices"], "out": "List of devices attached\n)" + serial +
         R"(\tdevice\n"}, {"args": ["-s"], "prefix": true, "out": "1\n"}]})";
}

void write_idle_system_image(const fs::path& image) {
  // cli; hlt; jmp back to the hlt, then the boot signature at 510.
  std::string sector(512, '\0');
  sector.replace(0, 4, "\xfa\xf4\xeb\xfd");
  sector[510] = '\x55';
  sector[511] = '\xaa';
  platform::testing::write_text(image, sector);
  fs::resize_file(image, 64 << 20);
}

RealHost::RealHost(std::string adb, std::string qemu) : adb_port(free_port()), server_port(free_port()) {
  const std::string parent = (temp.path() / "d").string();
  data = temp.path() / ("d" + std::string(200 - parent.size(), 'x'));
  fs::create_directories(temp.path() / "run");
  ::chmod((temp.path() / "run").c_str(), 0700);
  env["XDG_RUNTIME_DIR"] = (temp.path() / "run").string();
  const fs::path image = temp.path() / "system.img";
  write_idle_system_image(image);
  env["QUORLANE_MOBILE_QEMU"] = std::move(qemu);
  env["QUORLANE_MOBILE_ADB"] = std::move(adb);
  env["QUORLANE_MOBILE_SYSTEM_IMAGE"] = image.string();
  env["QUORLANE_MOBILE_ADB_PORT"] = std::to_string(adb_port);
  timings.device_wait = std::chrono::seconds(20);
  // Each poll runs the scripted adb, a program of the test tree (under the
  // sanitizers about 30 ms of CPU a run): a start left waiting for its
  // device polls a few times a second, not twenty.
  timings.device_poll = std::chrono::milliseconds(250);
  timings.boot_wait = std::chrono::seconds(10);
  timings.boot_poll = std::chrono::milliseconds(50);
  // A killed QEMU ends only once the disk has taken what it was writing:
  // on two cores with a busy loop each and a disk busy with builds, one
  // outlived 10 s, and the disk it still held could not be read.
  timings.stop_wait = std::chrono::seconds(30);
}

RealHost::~RealHost() {
  // No emulator outlives its test.
  if (host) {
    if (auto emulator = emulator_child(*host)) kill_emulator(*host, emulator);
  }
}

MobileHost& RealHost::build(AssetSide assets) {
  MobileServices services;
  services.children = children;
  services.processes = [] { return std::make_unique<platform::linux_backend::ProcProcessTable>(); };
  services.clock = &platform::system_clock();
  services.sleep = [](milliseconds ms) { std::this_thread::sleep_for(ms); };
  services.events = sink;
  services.env = [this](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  services.kvm_usable = [] { return false; };
  services.adb_server_port = server_port;
  services.timings = timings;
  host = build_mobile_host(data, std::move(services), std::move(assets), {"https://127.0.0.1:9/m.json", ""});
  return *host;
}

bool process_ended(std::uint32_t pid) {
  const auto stat = platform::linux_backend::read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
  return close == std::string::npos || stat->substr(close + 2, 1) == "Z";
}

std::vector<std::uint32_t> runtime_qemus(const fs::path& overlay) {
  const std::string drive = "file=" + qemu_option_path(overlay) + ",";
  std::vector<std::uint32_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = platform::linux_backend::read_small_file(entry.path() / "cmdline");
    if (!args || args->find(drive) == std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (!process_ended(pid)) found.push_back(pid);
  }
  return found;
}

void end_runtime_qemus(const fs::path& overlay) {
  for (const std::uint32_t pid : runtime_qemus(overlay)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::vector<std::string> RealHost::event_kinds() const {
  std::vector<std::string> kinds;
  for (const auto& event : sink->events()) {
    const auto parsed = wire::parse_json(event.payload);
    kinds.emplace_back(parsed ? (*parsed)["kind"].as_string() : "?");
  }
  return kinds;
}

}  // namespace quorlane::mobile::testing
