// QEMU outlives the program. A run that returns with its emulator running,
// or is killed with SIGKILL while its start waits for the device, leaves
// QEMU behind; the next run's start takes it over (or ends it when it no
// longer answers), and its stop, repair and reset end it: no QEMU of the
// runtime is left that the runtime does not know. And an update that
// brings a new system image never leaves the disk over a base it was not
// made on. Over real QEMU 7.2 under TCG, the scripted adb, and the runtime
// run as a program of its own (mobile_runtime_run).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "mobile/assets/asset_origin.hpp"
#include "mobile/commands/diagnostics_commands.hpp"
#include "mobile/commands/runtime_commands.hpp"
#include "mobile/host/asset_flows.hpp"
#include "mobile/host/known_emulator.hpp"
#include "mobile/host/lifecycle.hpp"
#include "mobile/host/reports.hpp"
#include "mobile/qmp/qmp_client.hpp"
#include "real_peers.hpp"

namespace quorlane::mobile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using assets::testing::AssetOrigin;
using platform::testing::read_text;
using testing::RealHost;
using testing::runtime_qemus;
using testing::ScriptedAdb;
using Pids = std::vector<std::uint32_t>;

const StartProfile kLight{"light", 128, 1, "std"};

// How the earlier run of the program ended.
enum class Ending { returned, killed_while_starting };

constexpr std::size_t kImage = 1024 * 1024;

// A runtime of one system image, `fill` over and over, as `<name>.json`:
// QEMU and adb stay the machine's.
void publish_image(const AssetOrigin& origin, const std::string& name, char fill) {
  const std::string image = name + ".img";
  origin.put(image, std::string(kImage, fill));
  origin.put(name + ".json",
             fmt::format(R"({{"runtimeVersion":"{}","publishedAt":"p","assets":[{{"id":"system-image",)"
                         R"("kind":"required","url":"{}","sha256":"{}","sizeBytes":{},"compression":"raw",)"
                         R"("extractTo":"image","entryFile":"system-image.bin"}}]}})",
                         name, origin.url(image), assets::testing::sha256_of(origin.www() / image), kImage));
  origin.sign(name + ".json");
}

class AfterARun : public ::testing::TestWithParam<Ending> {
 protected:
  void SetUp() override { serial_ = "127.0.0.1:" + std::to_string(real_.adb_port); }
  void TearDown() override { testing::end_runtime_qemus(overlay()); }

  [[nodiscard]] fs::path overlay() const { return real_.data / "mobile" / "instance" / "overlay.qcow2"; }
  void device_boots() const { adb_.script(testing::booted_device_script(serial_)); }
  void no_device() const { adb_.script(R"({"rules": []})"); }

  // The earlier run: the runtime as a program of its own, which returns
  // once its start has answered, or is killed while the start waits for a
  // device that never comes. Answers the QEMU it left running.
  std::uint32_t earlier_run(Ending ending) {
    ending == Ending::returned ? device_boots() : no_device();
    platform::ChildSpec spec;
    spec.program = QUORLANE_RUNTIME_RUN;
    spec.args = {real_.data.string(), ending == Ending::returned ? "20000" : "120000"};
    for (const auto& [name, value] : real_.env) spec.env.emplace_back(name, value);
    spec.env.emplace_back("ANDROID_ADB_SERVER_PORT", std::to_string(real_.server_port));
    spec.out = platform::Stdio::file;
    spec.out_file = (real_.temp.path() / "run.out").string();
    auto run = real_.children->spawn_detached(spec);
    EXPECT_TRUE(run.has_value()) << run.error();
    if (!run) return 0;
    const fs::path record = real_.data / "mobile" / "instance" / "emulator.json";
    if (ending == Ending::returned) {
      EXPECT_EQ((*run)->wait_for(60s), platform::ExitStatus{});
      EXPECT_EQ(read_text(real_.temp.path() / "run.out"), "ok\n");
    } else {
      EXPECT_TRUE(platform::testing::wait_until([&] { return fs::exists(record); }, 30s));
      EXPECT_TRUE(testing::wait_for_monitor(monitor_socket(), 30s));
      EXPECT_TRUE((*run)->kill().has_value());
      EXPECT_EQ((*run)->wait_for(10s), (platform::ExitStatus{platform::ExitStatus::Kind::signaled, SIGKILL}));
      EXPECT_EQ(read_text(real_.temp.path() / "run.out"), "") << "it never answered";
    }
    const Pids left = runtime_qemus(overlay());
    EXPECT_EQ(left.size(), 1u) << "its QEMU runs on";
    return left.empty() ? 0 : left.front();
  }

