// The 19 media commands through the real permission check and dispatcher,
// with an OBS server in memory, a fake screen and opener, and the data
// directory in a temporary folder; the replay commands also against the
// fake OBS peer over the real WebSocket transport, and with a notification
// service on a private bus that never answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "context/domains.hpp"
#include "main/bridge_harness.hpp"
#include "main/fake_media_backends.hpp"
#include "media/peer/real_obs.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_window_queries.hpp"
#include "platform/linux/beast_websocket.hpp"
#include "platform/linux/dbus_notifier.hpp"
#include "platform/linux/support.hpp"
#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;

// Each test sends commands by name with JSON text to a harness that owns the fake backends, and
// compares the kind and often the exact text of the answer. The fixture keeps raw pointers to
// fakes whose ownership has moved into the harness, so a test can change what they do between two
// calls. State passes from one call to the next through the library and settings files under the
// temporary data home, so the order of calls within a test matters. Two tests build the harness a
// second time, with the real WebSocket transport or with a notifier of their own.
HarnessAnswer ok(std::string json) { return {"ok", std::move(json)}; }
HarnessAnswer err(std::string text) { return {"err", std::move(text)}; }

class MediaCommands : public ::testing::Test {
 protected:
  // The data home is set before the harness is built, so that the program finds its folder under
  // temp_ and not in the home of whoever runs the tests.
  void SetUp() override {
    ensure_core_application();
    ::setenv("XDG_DATA_HOME", (temp_.path() / "share").c_str(), 1);
    auto notifier = std::make_unique<platform::fake::FakeNotifier>();
    notifier_ = notifier.get();
    build(std::move(notifier));
  }
  void TearDown() override {
    // The harness goes first, while the data home still points into temp_; work it does while
    // ending must not see the real one.
    harness_.reset();
    ::unsetenv("XDG_DATA_HOME");
  }
  // The program over the OBS in memory (or the real WebSocket transport)
  // and this notifier.
  void build(std::unique_ptr<platform::Notifier> notifier, bool real_websockets = false) {
    // A test may call build again after SetUp. The old harness is taken down before the new
    // backends are made, so two programs do not share one data folder.
    harness_.reset();
    main_app::HostBackends backends;
    backends.windows = std::make_unique<platform::fake::FakeWindowQueries>();
    backends.notifier = std::move(notifier);
    // obs_ is filled in by this call: it is null at first and points at the OBS in memory
    // afterwards. A second build gives a new one, so set its answers after build, not before.
    backends.media = fake_media_backends(obs_, opener_);
    if (real_websockets) {
      // The next line replaces the connector that came with the fake backends, so the pointer is
      // cleared. Tests on the real transport must not use obs_.
      obs_ = nullptr;
      backends.media.websockets = std::make_unique<platform::linux_backend::BeastWebSocketConnector>();
      backends.media.obs.timeouts.request = std::chrono::seconds(5);
    }
    // The cast is unchecked and holds only while fake_media_backends supplies a
    // FakeDataProtection. It is read before the backends are moved away; moving the owning pointer
    // leaves the object where it is, so protection_ stays good as long as the harness lives.
    protection_ = static_cast<platform::fake::FakeDataProtection*>(backends.media.protection.get());
    harness_ = std::make_unique<BridgeHarness>(std::move(backends));
  }

  // The origin is what the permission check sees as the caller. It defaults to "local"; the peer
  // test passes the https address of a hosted page instead.
  HarnessAnswer call(const std::string& command, const std::string& json = "{}",
                     const std::string& origin = "local") {
    return harness_->send_json(command, json, "main", origin);
  }
  // This path has to agree with the XDG_DATA_HOME value set in SetUp, followed by the program's
  // own folder name.
  fs::path data() const { return temp_.path() / "share" / "com.quorlane.pc"; }
  // Works on an answer whose value is a JSON object with text under the key. An err answer carries
  // plain text, so check the kind before calling this.
  static std::string member(const HarnessAnswer& answer, const std::string& key) {
    return std::string(wire::parse_json(answer.value).value()[key].as_string());
  }

