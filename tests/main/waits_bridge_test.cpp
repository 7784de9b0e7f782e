// What is asked while something waits, through the real bridge (the real
// permission check, dispatcher and runtime) in an application on the
// offscreen platform, with peers that hang:
//   waits:     an OBS peer that accepts TCP and never upgrades; an OBS that
//              never answers a request; an asset server that stalls in the
//              middle of a body; an adb that never returns; a start whose
//              device never appears; a notification service that never
//              answers; an xdg-open that waits and then fails; a keyring
//              that never answers, and one that answers 20 s late.
//   meanwhile: a screenshot, quorlane_core_status, watchdog_pong, a window
//              command, and a second call of the waiting command.
// Every other call answers in its own time, while the wait goes on, and
// the waiting call still answers with its text once its bound (short
// here, through the injectable timings) runs out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/app_core.hpp"
#include "framework/window.hpp"
#include "main/bridge_harness.hpp"
#include "main/system_services.hpp"
#include "media/peer/real_obs.hpp"
#include "mobile/assets/asset_origin.hpp"
#include "mobile/host/lifecycle.hpp"
#include "mobile/host/runtime_state.hpp"
#include "mobile/mobile_fixture.hpp"
#include "mobile/real_peers.hpp"
#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_screen_capture.hpp"
#include "platform/fake/fake_window_queries.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/linux/dbus_notifier.hpp"
#include "platform/linux/linux_data_protection.hpp"
#include "platform/linux/support.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "quorlane_core/watchdog.hpp"
#include "state/app_state.hpp"
#include "support/lasting_stand_in.hpp"
#include "support/silent_peer.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Pending = std::shared_ptr<PendingCall>;

// The time any call that does not wait may take, on a busy machine.
constexpr auto kOwnTime = 1500ms;
// The bound of every wait here.
constexpr auto kBound = 2000ms;

// A client of the asset origin whose stall bound is the test's.
class ShortStall final : public platform::HttpClient {
 public:
  explicit ShortStall(std::shared_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}
  std::expected<void, std::string> get(const platform::HttpRequest& request,
                                       const platform::HttpBody& body) override {
    platform::HttpRequest shorter = request;
    shorter.stall_timeout = kBound;
    return inner_->get(shorter, body);
  }

 private:
  std::shared_ptr<platform::HttpClient> inner_;
};

main_app::HostBackends backends() {
  main_app::HostBackends b;
  b.windows = std::make_unique<platform::fake::FakeWindowQueries>();
  b.notifier = std::make_unique<platform::fake::FakeNotifier>();
  b.media.protection = std::make_unique<platform::fake::FakeDataProtection>();
  auto screens = std::make_unique<platform::fake::FakeScreenCapture>();
  screens->set_displays(std::vector<platform::DisplayInfo>{{0, 0, 64, 48, 1.0F, true}});
  b.media.screens = std::move(screens);
  b.media.opener = std::make_shared<platform::fake::FakeOpener>();
  // The real WebSocket transport (Beast); the waits of the OBS client short.
  b.media.obs.timeouts.open = kBound;
  b.media.obs.timeouts.handshake = kBound;
  b.media.obs.timeouts.request = kBound;
  return b;
}

