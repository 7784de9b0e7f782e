// The replay commands against the real OBS Studio of this machine (29 with
// obs-websocket 5.1, so the version gate is lowered to it) through the
// real WebSocket transport, and against a fake peer that names files it
// must not be given.
#include <gtest/gtest.h>

#include <fstream>

#include "media/clip_library.hpp"
#include "media/replay.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/file_use.hpp"
#include "platform/linux/beast_websocket.hpp"
#include "platform/linux/linux_data_protection.hpp"
#include "real_obs.hpp"
#include "support/tasks.hpp"

namespace quorlane::media {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using platform::testing::write_text;

constexpr const char* kPassword = "correct horse 42";
constexpr std::uint64_t kGiB = 1ULL << 30;

// One user's library, reaching OBS at `port`.
struct User {
  testing::TaskRunner tasks;
  TempDir temp;
  MediaLibrary library{temp.path() / "data"};
  platform::linux_backend::LinuxDataProtection protection{
      {temp.path() / "config" / "data-protection.key", false}};
  platform::linux_backend::BeastWebSocketConnector connector;
  platform::fake::FakeNotifier notifier;
  state::AppState state;
  ReplayServices services{library,
                          protection,
                          connector,
                          notifier,
                          platform::system_clock(),
                          [](std::chrono::milliseconds d) { return platform::sleep_for(d); },
                          platform::inline_runner(),
                          {}};

  explicit User(std::uint16_t port, std::optional<std::string> password = kPassword,
                std::uint32_t max_gb = 10) {
    services.obs.gate = obs::VersionGate{29, 0, 5, 1};
    services.obs.timeouts.open = std::chrono::seconds(5);
    services.obs.timeouts.handshake = std::chrono::seconds(5);
    services.obs.timeouts.request = std::chrono::seconds(10);
    EXPECT_TRUE(
        save_replay_settings(library, protection, ReplaySettings{"127.0.0.1", port, password, max_gb, 30}));
  }
  template <class T>
  T run(platform::Task<T> task) {
    return tasks.run(std::move(task));
  }
  auto connect() {
    return run(obs::Connection::connect(connector, load_replay_settings(library, protection), services.obs));
  }
};

template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(no error)") : result.error();
}

bool is_matroska(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return std::string_view(magic, 4) == "\x1A\x45\xDF\xA3";
}

constexpr std::uint64_t kMiB = 1ULL << 20;

// The size a file ends at: once no program has it open and it has not
// grown for half a second.
std::uintmax_t final_size(const fs::path& file) {
  std::uintmax_t size = fs::file_size(file);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uintmax_t now = fs::file_size(file);
    if (now == size && !platform::file_open_elsewhere(file)) break;
    size = now;
  }
  return size;
}

// A clip as the library holds it the moment its command answered: OBS had
// closed the file, and its record has the size the file ends at.
void expect_whole(const LocalClip& clip, MediaLibrary& library) {
  EXPECT_FALSE(platform::file_open_elsewhere(clip.localPath)) << clip.localPath;
  const std::uintmax_t answered = fs::file_size(clip.localPath);
  const std::uintmax_t last = final_size(clip.localPath);
  EXPECT_GT(last, 0U);
  EXPECT_EQ(answered, last);
  EXPECT_EQ(clip.fileSizeMb, (last + kMiB - 1) / kMiB);
  const auto stored = list_local_clips(library);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0], clip);
  EXPECT_TRUE(is_matroska(clip.localPath));
}

class RealObsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::RealObs::start({true, kPassword});
    if (!started) {
      failure_ = started.error();
      return;
    }
    obs_ = std::move(*started);
  }
  static void TearDownTestSuite() { obs_.reset(); }
  void SetUp() override { ASSERT_TRUE(obs_) << failure_; }

  static inline std::unique_ptr<testing::RealObs> obs_;
  static inline std::string failure_;
};

TEST_F(RealObsTest, PasswordsAndTheVersionGate) {
  User right(obs_->port());
  ASSERT_TRUE(right.connect()) << "the sealed password reaches OBS";
  const std::string text = platform::testing::read_text(right.temp.path() / "data" / "replay_settings.json");
  EXPECT_EQ(text.find(kPassword), std::string::npos);

  for (const std::optional<std::string>& wrong :
       {std::optional<std::string>("wrong one"), std::optional<std::string>()}) {
    User user(obs_->port(), wrong);
    EXPECT_EQ(user.run(start_replay_buffer(user.services, user.state)).error(),
              testing::obs_unreachable(obs_->port(), "failed to execute the handshake with obs-websocket"));
  }
  // The gate users have: this OBS is too old for it.
  User strict(obs_->port());
  strict.services.obs.gate = obs::VersionGate{};
  EXPECT_EQ(
      strict.run(start_recording(strict.services, strict.state)).error(),
      testing::obs_unreachable(obs_->port(), "obs studio version 29.0.2 doesn't match required >=30.2"));
  EXPECT_FALSE(*strict.state.recording_active.lock());
}

