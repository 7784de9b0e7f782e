// The modes of what the program leaves in its data folder after a run that
// uses the clip, screenshot, store and mobile features through the bridge
// (OBS and the screen in memory, the runtime's assets from the HTTPS test
// server, the emulator's children and monitor faked), with the umask of an
// ordinary session: every folder is its user's only (0700), every file too
// (0600; the runtime's programs 0700).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/app_core.hpp"
#include "main/bridge_harness.hpp"
#include "main/fake_media_backends.hpp"
#include "media/clip_folder.hpp"
#include "mobile/assets/asset_origin.hpp"
#include "mobile/mobile_fixture.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_window_queries.hpp"
#include "platform/linux/support.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using mobile::assets::testing::AssetOrigin;

HarnessAnswer ok(std::string json) { return {"ok", std::move(json)}; }

class PrivateFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensure_core_application();
    origin_ = new AssetOrigin();
    // The runtime with a folder and a plain file beside its program.
    mobile::assets::testing::publish_runtime(*origin_, "runtime-manifest.json",
                                             R"({"name":"share/"},{"name":"share/keymap","text":"en"})");
  }
  static void TearDownTestSuite() { delete origin_; }

  void SetUp() override {
    // An ordinary session's umask: the program's own modes must not rely on it.
    umask_ = ::umask(022);
    ::setenv("XDG_DATA_HOME", (temp_.path() / "share").c_str(), 1);
    main_app::HostBackends backends;
    backends.windows = std::make_unique<platform::fake::FakeWindowQueries>();
    backends.notifier = std::make_unique<platform::fake::FakeNotifier>();
    backends.media = fake_media_backends(obs_, std::make_shared<platform::fake::FakeOpener>());
    harness_ = std::make_unique<BridgeHarness>(std::move(backends));

    // The mobile runtime in the same data folder, as the setup hook makes it.
    mobile_.base = data();
    mobile_.device_boots();
    mobile::MobileHost& host = mobile_.build(mobile::assets::testing::origin_asset_side(*origin_));
    mobile::assets::testing::read_manifest_from(host, *origin_, "runtime-manifest.json");
    qmp_socket_ = host.paths.qmp_socket;
    (void)harness_->handle().core().states().manage(std::move(mobile_.host));
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::umask(umask_);
  }

  [[nodiscard]] fs::path data() const { return temp_.path() / "share" / "com.quorlane.pc"; }
  HarnessAnswer call(const std::string& command, const std::string& json = "{}") {
    return harness_->send_json(command, json);
  }

  static AssetOrigin* origin_;
  mode_t umask_ = 022;
  platform::testing::TempDir temp_;
  FakeObs* obs_ = nullptr;
  mobile::testing::HostFixture mobile_;
  fs::path qmp_socket_;
  std::unique_ptr<BridgeHarness> harness_;
};

AssetOrigin* PrivateFiles::origin_ = nullptr;

TEST_F(PrivateFiles, EveryFolderAndFileOfARunIsTheUsersOnly) {
  // The setup hook's clip store, the settings, a screenshot, a replay.
  media::prepare_clip_store(data());
  ASSERT_EQ(call("set_replay_settings",
                 R"({"settings":{"obsHost":"127.0.0.1","obsPort":4455,"obsPassword":"pw","maxStorageGb":2,)"
                 R"("defaultSeconds":30}})")
                .kind,
            "ok");
  ASSERT_EQ(call("capture_screenshot", R"({"kind":"fullscreen"})").kind, "ok");
  const fs::path replay = temp_.path() / "obs" / "Replay 1.mkv";
  obs_->saves_replay_to(replay);
  ASSERT_EQ(call("start_replay_buffer").kind, "ok");
  const auto clip = call("save_instant_replay", R"({"seconds":15})");
  ASSERT_EQ(clip.kind, "ok") << clip.value;

  // A page's store in a folder of its own.
  const auto rid = call("plugin:store|load", R"({"path":"profiles/main.json","options":{"autoSave":false}})");
  ASSERT_EQ(rid.kind, "ok") << rid.value;
  ASSERT_EQ(call("plugin:store|set", R"({"rid":)" + rid.value + R"(,"key":"a","value":1})").kind, "ok");
  ASSERT_EQ(call("plugin:store|save", R"({"rid":)" + rid.value + "}"), ok("null"));

  // The mobile runtime installed, started, and a snapshot taken.
  const auto installed = call("mobile_runtime_install");
  ASSERT_EQ(installed, ok("null")) << installed.value;
  ASSERT_EQ(call("mobile_runtime_start", R"({"profile":["balanced",1024,1,"std"]})"), ok("null"));
  mobile::testing::FakeMonitor monitor(
      qmp_socket_, [](const std::string&) { return std::vector<std::string>{R"({"return": ""})"}; });
  const auto snapshot = call("mobile_runtime_snapshot_save", R"({"kind":"manual"})");
  ASSERT_EQ(snapshot.kind, "ok") << snapshot.value;

  // What the run left, and the modes of all of it.
  std::vector<std::string> entries;
  std::vector<std::string> open_to_others;
  const auto look = [&](const fs::path& path, const std::string& name) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << name;
    const unsigned mode = info.st_mode & 07777;
    const bool program = name.starts_with("mobile/runtime/") && (mode & 0100) != 0;
    const unsigned wanted = S_ISDIR(info.st_mode) || program ? 0700u : 0600u;
    entries.push_back(S_ISDIR(info.st_mode) ? name + "/" : name);
    if (mode != wanted) open_to_others.push_back(fmt::format("{} {:o}", name, mode));
  };
  look(data(), ".");
  for (auto it = fs::recursive_directory_iterator(data()); it != fs::recursive_directory_iterator(); ++it) {
    look(it->path(), fs::relative(it->path(), data()).string());
  }
  EXPECT_EQ(open_to_others, std::vector<std::string>{});
  const auto has = [&](std::string_view prefix) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& e) { return e.starts_with(prefix); });
  };
  for (const char* made : {"clips/", "clips.json", "screenshots/", "screenshots.json", "replay_settings.json",
                           "profiles/main.json", "mobile/runtime/installed.json", "mobile/runtime/downloads/",
                           "mobile/runtime/qemu/bin/qemu-img", "mobile/runtime/qemu/share/keymap",
                           "mobile/runtime/image/system-image.bin", "mobile/instance/logs/",
                           "mobile/instance/snapshots/snap-manual-"}) {
    EXPECT_TRUE(has(made)) << made
                           << " is missing; the run left: " << fmt::format("{}", fmt::join(entries, " "));
  }
  std::size_t clip_files = 0;
  for (const std::string& e : entries) clip_files += e.starts_with("clips/") && e != "clips/" ? 1 : 0;
  EXPECT_EQ(clip_files, 1u) << "the replay is in the library";
}

}  // namespace
}  // namespace quorlane::testing