class Waits : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (temp_.path() / "share").c_str(), 1);
    build(backends());
  }

  // The application over these backends, with its main window.
  void build(main_app::HostBackends with) {
    harness_ = std::make_unique<BridgeHarness>(std::move(with));
    framework::WindowConfig main;
    main.label = "main";
    main.url = "overlay.html";
    auto made = harness_->handle().create_window(main);
    ASSERT_TRUE(made) << made.error();
    main_ = *made;
    // Its page loaded before anything is asked: the web engine's start
    // runs on the event loop that every answer passes, and it is no call's
    // own time.
    bool loaded = false;
    QEventLoop loading;
    QObject::connect(main_->web_view().page(), &QWebEnginePage::loadFinished, &loading, [&](bool) {
      loaded = true;
      loading.quit();
    });
    QTimer::singleShot(30s, &loading, &QEventLoop::quit);
    loading.exec();
    ASSERT_TRUE(loaded) << "the window's page did not load";
  }
  void TearDown() override {
    harness_.reset();
    // The stand-ins a test left running (a QEMU outlives its start).
    for (const char* name : {"adb", "qemu"})
      quorlane::testing::end_lasting_stand_ins(temp_.path() / "bin" / name);
    ::unsetenv("XDG_DATA_HOME");
  }

  void obs_at(std::uint16_t port) {
    ASSERT_EQ(harness_
                  ->send_json("set_replay_settings", fmt::format(R"({{"settings":{{"obsHost":"127.0.0.1",)"
                                                                 R"("obsPort":{},"maxStorageGb":10,)"
                                                                 R"("defaultSeconds":30}}}})",
                                                                 port))
                  .kind,
              "ok");
  }

  // A shell script standing in for a tool.
  std::string write_script(const std::string& name, const std::string& body) {
    const fs::path file = temp_.path() / "bin" / name;
    platform::testing::write_text(file, "#!/bin/sh\n" + body + "\n", true);
    return file.string();
  }

  // The host of the mobile runtime: real children, real time, the waits short.
  mobile::MobileHost& mobile_host(mobile::testing::RealHost& real) {
    real.timings.device_wait = kBound;
    real.timings.device_poll = 50ms;
    real.timings.adb_limit = kBound;
    mobile::MobileHost& host = real.build();
    (void)harness_->handle().core().states().manage(std::move(real.host));
    return host;
  }

  // Each call that does not wait, one after the other while `waiting`
  // waits: each answers in its own time, as it should, and the waiting
  // calls are all still waiting afterwards.
  void ask_meanwhile(const std::vector<Pending>& waiting) {
    const auto ask = [&](const std::string& what, const std::string& command, const std::string& json) {
      SCOPED_TRACE(what);
      const Pending call = harness_->start_json(command, json);
      const HarnessAnswer answer = call->wait(kOwnTime);
      EXPECT_TRUE(call->answered()) << command << " did not answer while the wait went on";
      return answer;
    };
    const HarnessAnswer shot = ask("a screenshot", "capture_screenshot", R"({"kind":"fullscreen"})");
    EXPECT_EQ(shot.kind, "ok") << shot.value;
    EXPECT_NE(shot.value.find(R"("title":"Fullscreen capture")"), std::string::npos) << shot.value;

    const HarnessAnswer status = ask("the core status", "quorlane_core_status", "{}");
    EXPECT_EQ(status.kind, "ok") << status.value;
    EXPECT_NE(status.value.find(R"("uptime_ms":)"), std::string::npos) << status.value;

    auto& app_state = harness_->handle().state<state::AppState>();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("the watchdog's pong", "watchdog_pong", "{}"), (HarnessAnswer{"ok", "null"}));
    EXPECT_GE(*app_state.last_pong.lock(), before) << "the pong reached the state";

    EXPECT_EQ(ask("a window command", "hide_main_window", "{}"), (HarnessAnswer{"ok", "null"}));
    EXPECT_FALSE(main_->isVisible());
    EXPECT_EQ(ask("a window command", "show_main_window", "{}"), (HarnessAnswer{"ok", "null"}));
    EXPECT_TRUE(main_->isVisible());

    const HarnessAnswer clips = ask("the clip list", "list_local_clips", "{}");
    EXPECT_EQ(clips.kind, "ok") << clips.value;

    for (const Pending& call : waiting) EXPECT_FALSE(call->answered()) << "a wait ended before its bound";
  }

  // The waiting calls answer `text`, each once its bound has run out: side
  // by side, none waits behind another's wait.
  static void expect_answers(const std::vector<Pending>& waiting, const HarnessAnswer& text) {
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const HarnessAnswer answer = waiting[i]->wait(kBound + 5s);
      EXPECT_EQ(answer, text) << "call " << i;
      const auto took = waiting[i]->took();
      ASSERT_TRUE(took) << "call " << i;
      EXPECT_GE(*took, kBound - 100ms) << "call " << i;
      EXPECT_LT(*took, kBound + kOwnTime) << "call " << i << " waited behind another";
    }
  }

  platform::testing::TempDir temp_;
  std::unique_ptr<BridgeHarness> harness_;
  framework::Window* main_ = nullptr;
};

TEST_F(Waits, AnOBSPeerThatNeverUpgrades) {
  SilentPeer peer;
  obs_at(peer.port());
  std::vector<Pending> saves;
  for (int i = 0; i < 4; ++i)
    saves.push_back(harness_->start_json("save_instant_replay", R"({"seconds":30})"));
  std::this_thread::sleep_for(200ms);
  ask_meanwhile(saves);
  expect_answers(
      saves,
      {"err", obs_unreachable(peer.port(), "timeout happened before the connection could be established")});
}