  // Declared first and so destroyed last: the folder outlives the members below that work in it.
  platform::testing::TempDir temp_;
  FakeObs* obs_ = nullptr;
  platform::fake::FakeDataProtection* protection_ = nullptr;
  // Set by SetUp alone. build does not update it, so a test that passes its own notifier must keep
  // its own pointer.
  platform::fake::FakeNotifier* notifier_ = nullptr;
  std::shared_ptr<platform::fake::FakeOpener> opener_ = std::make_shared<platform::fake::FakeOpener>();
  std::unique_ptr<BridgeHarness> harness_;
};

TEST_F(MediaCommands, SettingsAnswerAndDecode) {
  EXPECT_EQ(
      call("get_replay_settings"),
      ok(R"({"obsHost":"127.0.0.1","obsPort":4455,"obsPassword":null,"maxStorageGb":10,"defaultSeconds":30})"));
  EXPECT_EQ(
      call(
          "set_replay_settings",
          R"({"settings":{"obsHost":"  ","obsPort":0,"obsPassword":"pw","maxStorageGb":0,"defaultSeconds":45}})"),
      ok(R"({"obsHost":"127.0.0.1","obsPort":4455,"obsPassword":"pw","maxStorageGb":1,"defaultSeconds":30})"));
  // Reading again shows that the mended values were stored and not only echoed in the answer.
  EXPECT_EQ(
      call("get_replay_settings").value,
      R"({"obsHost":"127.0.0.1","obsPort":4455,"obsPassword":"pw","maxStorageGb":1,"defaultSeconds":30})");
  // The quoted password must not appear in the settings file, which holds it in sealed form.
  EXPECT_EQ(platform::testing::read_text(data() / "replay_settings.json").find("\"pw\""), std::string::npos);
  // A port of 0 is mended, but a port left out is refused by name.
  EXPECT_EQ(
      call("set_replay_settings", R"({"settings":{"obsHost":"h","maxStorageGb":1,"defaultSeconds":30}})"),
      err("invalid args `settings` for command `set_replay_settings`: missing field `obsPort`"));
}

// The keyring that sealed the password is not there: the page gets no
// password, its round trip keeps the stored one, and it is back with the
// key.
TEST_F(MediaCommands, APasswordThatCannotBeReadSurvivesTheRoundTrip) {
  const std::string with_password =
      R"({"obsHost":"127.0.0.1","obsPort":4455,"obsPassword":"pw","maxStorageGb":10,"defaultSeconds":30})";
  // This differs from the first settings in its 60 seconds too, so the save has a real change to
  // write while the password is null.
  const std::string without =
      R"({"obsHost":"127.0.0.1","obsPort":4455,"obsPassword":null,"maxStorageGb":10,"defaultSeconds":60})";
  ASSERT_EQ(call("set_replay_settings", R"({"settings":)" + with_password + "}"), ok(with_password));
  // The file is kept as it was with the key present, to compare the sealed password later.
  const std::string file = platform::testing::read_text(data() / "replay_settings.json");
  protection_->key_gone = "no keyring";
  const auto got = call("get_replay_settings");
  EXPECT_TRUE(wire::parse_json(got.value).value()["obsPassword"].is_null()) << got.value;
  // Here null stands for a password the page was not shown, so the save must not clear the stored
  // one. The answer still reports null.
  EXPECT_EQ(call("set_replay_settings", R"({"settings":)" + without + "}"), ok(without));
  const std::string changed = platform::testing::read_text(data() / "replay_settings.json");
  // The sealed values are compared as they stand in the two files, without opening them: the save
  // must carry the old one over as it is.
  EXPECT_EQ(wire::parse_json(changed).value()["obsPassword"], wire::parse_json(file).value()["obsPassword"]);
  // With the key back, the same sealed value opens to "pw" again, though the page sent null in
  // between.
  protection_->key_gone.reset();
  EXPECT_EQ(member(call("get_replay_settings"), "obsPassword"), "pw");
}