TEST_F(RealObsTest, ReplayBufferInstantReplayAndTheStorageCap) {
  User user(obs_->port(), kPassword, 1);
  // Two older clips of 0.6 and 0.5 GiB (sparse files): with the new one
  // they pass the cap of 1 GiB, so the oldest has to go.
  fs::create_directories(user.library.data_dir() / "clips");
  std::vector<LocalClip> old;
  for (const auto& [id, size] : {std::pair{"old-1", kGiB * 6 / 10}, std::pair{"old-2", kGiB / 2}}) {
    const fs::path file = user.library.data_dir() / "clips" / (std::string(id) + ".mkv");
    write_text(file, "");
    fs::resize_file(file, size);
    old.push_back(LocalClip{
        id, "t", {}, 0, 0, id == std::string("old-1") ? 1 : 2, file.string(), true, "local", {}, {}});
  }
  write_text(user.library.data_dir() / "clips.json", wire::to_json(old, wire::Layout::pretty));

  bool buffering = false;
  for (int i = 0; i < 40 && !buffering; ++i) {
    auto status = user.run(start_replay_buffer(user.services, user.state));
    ASSERT_TRUE(status) << status.error();
    buffering = status->enabled;
    EXPECT_EQ(status->status, buffering ? "buffering" : "idle");
    if (!buffering) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(buffering) << obs_->log();
  EXPECT_TRUE(*user.state.replay_buffer_active.lock());
  std::this_thread::sleep_for(std::chrono::seconds(2));  // something in the buffer

  auto clip = user.run(save_instant_replay(user.services, 5));
  ASSERT_TRUE(clip) << clip.error() << "\n" << obs_->log();
  EXPECT_EQ(clip->title, "Instant replay (5s)");
  EXPECT_TRUE(lies_inside(clip->localPath, user.library.data_dir() / "clips"));
  EXPECT_TRUE(clip->localPath.ends_with(".mkv"));
  EXPECT_TRUE(is_matroska(clip->localPath));
  EXPECT_GE(clip->fileSizeMb, 1U);
  EXPECT_TRUE(fs::is_empty(obs_->recordings())) << "the replay was moved, not copied";
  expect_whole(*clip, user.library);

  const auto clips = list_local_clips(user.library);
  ASSERT_EQ(clips.size(), 2U);
  EXPECT_EQ(clips[0], *clip);
  EXPECT_EQ(clips[1].id, "old-2");
  EXPECT_FALSE(fs::exists(old[0].localPath));
  ASSERT_EQ(user.notifier.shown().size(), 1U);
  EXPECT_EQ(user.notifier.shown()[0].title, "Clip saved");

  auto stopped = user.run(stop_replay_buffer(user.services, user.state));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(wire::to_json(*stopped),
            R"({"enabled":false,"bufferSeconds":30,"status":"idle","message":null})");
  EXPECT_FALSE(*user.state.replay_buffer_active.lock());
  // OBS stops its output after it answered; the recording test after this
  // one needs the encoder to itself.
  EXPECT_TRUE(platform::testing::wait_until(
      [&] {
        auto connection = user.connect();
        if (!connection) return false;
        auto active = user.run((*connection)->request("GetReplayBufferStatus"));
        return active && *active == wire::parse_json(R"({"outputActive":false})").value();
      },
      std::chrono::seconds(10)));
}

TEST_F(RealObsTest, RecordingWithACapOfNothingKeepsOnlyTheNewClip) {
  User user(obs_->port());
  // A cap of 0 GiB can only be written by hand.
  const fs::path settings = user.library.data_dir() / "replay_settings.json";
  std::string text = platform::testing::read_text(settings);
  text.replace(text.find("\"maxStorageGb\": 10"), 18, "\"maxStorageGb\": 0");
  write_text(settings, text);
  ASSERT_EQ(load_replay_settings(user.library, user.protection).maxStorageGb, 0U);
  const fs::path older = user.library.data_dir() / "clips" / "older.mkv";
  write_text(older, "x");
  write_text(user.library.data_dir() / "clips.json",
             wire::to_json(
                 std::vector<LocalClip>{{"older", "t", {}, 0, 1, 5, older.string(), false, "local", {}, {}}},
                 wire::Layout::pretty));

  ASSERT_TRUE(user.run(start_recording(user.services, user.state)));
  EXPECT_TRUE(*user.state.recording_active.lock());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(error_of(user.run(start_recording(user.services, user.state))),
            "OBS StartRecord failed: API error: OutputRunning");
  auto clip = user.run(stop_recording(user.services, user.state));
  if (!clip) {
    for (const auto& e : fs::directory_iterator(obs_->recordings()))
      ADD_FAILURE() << "in recordings: " << e.path();
  }
  ASSERT_TRUE(clip) << clip.error() << "\n" << obs_->log();
  ASSERT_TRUE(*clip);
  EXPECT_FALSE(*user.state.recording_active.lock());
  EXPECT_EQ((*clip)->title, "Manual recording");
  // OBS 29 answers StopRecord while it still finishes the file: the ingest
  // takes it once OBS has closed it.
  expect_whole(**clip, user.library);
  EXPECT_EQ(list_local_clips(user.library), (std::vector<LocalClip>{**clip}));
  EXPECT_TRUE(fs::exists((*clip)->localPath));
  EXPECT_FALSE(fs::exists(older));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(error_of(user.run(stop_recording(user.services, user.state))),
            "OBS StopRecord failed: API error: OutputNotRunning");
}

// A short and a ten-second recording: each is stored once OBS has
// finished it, with its final size.
TEST_F(RealObsTest, RecordingsAreStoredWithTheSizeTheyEndAt) {
  for (const int seconds : {1, 10}) {
    SCOPED_TRACE(seconds);
    User user(obs_->port());
    ASSERT_TRUE(user.run(start_recording(user.services, user.state)));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto clip = user.run(stop_recording(user.services, user.state));
    ASSERT_TRUE(clip) << clip.error() << "\n" << obs_->log();
    ASSERT_TRUE(*clip);
    expect_whole(**clip, user.library);
    EXPECT_TRUE(fs::is_empty(obs_->recordings()));
    // The encoder is free for the next one.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

TEST(ObsNotThere, NotRunningAndWebsocketOff) {
  const std::uint16_t nobody = testing::free_port();
  User user(nobody);
  EXPECT_EQ(user.run(save_instant_replay(user.services, 30)).error(),
            testing::obs_unreachable(nobody, "failed to connect to the obs-websocket plugin"));

  auto off = testing::RealObs::start({false, std::nullopt});
  ASSERT_TRUE(off) << off.error();
  User other((*off)->port(), std::nullopt);
  EXPECT_EQ(other.run(start_replay_buffer(other.services, other.state)).error(),
            testing::obs_unreachable((*off)->port(), "failed to connect to the obs-websocket plugin"));
}

// A peer that answers like OBS but names a file it must not hand over.
TEST(ObsFakePeer, FilesThatAreNoVideoAreRefused) {
  TempDir temp;
  const fs::path folder = temp.path() / "Replay folder.mkv";
  fs::create_directories(folder);
  for (const std::string& named : {std::string("/etc/passwd"), folder.string()}) {
    const std::uint16_t port = testing::free_port();
    const fs::path log = temp.path() / fmt::format("peer-{}.txt", port);
    platform::testing::Daemon peer = testing::spawn_with(
        {"/usr/bin/python3", std::string(QUORLANE_SOURCE_DIR) + "/tests/media/peer/fake_obs_peer.py",
         std::to_string(port), named},
        {}, log);
    User user(port, std::nullopt);
    ASSERT_TRUE(platform::testing::wait_until([&] {
      return platform::testing::read_text(log).find("listening") != std::string::npos;
    })) << platform::testing::read_text(log);
    EXPECT_EQ(user.run(save_instant_replay(user.services, 30)).error(),
              "OBS output " + named + " is not a video file");
    EXPECT_EQ(user.run(stop_recording(user.services, user.state)).error(),
              "OBS output " + named + " is not a video file");
    EXPECT_TRUE(list_local_clips(user.library).empty());
    EXPECT_TRUE(fs::exists(named));
  }
}

}  // namespace
}  // namespace quorlane::media