TEST_F(Waits, AnOBSThatNeverAnswersARequest) {
  const std::uint16_t port = free_port();
  const fs::path log = temp_.path() / "peer.txt";
  platform::testing::Daemon peer =
      spawn_with({"/usr/bin/python3", std::string(QUORLANE_SOURCE_DIR) + "/tests/media/peer/fake_obs_peer.py",
                  std::to_string(port), "/nowhere.mkv", "GetReplayBufferStatus"},
                 {}, log);
  ASSERT_TRUE(platform::testing::wait_until(
      [&] { return platform::testing::read_text(log).find("listening") != std::string::npos; }, 10s))
      << platform::testing::read_text(log);
  obs_at(port);
  std::vector<Pending> starts;
  for (int i = 0; i < 2; ++i) starts.push_back(harness_->start_json("start_replay_buffer"));
  std::this_thread::sleep_for(200ms);
  ask_meanwhile(starts);
  expect_answers(starts, {"err",
                          "OBS replay_buffer status failed: the obs-websocket plugin did not answer "
                          "GetReplayBufferStatus within 2000 ms"});
  EXPECT_FALSE(*harness_->handle().state<state::AppState>().replay_buffer_active.lock());
}

TEST_F(Waits, AnAssetServerThatStallsInTheMiddleOfABody) {
  mobile::assets::testing::AssetOrigin origin;
  origin.put("system.img", std::string(256 * 1024, 's'));
  origin.put(
      "runtime-manifest.json",
      fmt::format(R"({{"runtimeVersion":"1.4.0","publishedAt":"2025-06-01","assets":[{{"id":"system-image",)"
                  R"("kind":"required","platforms":["linux-x86_64"],"url":"{}","sha256":"{}","sizeBytes":{},)"
                  R"("compression":"raw","extractTo":"image","entryFile":"system-image.bin"}}]}})",
                  origin.url("stall/4096/system.img"),
                  mobile::assets::testing::sha256_of(origin.www() / "system.img"), 256 * 1024));
  origin.sign("runtime-manifest.json");
  mobile::testing::HostFixture fixture;
  mobile::AssetSide side = mobile::assets::testing::origin_asset_side(origin);
  side.http = [inner = side.http]() -> std::expected<std::shared_ptr<platform::HttpClient>, std::string> {
    auto client = inner();
    if (!client) return client;
    return std::make_shared<ShortStall>(*client);
  };
  fixture.build(std::move(side));
  mobile::assets::testing::read_manifest_from(*fixture.host, origin, "runtime-manifest.json");
  (void)harness_->handle().core().states().manage(std::move(fixture.host));

  const Pending install = harness_->start_json("mobile_assets_install");
  ASSERT_TRUE(platform::testing::wait_until([&] {
    return harness_->send_json("mobile_assets_status", "{}").value.find(R"("phase":"download")") !=
           std::string::npos;
  })) << "the download begins";
  ask_meanwhile({install});
  // A second install while the first one waits: refused at once, and the
  // first one's state stands.
  EXPECT_EQ(harness_->start_json("mobile_assets_install")->wait(kOwnTime),
            (HarnessAnswer{"err", "asset install already in progress"}));
  EXPECT_EQ(harness_->send_json("mobile_runtime_status", "{}").value,
            R"({"state":"installing","version":"1.0.0","detail":null})");
  const HarnessAnswer stalled = install->wait(kBound + 10s);
  EXPECT_EQ(stalled,
            (HarnessAnswer{"err", fmt::format("download system-image: {}: Operation too slow. Less than 1 "
                                              "bytes/sec transferred the last 2 seconds",
                                              origin.url("stall/4096/system.img"))}));
}

TEST_F(Waits, AnAdbThatNeverReturns) {
  mobile::testing::RealHost real(
      write_script("adb", quorlane::testing::lasting_stand_in_body(temp_.path() / "bin" / "adb")));
  mobile::MobileHost& host = mobile_host(real);
  {
    auto held = host.state.lock();
    held->runtime_state = mobile::RuntimeState::running;
    held->serial = "127.0.0.1:5555";
  }
  std::vector<Pending> lists;
  for (int i = 0; i < 2; ++i) lists.push_back(harness_->start_json("mobile_app_list_packages"));
  std::this_thread::sleep_for(200ms);
  ask_meanwhile(lists);
  // Side by side: each answers once its own bound has run out.
  expect_answers(lists, {"err", "adb timed out after 2000 ms"});
}