TEST_F(MediaCommands, ScreenshotsFromCaptureToDelete) {
  EXPECT_EQ(call("list_local_screenshots"), ok("[]"));
  EXPECT_EQ(call("capture_screenshot", R"({"kind":"region"})"),
            err("Region capture is not supported in this build"));
  const auto shot = call("capture_screenshot", R"({"kind":"fullscreen"})");
  ASSERT_EQ(shot.kind, "ok") << shot.value;
  const std::string id = member(shot, "id");
  // The list holds the capture's own answer, character for character, so both commands must write
  // a screenshot in the same JSON form.
  EXPECT_EQ(call("list_local_screenshots"), ok("[" + shot.value + "]"));
  const auto bytes = call("read_screenshot_bytes", R"({"id":")" + id + R"("})");
  EXPECT_EQ(bytes.kind, "bytes");
  // Bytes come back as hex text, two digits a byte. These sixteen digits are the eight bytes that
  // open a PNG file.
  EXPECT_TRUE(bytes.value.starts_with("89504e470d0a1a0a")) << bytes.value.substr(0, 16);
  EXPECT_EQ(wire::parse_json(call("toggle_screenshot_favorite", R"({"id":")" + id + R"("})").value)
                .value()["favorite"],
            true);
  // An unknown id gives null here, while reading the bytes of an unknown id below is an error.
  EXPECT_EQ(call("toggle_screenshot_favorite", R"({"id":"nope"})"), ok("null"));
  EXPECT_EQ(call("open_screenshot_folder"), ok("null"));
  // The whole list is compared, so the folder was opened once and nothing else was opened before
  // it.
  EXPECT_EQ(opener_->opened_paths(), (std::vector<fs::path>{data() / "screenshots"}));
  EXPECT_EQ(call("delete_local_screenshot", R"({"id":")" + id + R"("})"), ok("null"));
  EXPECT_EQ(call("list_local_screenshots"), ok("[]"));
  EXPECT_EQ(call("read_screenshot_bytes", R"({"id":")" + id + R"("})"),
            err("screenshot " + id + " not found"));
}