  // The monitor socket of the instance, as every run names it.
  [[nodiscard]] fs::path monitor_socket() const {
    return runtime_layout(real_.data,
                          [this](std::string_view name) -> std::optional<std::string> {
                            const auto found = real_.env.find(std::string(name));
                            if (found == real_.env.end()) return std::nullopt;
                            return found->second;
                          })
        .qmp_socket;
  }

  RealHost real_{QUORLANE_SCRIPTED_ADB};
  ScriptedAdb adb_{real_.temp.path()};
  std::string serial_;
};

TEST_P(AfterARun, TheNextStartTakesItsEmulatorOverAndTheStopEndsIt) {
  const std::uint32_t left = earlier_run(GetParam());
  ASSERT_NE(left, 0u);
  device_boots();
  MobileHost& host = real_.build();
  EXPECT_EQ(read_runtime_status(host).state, "installed");

  ASSERT_EQ(mobile_runtime_start(host, kLight), Done{});
  EXPECT_EQ(read_runtime_status(host).state, "running");
  EXPECT_EQ(host.state.lock()->pid, left) << "the same QEMU, no second one";
  EXPECT_EQ(runtime_qemus(overlay()), Pids{left});
  EXPECT_EQ(host.state.lock()->profile_id, "earlier") << "the profile it was started with";
  EXPECT_EQ(check_runtime_health(host).level, "healthy");

  ASSERT_EQ(mobile_runtime_stop(host), Done{});
  EXPECT_TRUE(runtime_qemus(overlay()).empty());
  EXPECT_FALSE(fs::exists(host.paths.emulator_record));
  EXPECT_EQ(read_runtime_status(host).state, "installed");
}

