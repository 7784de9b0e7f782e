// The replay commands against the real OBS Studio of this machine (29 with
// obs-websocket 5.1, so the version gate is lowered to it) through the
// real WebSocket transport, and against a fake peer that names files it
// must not be given, that reports its replay buffer active late, or that
// is killed in the middle of a save.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <thread>

#include "media/clip_library.hpp"
#include "media/replay.hpp"
#include "obs_user.hpp"
#include "platform/file_use.hpp"
#include "real_obs.hpp"

namespace quorlane::media {
namespace {

namespace fs = std::filesystem;
using peer::error_of;
using peer::kPassword;
using peer::User;
using platform::testing::TempDir;
using platform::testing::write_text;

constexpr std::uint64_t kGiB = 1ULL << 30;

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
    if (now == size && !platform::file_held_for_writing(file)) break;
    size = now;
  }
  return size;
}

// A clip as the library holds it the moment its command answered: OBS had
// closed the file, and its record has the size the file ends at.
void expect_whole(const LocalClip& clip, MediaLibrary& library) {
  EXPECT_FALSE(platform::file_held_for_writing(clip.localPath)) << clip.localPath;
  const std::uintmax_t answered = fs::file_size(clip.localPath);
  const std::uintmax_t last = final_size(clip.localPath);
  EXPECT_GT(last, 0U);
  EXPECT_EQ(answered, last);
  EXPECT_EQ(clip.fileSizeMb, (last + kMiB - 1) / kMiB);
  const auto stored = list_local_clips(library).value();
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

  // OBS accepts the start before it reports the buffer active: the first
  // answer is that it buffers.
  auto status = user.run(start_replay_buffer(user.services, user.state));
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(wire::to_json(*status),
            R"({"enabled":true,"bufferSeconds":30,"status":"buffering","message":null})")
      << obs_->log();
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

  const auto clips = list_local_clips(user.library).value();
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
  EXPECT_EQ(list_local_clips(user.library).value(), (std::vector<LocalClip>{**clip}));
  EXPECT_TRUE(fs::exists((*clip)->localPath));
  EXPECT_FALSE(fs::exists(older));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(error_of(user.run(stop_recording(user.services, user.state))),
            "OBS StopRecord failed: API error: OutputNotRunning");
}

// A recording that a desktop indexer holds open when OBS stops it is
// stored all the same, at once and whole: readers delay nothing.
TEST_F(RealObsTest, ARecordingThatAReaderHoldsOpenIsStoredAllTheSame) {
  User user(obs_->port());
  ASSERT_TRUE(user.run(start_recording(user.services, user.state)));
  // The file OBS writes, held open by a reader. A name seen before OBS
  // settled on its file may be gone by the time the reader opens it: it
  // looks again.
  fs::path recording;
  std::optional<std::pair<platform::testing::Daemon, std::string>> reader;
  std::string why;
  ASSERT_TRUE(platform::testing::wait_until([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(obs_->recordings(), ec)) recording = entry.path();
    if (recording.empty()) return false;
    auto started = platform::testing::start_daemon(
        {"/bin/sh", "-c", fmt::format("exec 3<'{}'; echo open; exec sleep 5", recording.string())});
    if (!started) why = started.error();
    if (started) reader = std::move(*started);
    return reader.has_value();
  })) << why
      << "\n"
      << obs_->log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto clip = user.run(stop_recording(user.services, user.state));
  ASSERT_TRUE(clip) << clip.error() << "\n" << obs_->log();
  ASSERT_TRUE(*clip);
  expect_whole(**clip, user.library);
  EXPECT_FALSE(fs::exists(recording));
  EXPECT_EQ(::kill(reader->first.pid(), 0), 0) << "the reader still has it open";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the encoder is free for the next one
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

// The fake peer on a free port, naming `named`, its environment with
// `vars` changed; what it prints is in `log`.
struct FakePeer {
  std::uint16_t port = testing::free_port();
  fs::path log;
  platform::testing::Daemon daemon;
  FakePeer(const fs::path& dir, const std::string& named,
           const std::vector<std::pair<std::string, std::string>>& vars = {})
      : log(dir / fmt::format("peer-{}.txt", port)),
        daemon(testing::spawn_with(
            {"/usr/bin/python3", std::string(QUORLANE_SOURCE_DIR) + "/tests/media/peer/fake_obs_peer.py",
             std::to_string(port), named},
            vars, log)) {}
  [[nodiscard]] bool said(std::string_view word) const {
    return platform::testing::read_text(log).find(word) != std::string::npos;
  }
  // Whether it listens, within a few seconds.
  [[nodiscard]] bool ready() const {
    return platform::testing::wait_until([&] { return said("listening"); });
  }
};

// A peer that answers like OBS but names a file it must not hand over.
TEST(ObsFakePeer, FilesThatAreNoVideoAreRefused) {
  TempDir temp;
  const fs::path folder = temp.path() / "Replay folder.mkv";
  fs::create_directories(folder);
  for (const std::string& named : {std::string("/etc/passwd"), folder.string()}) {
    FakePeer peer(temp.path(), named);
    User user(peer.port, std::nullopt);
    ASSERT_TRUE(peer.ready()) << platform::testing::read_text(peer.log);
    EXPECT_EQ(user.run(save_instant_replay(user.services, 30)).error(),
              "OBS output " + named + " is not a video file");
    EXPECT_EQ(user.run(stop_recording(user.services, user.state)).error(),
              "OBS output " + named + " is not a video file");
    EXPECT_TRUE(list_local_clips(user.library).value().empty());
    EXPECT_TRUE(fs::exists(named));
  }
}

// An OBS that reports its buffer active a moment after it accepted the
// start (here 30 ms, as OBS does under load): the start answers that it
// buffers, not that it is idle.
TEST(ObsFakePeer, AStartIsAnsweredActiveThoughOBSReportsItLate) {
  TempDir temp;
  FakePeer peer(temp.path(), "/nothing.mkv", {{"ACTIVE_AFTER_MS", "30"}});
  User user(peer.port, std::nullopt);
  ASSERT_TRUE(peer.ready()) << platform::testing::read_text(peer.log);
  auto started = user.run(start_replay_buffer(user.services, user.state));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(wire::to_json(*started),
            R"({"enabled":true,"bufferSeconds":30,"status":"buffering","message":null})");
  EXPECT_TRUE(*user.state.replay_buffer_active.lock());
}

// OBS killed just after it accepted a save: the wait for the new file ends
// with the connection's text, not eight seconds later with a missing file.
TEST(ObsFakePeer, OBSKilledDuringASaveEndsTheWait) {
  TempDir temp;
  FakePeer peer(temp.path(), (temp.path() / "Replay never.mkv").string());
  User user(peer.port, std::nullopt);
  ASSERT_TRUE(peer.ready()) << platform::testing::read_text(peer.log);
  std::thread killer([&] {
    if (platform::testing::wait_until([&] { return peer.said("saved"); }, std::chrono::seconds(20)))
      ::kill(peer.daemon.pid(), SIGKILL);
  });
  const auto saved = user.run(save_instant_replay(user.services, 30));
  killer.join();
  EXPECT_EQ(error_of(saved), "OBS GetLastReplayBufferReplay failed: send side is closed");
  EXPECT_TRUE(list_local_clips(user.library).value().empty());
}

}  // namespace
}  // namespace quorlane::media