TEST_F(MediaCommands, ReplaysAndRecordingsIntoTheClipLibrary) {
  const fs::path replay = temp_.path() / "obs" / "Replay 1.mkv";
  // This decides where the fake OBS leaves its replay, a folder outside the data home, so the save
  // has to bring the file into the library.
  obs_->saves_replay_to(replay);
  // No settings were saved in this test, so the 30 seconds are the default.
  EXPECT_EQ(call("start_replay_buffer"),
            ok(R"({"enabled":true,"bufferSeconds":30,"status":"buffering","message":null})"));
  EXPECT_EQ(call("save_instant_replay"),
            err("invalid args `seconds` for command `save_instant_replay`: command "
                "save_instant_replay missing required key seconds"));
  // The length asked for ends up in the title: 15 gives "Instant replay (15s)".
  const auto clip = call("save_instant_replay", R"({"seconds":15})");
  ASSERT_EQ(clip.kind, "ok") << clip.value;
  const std::string id = member(clip, "id");
  EXPECT_EQ(member(clip, "title"), "Instant replay (15s)");
  EXPECT_EQ(call("list_local_clips"), ok("[" + clip.value + "]"));
  // The clip's content as hex: 6d 61 74 72 6f 73 6b 61 spells "matroska".
  EXPECT_EQ(call("read_clip_bytes", R"({"id":")" + id + R"("})"),
            (HarnessAnswer{"bytes", "6d6174726f736b61"}));
  // The notification goes its own way, after the answer.
  EXPECT_TRUE(platform::testing::wait_until([&] { return notifier_->shown().size() == 1U; }));
  EXPECT_EQ(call("open_clip_file", R"({"id":")" + id + R"("})"), ok("null"));
  EXPECT_EQ(call("open_clip_folder"), ok("null"));
  // This first toggle sets the favourite to true; the check after the refused toggle relies on it.
  EXPECT_EQ(call("toggle_clip_favorite", R"({"id":")" + id + R"("})").kind, "ok");
  // A favourite the store cannot take is answered as a failure, not as set.
  fs::rename(data() / "clips.json", data() / "clips.json.kept");
  // A folder in the place of the library file makes reading fail even for root, which a change of
  // file permissions would not do.
  fs::create_directories(data() / "clips.json");
  const auto refused = call("toggle_clip_favorite", R"({"id":")" + id + R"("})");
  EXPECT_EQ(refused.kind, "err");
  EXPECT_TRUE(refused.value.starts_with((data() / "clips.json").string() + " cannot be read"))
      << refused.value;
  // fs::remove takes the folder only because it is still empty. It has to go before the kept
  // library can have its name back.
  fs::remove(data() / "clips.json");
  fs::rename(data() / "clips.json.kept", data() / "clips.json");
  // The favourite is still true from the first toggle, so the refused one changed nothing. Had it
  // gone through, it would be false.
  EXPECT_TRUE(wire::parse_json(call("list_local_clips").value).value().elements()[0]["favorite"].as_bool());
  obs_->set("GetReplayBufferStatus", answered(R"({"outputActive":false})"));  // the stop is at once
  EXPECT_EQ(call("stop_replay_buffer"),
            ok(R"({"enabled":false,"bufferSeconds":30,"status":"idle","message":null})"));

  obs_->set("StartRecord", FakeAnswer{});
  obs_->set("StopRecord", answered(R"({"outputPath":""})"));
  EXPECT_EQ(call("start_recording"), ok("null"));
  EXPECT_EQ(call("stop_recording"), ok("null"));
  // The library held one clip, and this one delete leaves it empty, so the recording stopped just
  // before added none.
  EXPECT_EQ(call("delete_local_clip", R"({"id":")" + id + R"("})"), ok("null"));
  EXPECT_EQ(call("list_local_clips"), ok("[]"));
  EXPECT_EQ(call("read_clip_bytes", R"({"id":")" + id + R"("})"), err("clip " + id + " not found"));

  // A new connection now fails to open. The error must name the address from the settings, here
  // the defaults, and tell the player how to turn the server on.
  obs_->refuse = platform::WebSocketOpenError{};
  EXPECT_EQ(
      call("start_recording"),
      err("Could not reach OBS at 127.0.0.1:4455 (failed to connect to the obs-websocket plugin). Open OBS "
          "Studio, then Tools → WebSocket Server Settings → Enable WebSocket server."));
}