TEST_F(Waits, AStartWhoseDeviceNeverAppears) {
  mobile::testing::RealHost real(
      write_script("adb", "[ \"$1\" = devices ] && echo 'List of devices attached'; exit 0"),
      write_script("qemu", quorlane::testing::lasting_stand_in_body(temp_.path() / "bin" / "qemu")));
  (void)mobile_host(real);
  auto& meter = harness_->handle().state<quorlane_core::LoopHoldMeter>();
  const auto began = std::chrono::steady_clock::now();
  const Pending start =
      harness_->start_json("mobile_runtime_start", R"({"profile":["balanced",512,1,"std"]})");
  // What the start sets is seen while it waits.
  ASSERT_TRUE(platform::testing::wait_until([&] {
    return harness_->send_json("mobile_runtime_status", "{}").value.starts_with(R"({"state":"starting")");
  }));
  // A second start while the first one starts succeeds at once.
  EXPECT_EQ(
      harness_->start_json("mobile_runtime_start", R"({"profile":["balanced",512,1,"std"]})")->wait(kOwnTime),
      (HarnessAnswer{"ok", "null"}));
  ask_meanwhile({start});
  expect_answers({start}, {"err", "adb: device did not appear before timeout"});
  EXPECT_TRUE(
      harness_->send_json("mobile_runtime_status", "{}").value.starts_with(R"({"state":"needs-repair")"));
  // The loop was never held by the starts, so the watchdog counts the time
  // as the page's, and the page answered meanwhile.
  EXPECT_EQ(meter.held_within(began, std::chrono::steady_clock::now()), std::chrono::nanoseconds(0));
}

// A start on real QEMU whose device never appears, met by the other
// runtime calls through the bridge: each answers what its Part says while
// the start waits, and the stop ends the start at once.
TEST_F(Waits, CallsThatMeetAStartOnRealQemu) {
  mobile::testing::RealHost real(
      write_script("adb", "[ \"$1\" = devices ] && echo 'List of devices attached'; exit 0"));
  real.timings.device_wait = 60s;
  real.timings.device_poll = 50ms;
  mobile::MobileHost& host = real.build();
  (void)harness_->handle().core().states().manage(std::move(real.host));
  const auto ask = [&](const std::string& command, const std::string& json = "{}") {
    const HarnessAnswer answer = harness_->start_json(command, json)->wait(kOwnTime);
    EXPECT_FALSE(answer.kind.empty()) << command << " did not answer while the start waited";
    return answer;
  };
  const Pending start = harness_->start_json("mobile_runtime_start", R"({"profile":["light",128,1,"std"]})");
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(mobile::testing::wait_for_monitor(host.paths.qmp_socket, 20s)) << "QEMU's monitor is up";

  EXPECT_EQ(ask("mobile_runtime_status").value, R"({"state":"starting","version":"1.0.0","detail":null})");
  const HarnessAnswer health = ask("mobile_runtime_health");
  EXPECT_TRUE(health.value.starts_with(R"({"level":"degraded","reason":null,"lastCheckAt":)"))
      << health.value;
  const HarnessAnswer summary = ask("mobile_diagnostics_summary");
  EXPECT_TRUE(summary.value.starts_with(R"({"status":{"state":"starting","version":"1.0.0","detail":null},)"
                                        R"("health":{"level":"degraded","reason":null,)"))
      << summary.value;
  EXPECT_EQ(ask("mobile_runtime_start", R"({"profile":["other",256,2,"std"]})"),
            (HarnessAnswer{"ok", "null"}));
  EXPECT_EQ(ask("mobile_runtime_suspend"), (HarnessAnswer{"ok", "null"}));
  EXPECT_EQ(ask("mobile_runtime_status").value, R"({"state":"suspended","version":"1.0.0","detail":null})");
  EXPECT_FALSE(start->answered()) << "the start goes on waiting for its device";

  const auto emulator = mobile::emulator_child(host);
  EXPECT_EQ(ask("mobile_runtime_stop"), (HarnessAnswer{"ok", "null"}));
  EXPECT_EQ(start->wait(kOwnTime), (HarnessAnswer{"err", "runtime stopped while starting"}));
  EXPECT_EQ(ask("mobile_runtime_status").value, R"({"state":"installed","version":"1.0.0","detail":null})");
  ASSERT_TRUE(emulator);
  EXPECT_TRUE(emulator->exit_status().has_value()) << "QEMU is gone";
  EXPECT_EQ(real.event_kinds(),
            (std::vector<std::string>{"runtime.started", "runtime.suspended", "runtime.stopped"}));
}