TEST_P(AfterARun, AStopOfTheNextRunEndsItsEmulator) {
  ASSERT_NE(earlier_run(GetParam()), 0u);
  MobileHost& host = real_.build();
  ASSERT_EQ(mobile_runtime_stop(host), Done{});
  EXPECT_TRUE(runtime_qemus(overlay()).empty());
  EXPECT_EQ(read_runtime_status(host).state, "installed");
  // And the start after it begins afresh, its monitor socket clear.
  device_boots();
  ASSERT_EQ(mobile_runtime_start(host, kLight), Done{});
  EXPECT_EQ(runtime_qemus(overlay()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Endings, AfterARun,
                         ::testing::Values(Ending::returned, Ending::killed_while_starting),
                         [](const auto& row) {
                           return row.param == Ending::returned ? std::string("Returned")
                                                                : std::string("KilledWhileStarting");
                         });

class AfterAReturnedRun : public AfterARun {};

TEST_F(AfterAReturnedRun, OneThatNoLongerAnswersOrHasNoRecordIsEndedBeforeAFreshStart) {
  struct Case {
    const char* what;
    void (*arrange)(const MobileHost&, const fs::path& monitor);
  };
  const Case cases[] = {
      // Its socket file gone: it runs on, but nobody can reach it.
      {"a monitor nobody can reach", [](const MobileHost&, const fs::path& monitor) { fs::remove(monitor); }},
      // As an earlier version left it: only the live socket tells of it,
      // and it is asked to quit before the socket is cleared.
      {"no record", [](const MobileHost& host, const fs::path&) { fs::remove(host.paths.emulator_record); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t left = earlier_run(Ending::returned);
    ASSERT_NE(left, 0u);
    MobileHost& host = real_.build();
    c.arrange(host, monitor_socket());
    ASSERT_EQ(mobile_runtime_start(host, kLight), Done{});
    const Pids now = runtime_qemus(overlay());
    ASSERT_EQ(now.size(), 1u) << "never two QEMUs on one disk";
    EXPECT_NE(now.front(), left);
    EXPECT_EQ(host.state.lock()->pid, now.front());
    ASSERT_EQ(mobile_runtime_stop(host), Done{});
    EXPECT_TRUE(runtime_qemus(overlay()).empty());
  }
}

TEST_F(AfterAReturnedRun, TheRepairAndTheResetEndItsEmulator) {
  AssetOrigin origin;
  publish_image(origin, "v1", 'A');
  const std::pair<const char*, Status (*)(MobileHost&)> flows[] = {
      {"repair", mobile_diagnostics_repair},
      {"reset", mobile_diagnostics_reset},
  };
  for (const auto& [what, flow] : flows) {
    SCOPED_TRACE(what);
    ASSERT_NE(earlier_run(Ending::returned), 0u);
    MobileHost& host = real_.build(assets::testing::origin_asset_side(origin));
    assets::testing::read_manifest_from(host, origin, "v1.json");
    const auto done = flow(host);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(runtime_qemus(overlay()).empty());
    EXPECT_EQ(read_runtime_status(host).state, "installed");
  }
}

// The disk as the guest sees it, read back whole.
std::string disk_bytes(const RealHost& real, const fs::path& overlay) {
  const fs::path out = real.temp.path() / "disk.raw";
  const auto read = platform::testing::run_tool(
      {"/usr/bin/qemu-img", "convert", "-f", "qcow2", "-O", "raw", overlay.string(), out.string()});
  EXPECT_TRUE(read.has_value()) << read.error();
  return read_text(out);
}

TEST(AnUpdate, NeverLeavesTheDiskOverABaseItWasNotMadeOn) {
  constexpr std::size_t kBlock = 64 * 1024;
  AssetOrigin origin;
  publish_image(origin, "v1", 'A');
  publish_image(origin, "v2", 'B');

  struct Case {
    const char* what;
    bool made_by_the_start;  // else over the image itself, as earlier versions made it
  };
  for (const Case c : {Case{"a disk the start made", true}, Case{"a disk of an earlier version", false}}) {
    SCOPED_TRACE(c.what);
    RealHost real(QUORLANE_SCRIPTED_ADB);
    const ScriptedAdb adb(real.temp.path());
    adb.script(testing::booted_device_script("127.0.0.1:" + std::to_string(real.adb_port)));
    MobileHost& host = real.build(assets::testing::origin_asset_side(origin));
    assets::testing::read_manifest_from(host, origin, "v1.json");
    ASSERT_TRUE(assets::install_runtime(host).has_value());
    const fs::path overlay = host.paths.overlay_path;

    // The guest writes a block.
    if (c.made_by_the_start) {
      ASSERT_EQ(mobile_runtime_start(host, kLight), Done{});
      // A QEMU that shares two cores with busy loops sent its greeting
      // after the client's own 10 s once: the test's reads wait longer.
      auto monitor = qmp_connect(host.paths.qmp_socket, QmpTimeouts{3s, 60s, 3s});
      ASSERT_TRUE(monitor.has_value()) << monitor.error();
      const auto wrote = qmp_monitor_command(*monitor, R"(qemu-io virtio0 "write -P 0x55 0 64k")");
      ASSERT_TRUE(wrote.has_value()) << wrote.error();
      // The halted guest ignores the power button, so the stop ends QEMU
      // hard: the block reaches the disk only once flushed.
      const auto flushed = qmp_monitor_command(*monitor, R"(qemu-io virtio0 "flush")");
      ASSERT_TRUE(flushed.has_value()) << flushed.error();
      ASSERT_EQ(mobile_runtime_stop(host), Done{});
    } else {
      const fs::path image = *resolve_system_image_path(host);
      ASSERT_TRUE(platform::testing::run_tool({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b",
                                               image.string(), "-F", "raw", overlay.string()}));
      ASSERT_TRUE(platform::testing::run_tool(
          {"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 0x55 0 64k", overlay.string()}));
    }
    const std::string written = std::string(kBlock, '\x55') + std::string(kImage - kBlock, 'A');
    ASSERT_EQ(disk_bytes(real, overlay), written);

    // The update brings another image; the disk stays on the one it was
    // made on, and boots.
    assets::testing::read_manifest_from(host, origin, "v2.json");
    ASSERT_TRUE(assets::update_runtime(host).has_value());
    EXPECT_EQ(read_text(*resolve_system_image_path(host)), std::string(kImage, 'B'));
    const auto logs = tail_runtime_logs(host, 5);
    EXPECT_TRUE(std::ranges::any_of(logs, [](const RuntimeLogEntry& entry) {
      return entry.message.starts_with("the emulator's disk stays on the system image it was made on");
    }));
    ASSERT_EQ(mobile_runtime_start(host, kLight), Done{});
    EXPECT_EQ(read_runtime_status(host).state, "running");
    ASSERT_EQ(mobile_runtime_stop(host), Done{});
    EXPECT_EQ(disk_bytes(real, overlay), written) << "the guest's block and the rest of its own base";

    // A reset gives a disk made on the new image.
    assets::testing::read_manifest_from(host, origin, "v2.json");
    ASSERT_TRUE(assets::reset_and_install_runtime(host).has_value());
    ASSERT_EQ(mobile_runtime_start(host, kLight), Done{});
    ASSERT_EQ(mobile_runtime_stop(host), Done{});
    EXPECT_EQ(disk_bytes(real, overlay), std::string(kImage, 'B'));
    testing::end_runtime_qemus(overlay);
  }
}

}  // namespace
}  // namespace quorlane::mobile