// What a page's OBS names is outside input. A peer that speaks
// obs-websocket, set by a page of the hosting platform, names the player's
// other files: none is moved, served or deleted; each stays where it is,
// byte for byte, and the library is unchanged. Only the file the peer
// wrote for the request, in the folder it reports, is taken.
TEST_F(MediaCommands, AnOBSPeerGetsOnlyTheFileItJustWroteTakenIn) {
  // This replaces the harness from SetUp, so OBS is now reached over a real socket.
  build(std::make_unique<platform::fake::FakeNotifier>(), true);
  const std::string page = "https://team." + context::built_in_domains().hosting + "/";
  const fs::path home = temp_.path() / "home";
  const fs::path folder = home / "Videos" / "OBS";
  fs::create_directories(folder);
  const auto file = [](const fs::path& path, const std::string& bytes) {
    platform::testing::write_text(path, bytes);
    return path;
  };
  const fs::path family = file(home / "Videos" / "family.mp4", "family video");
  const fs::path old = file(folder / "Replay 2024-01-01.mkv", "last year's replay");
  // Ninety days back puts the file well before the request, whatever the resolution of the file
  // system's times.
  fs::last_write_time(old, fs::last_write_time(old) - std::chrono::hours(24 * 90));
  const fs::path inside = file(folder / "Replay kept.mkv", "a replay of before");
  // The link lies outside the recording folder while its target lies inside. The refusal expected
  // below is the one for links, so the link itself must be judged before its place.
  fs::create_symlink(inside, home / "Replay link.mkv");
  fs::create_directories(folder / "Replay folder.mkv");
  // Opening a FIFO for reading blocks while it has no writer, so its type has to be found out
  // before it is opened.
  ASSERT_EQ(::mkfifo((folder / "Replay pipe.mkv").c_str(), 0600), 0);
  const fs::path theirs = file(folder / "Replay theirs.mkv", "another user's replay");
  const bool root = ::geteuid() == 0;
  // Giving a file to another user needs root, so this case is added only when the tests run as
  // root.
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  const fs::path source = file(home / "project" / "src" / "index.ts", "export const x = 1;");
  const std::string outside = "is not inside the OBS recording folder " + folder.string();
  struct Case {
    std::string name;
    fs::path named;
    std::string refusal;  // after "OBS output <path> "; empty: taken
  };
  std::vector<Case> cases = {
      {"a file older than the request", old, "was last written before OBS was asked for it"},
      {"a file outside the reported folder", family, outside},
      {"a link into the folder", home / "Replay link.mkv", "is a link, not the file OBS wrote"},
      {"a folder", folder / "Replay folder.mkv", "is not a regular file"},
      {"a FIFO", folder / "Replay pipe.mkv", "is not a regular file"},
      {"a TypeScript source", source, outside},
      {"the new replay", folder / "Replay new.mkv", ""},
  };
  if (root) cases.push_back({"another user's file", theirs, "belongs to another user"});
  // Every entry of the player's folders and of the data folder, with its
  // bytes or what it is.
  const auto snapshot = [&] {
    // A sorted map, so two snapshots compare equal whatever order the folders are walked in.
    std::map<std::string, std::string> out;
    // Walking a missing folder throws. The data folder exists by the first snapshot because the
    // settings are saved just before it.
    for (const fs::path& top : {home, data()}) {
      for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        // The status of the entry itself, not of what it points at. Links are noted with their
        // target, and the FIFO falls to "other" without being opened.
        const auto status = it->symlink_status();
        out[it->path().string()] = fs::is_symlink(status) ? "link to " + fs::read_symlink(it->path()).string()
                                   : fs::is_regular_file(status) ? platform::testing::read_text(it->path())
                                   : fs::is_directory(status)    ? "folder"
                                                                 : "other";
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> vars;
    // Only the last of the fixed cases lets the peer write. Elsewhere it merely names what is
    // already there, as a dishonest peer would.
    if (c.refusal.empty()) vars.emplace_back("WRITES", "1");
    vars.emplace_back("RECORD_DIR", folder.string());
    // Each case has a peer of its own on its own port, so the settings are saved anew each time.
    FakeObsPeer peer(temp_.path(), c.named.string(), vars);
    ASSERT_TRUE(peer.ready()) << platform::testing::read_text(peer.log);
    ASSERT_EQ(call("set_replay_settings",
                   fmt::format(R"({{"settings":{{"obsHost":"127.0.0.1","obsPort":{},"obsPassword":null,)"
                               R"("maxStorageGb":10,"defaultSeconds":30}}}})",
                               peer.port),
                   page)
                  .kind,
              "ok");
    // Taken after the settings are saved, because that save itself changes a file in the data
    // folder.
    const auto before = snapshot();
    const std::string library = call("list_local_clips", "{}", page).value;
    // Both commands take a path from the peer, so each must apply the same checks with the same
    // text.
    for (const std::string command : {"save_instant_replay", "stop_recording"}) {
      const auto answer = call(command, R"({"seconds":30})", page);
      if (c.refusal.empty()) {
        ASSERT_EQ(answer.kind, "ok") << command << ": " << answer.value;
        const auto clip = wire::parse_json(answer.value).value();
        EXPECT_EQ(fs::path(std::string(clip["localPath"].as_string())).parent_path(), data() / "clips");
        // The clip lies in the library and the named path is empty again: the file was moved, not
        // copied. The peer writes it afresh for the second command.
        EXPECT_FALSE(fs::exists(c.named)) << "moved into the library";
        continue;
      }
      EXPECT_EQ(answer, err("OBS output " + c.named.string() + " " + c.refusal)) << command;
    }
    if (c.refusal.empty()) {
      // Two clips, one for each command; the refused cases before this one added nothing.
      EXPECT_EQ(wire::parse_json(call("list_local_clips", "{}", page).value).value().elements().size(), 2U);
      continue;
    }
    EXPECT_EQ(call("list_local_clips", "{}", page).value, library);
    EXPECT_EQ(snapshot(), before) << "every file byte for byte where it was";
  }
  // The snapshot calls a FIFO just "other", so its exact type is checked here.
  EXPECT_TRUE(fs::is_fifo(folder / "Replay pipe.mkv"));
  EXPECT_EQ(platform::testing::read_text(family), "family video");
}

// A notifier that counts the notifications it began and those it ended.
class Watched final : public platform::Notifier {
 public:
  explicit Watched(std::unique_ptr<platform::Notifier> inner) : inner_(std::move(inner)) {}
  Status notify(std::string_view title, std::string_view body) override {
    ++begun;
    auto shown = inner_->notify(title, body);
    ++ended;
    return shown;
  }
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};

 private:
  std::unique_ptr<platform::Notifier> inner_;
};