// A private session bus with bus_peer.py on it, in `mode`.
struct BusPeer {
  platform::testing::SessionBus bus;
  platform::testing::Daemon peer;
};
BusPeer start_bus_peer(const fs::path& dir, const std::string& mode) {
  fs::create_directories(dir / "bus");
  auto bus = platform::testing::start_session_bus(dir / "bus");
  if (!bus) throw std::runtime_error(bus.error());
  const fs::path ready = dir / ("ready-" + mode);
  platform::testing::Daemon peer =
      spawn_with({"/usr/bin/python3", std::string(QUORLANE_SOURCE_DIR) + "/tests/support/bus_peer.py", mode,
                  ready.string()},
                 {{"DBUS_SESSION_BUS_ADDRESS", bus->address}}, dir / ("peer-" + mode + ".txt"));
  if (!platform::testing::wait_until([&] { return fs::exists(ready); }, 10s)) {
    throw std::runtime_error("the bus peer did not start: " +
                             platform::testing::read_text(dir / ("peer-" + mode + ".txt")));
  }
  return BusPeer{std::move(*bus), std::move(peer)};
}

TEST_F(Waits, ANotificationServiceThatNeverAnswers) {
  BusPeer silent = start_bus_peer(temp_.path(), "silent");
  main_app::HostBackends with = backends();
  // Two calls a notification: the server's capabilities, then the notice.
  with.notifier =
      std::make_unique<platform::linux_backend::DbusNotifier>("Quorlane", silent.bus.address, kBound / 2);
  build(std::move(with));
  std::vector<Pending> notices;
  for (int i = 0; i < 2; ++i)
    notices.push_back(
        harness_->start_json("push_os_notification", R"({"title":"Clip saved","body":"Round 3"})"));
  std::this_thread::sleep_for(200ms);
  ask_meanwhile(notices);
  expect_answers(notices, {"err",
                           "org.freedesktop.DBus.Error.NoReply: Did not receive a reply. Possible causes "
                           "include: the remote application did not send a reply, the message bus "
                           "security policy blocked the reply, the reply timeout expired, or the network "
                           "connection was broken."});
}

// An opener answers once its settle wait is over, off the event loop; its
// child's failure after that is logged with the exit code and the target.
TEST_F(Waits, AnOpenerThatFailsAfterItsSettleWait) {
  platform::fake::CapturedLog log;
  const std::string opener = write_script("xdg-open", "sleep 3; exit 4");
  main_app::HostBackends with = backends();
  with.media.opener =
      std::make_shared<platform::linux_backend::XdgOpener>(main_app::system_children(), kBound, opener);
  build(std::move(with));
  std::vector<Pending> opens;
  for (int i = 0; i < 2; ++i) opens.push_back(harness_->start_json("open_clip_folder"));
  std::this_thread::sleep_for(200ms);
  ask_meanwhile(opens);
  expect_answers(opens, {"ok", "null"});
  const fs::path folder = temp_.path() / "share" / "com.quorlane.pc" / "clips";
  const std::string line = fmt::format("[opener] {} {} ended with exit code 4", opener, folder.string());
  EXPECT_TRUE(platform::testing::wait_until(
      [&] {
        const auto lines = log.lines();
        return std::count(lines.begin(), lines.end(), line) == 2;
      },
      5s))
      << "each late failure is logged: " << line;

  // A launch goes the same way: the system's xdg-open (a script first on
  // PATH, still running when the settle wait is over) answers then.
  (void)write_script("xdg-open", "sleep 6; exit 4");
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (fs::path(opener).parent_path().string() + ":" + path).c_str(), 1);
  const Pending launch = harness_->start_json("providers_launch",
                                              R"({"request":{"providerId":"steam","providerGameId":"480"}})");
  ask_meanwhile({launch});
  const HarnessAnswer launched = launch->wait(10s);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(launched.kind, "ok") << launched.value;
  EXPECT_NE(launched.value.find(R"("pid":null)"), std::string::npos) << launched.value;
}