// A notification service that takes the name and never answers: the save
// answers while the "Clip saved" notification still waits for it.
TEST_F(MediaCommands, ANotificationServiceThatNeverAnswersDelaysNoSave) {
  fs::create_directories(temp_.path() / "bus");
  auto bus = platform::testing::start_session_bus(temp_.path() / "bus");
  ASSERT_TRUE(bus) << bus.error();
  const fs::path ready = temp_.path() / "bus-peer-ready";
  platform::testing::Daemon silent =
      spawn_with({"/usr/bin/python3", std::string(QUORLANE_SOURCE_DIR) + "/tests/support/bus_peer.py",
                  "silent", ready.string()},
                 {{"DBUS_SESSION_BUS_ADDRESS", bus->address}}, temp_.path() / "bus-peer.txt");
  // The ready file shows that the silent peer is up. Without this wait the notifier might find no
  // service at all and fail at once, which would prove nothing.
  ASSERT_TRUE(platform::testing::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(10)))
      << platform::testing::read_text(temp_.path() / "bus-peer.txt");
  // Each of its two calls (the server's capabilities, then the notice)
  // waits 3 s for an answer.
  constexpr auto kReply = std::chrono::seconds(3);
  auto watched = std::make_unique<Watched>(
      std::make_unique<platform::linux_backend::DbusNotifier>("Quorlane", bus->address, kReply));
  // The pointer is taken before build takes the ownership; it is good until the harness goes.
  Watched* notifier = watched.get();
  build(std::move(watched));
  // After build, since obs_ now points at a new fake.
  obs_->saves_replay_to(temp_.path() / "obs" / "Replay 1.mkv");

  // Started without waiting, so the call can be timed by itself.
  const auto save = harness_->start_json("save_instant_replay", R"({"seconds":15})");
  const HarnessAnswer saved = save->wait();
  ASSERT_EQ(saved.kind, "ok") << saved.value;
  // A save that waited for even the first of the two calls would take at least the full 3 s.
  EXPECT_LT(save->took().value(), kReply);
  EXPECT_TRUE(platform::testing::wait_until([&] { return notifier->begun.load() == 1; }));
  // The notification takes up to 6 s to give up, two waits of 3 s, so just after its start it
  // cannot have ended by timing out.
  EXPECT_EQ(notifier->ended.load(), 0) << "the notification still waits for the service, the save answered";
}

}  // namespace
}  // namespace quorlane::testing