// The keyring: one that never answers makes the settings' get and set fail
// with a text naming it once their bound is over, and changes nothing
// stored; one that answers a new key's creation 20 s late, as gnome-keyring
// does while its "new keyring" prompt is open, holds no other call, and the
// set then succeeds within the keyring's own bound. Both on one private bus:
// the Secret Service's client keeps the first session bus it was given.
TEST_F(Waits, AKeyringThatNeverAnswersOrAnswersLate) {
  fs::create_directories(temp_.path() / "bus");
  auto bus = platform::testing::start_session_bus(temp_.path() / "bus");
  ASSERT_TRUE(bus) << bus.error();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
  const auto peer = [&](const std::string& mode) {
    const fs::path ready = temp_.path() / ("ready-" + mode);
    const fs::path log = temp_.path() / ("peer-" + mode + ".txt");
    platform::testing::Daemon daemon =
        spawn_with({"/usr/bin/python3", std::string(QUORLANE_SOURCE_DIR) + "/tests/support/bus_peer.py", mode,
                    ready.string()},
                   {{"DBUS_SESSION_BUS_ADDRESS", bus->address}}, log);
    EXPECT_TRUE(platform::testing::wait_until([&] { return fs::exists(ready); }, 10s))
        << platform::testing::read_text(log);
    return daemon;
  };
  const auto with_keyring = [&](std::chrono::milliseconds bound) {
    platform::linux_backend::DataProtectionOptions options;
    options.key_file = temp_.path() / "config" / "data-protection.key";
    options.use_secret_service = true;
    options.keyring_bound = bound;
    main_app::HostBackends with = backends();
    with.media.protection = std::make_unique<platform::linux_backend::LinuxDataProtection>(options);
    build(std::move(with));
  };
  const fs::path settings = temp_.path() / "share" / "com.quorlane.pc" / "replay_settings.json";
  const std::string sealed_text =
      R"({"obsHost":"127.0.0.1","obsPort":4455,"obsPassword":"quorlane-sealed:v1:ss:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
      R"("maxStorageGb":10,"defaultSeconds":30})";
  const std::string set_json =
      R"({"settings":{"obsHost":"127.0.0.1","obsPort":4455,"obsPassword":"obs-pw","maxStorageGb":10,)"
      R"("defaultSeconds":30}})";
  {
    SCOPED_TRACE("a keyring that never answers");
    platform::testing::Daemon silent = peer("silent");
    with_keyring(kBound);
    platform::testing::write_text(settings, sealed_text);
    std::vector<Pending> calls = {harness_->start_json("get_replay_settings", "{}"),
                                  harness_->start_json("set_replay_settings", set_json)};
    std::this_thread::sleep_for(200ms);
    ask_meanwhile(calls);
    EXPECT_EQ(calls[0]->wait(kBound + 5s),
              (HarnessAnswer{"err", "the keyring (Secret Service) did not answer within 2 s"}));
    EXPECT_EQ(calls[1]->wait(kBound + 5s),
              (HarnessAnswer{"err",
                             "the password cannot be protected: the keyring (Secret Service) did not "
                             "answer within 2 s"}));
    for (const Pending& call : calls) EXPECT_LT(*call->took(), kBound + kOwnTime);
    EXPECT_EQ(platform::testing::read_text(settings), sealed_text) << "nothing stored changed";
    EXPECT_FALSE(fs::exists(temp_.path() / "config" / "data-protection.key"))
        << "no key went to the key file";
  }
  {
    SCOPED_TRACE("a keyring that makes its new key 20 s late");
    platform::testing::Daemon slow = peer("slow-keyring:20");
    with_keyring(platform::linux_backend::DataProtectionOptions{}.keyring_bound);
    const Pending set = harness_->start_json("set_replay_settings", set_json);
    std::this_thread::sleep_for(1s);
    ask_meanwhile({set});
    std::this_thread::sleep_for(10s);
    ask_meanwhile({set});
    const HarnessAnswer answer = set->wait(30s);
    EXPECT_EQ(answer.kind, "ok") << answer.value;
    EXPECT_GE(*set->took(), 19s);
    const HarnessAnswer got = harness_->send_json("get_replay_settings", "{}");
    EXPECT_NE(got.value.find(R"("obsPassword":"obs-pw")"), std::string::npos) << got.value;
    EXPECT_NE(platform::testing::read_text(settings).find("quorlane-sealed:v1:ss:"), std::string::npos)
        << "sealed with the keyring's key";
  }
}

}  // namespace
}  // namespace quorlane::testing

int main(int argc, char** argv) {
  quorlane::testing::prepare_offscreen_application();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
