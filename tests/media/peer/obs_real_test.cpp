// The replay commands against the real OBS Studio of this machine (29 with
// obs-websocket 5.1, so the version gate is lowered to it) through the
// real WebSocket transport, and against a fake peer that reports its
// replay buffer active late or stops it slowly, that stalls or is killed
// in the middle of a save. Saves that overlap, with the library on the
// same and on another file system than OBS's folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <optional>
#include <set>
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
using testing::FakeObsPeer;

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
  const auto stored = list_local_clips(library);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0], clip);
  EXPECT_TRUE(is_matroska(clip.localPath));
}

// Instant replays that start `delays` after the first one, all on one
// library; what came of them: the answers, the records, the files in the
// library and those left in OBS's folder, the notifications.
platform::Task<Result<LocalClip>> save_after(ReplayServices& services, std::chrono::milliseconds delay) {
  co_await platform::sleep_for(delay);
  co_return co_await save_instant_replay(services, 30);
}
std::string overlapping_saves(User& user, const std::vector<std::chrono::milliseconds>& delays,
                              const fs::path& obs_folder) {
  std::vector<std::future<Result<LocalClip>>> saves;
  for (const auto delay : delays) {
    saves.push_back(boost::asio::co_spawn(user.tasks.executor(), save_after(user.services, delay),
                                          boost::asio::use_future));
  }
  std::set<std::string> clips;
  std::string errors;
  for (auto& save : saves) {
    const auto clip = save.get();
    if (clip) clips.insert(clip->id);
    if (!clip) errors += clip.error() + "; ";
  }
  const auto count = [](const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder, ec)) n += entry.is_regular_file() ? 1 : 0;
    return n;
  };
  return fmt::format(
      "errors: {}\nclips answered {}\nrecords {}\nfiles {}\nleft with OBS {}\nnotifications {}", errors,
      clips.size(), list_local_clips(user.library).size(), count(user.library.data_dir() / "clips"),
      count(obs_folder), user.notifier.shown().size());
}
constexpr std::string_view kOneClip =
    "errors: \nclips answered 1\nrecords 1\nfiles 1\nleft with OBS 0\nnotifications 1";

// Five saves at once and two 0.3 s apart, with the library's clips on the
// same file system as OBS's folder (a move) and on another (a copy, a small
// tmpfs of a child's own): each gives one clip, once. `prepare` runs
// before each case (a peer of its own); its answer is the port.
void expect_one_clip_per_press(const std::function<std::uint16_t()>& prepare, const fs::path& obs_folder,
                               const std::optional<std::string>& password) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::string, std::vector<milliseconds>>> presses = {
      {"five at once", std::vector<milliseconds>(5, milliseconds(0))},
      {"two 0.3 s apart", {milliseconds(0), milliseconds(300)}},
  };
  for (const bool other_file_system : {false, true}) {
    for (const auto& [name, delays] : presses) {
      SCOPED_TRACE(name + (other_file_system ? ", clips on a tmpfs" : ", clips beside OBS's folder"));
      const std::uint16_t port = prepare();
      if (!other_file_system) {
        User user(port, password);
        EXPECT_EQ(overlapping_saves(user, delays, obs_folder), kOneClip);
        continue;
      }
      TempDir outer;
      const fs::path report = outer.path() / "report.txt";
      const int code = platform::testing::run_with_tmpfs(outer.path() / "data", "64m", [&] {
        User user(port, password, 10, outer.path() / "data");
        write_text(report, overlapping_saves(user, delays, obs_folder));
        return 0;
      });
      if (code == platform::testing::kNoTmpfs) GTEST_SKIP() << "cannot mount a tmpfs here";
      ASSERT_EQ(code, 0);
      EXPECT_EQ(platform::testing::read_text(report), kOneClip);
    }
  }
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

TEST_F(RealObsTest, OnePressOneClip) {
  // (The user that starts the buffer is gone before a case forks: a child
  // of a process whose threads run may find a lock held.)
  {
    User starter(obs_->port());
    auto status = starter.run(start_replay_buffer(starter.services, starter.state));
    ASSERT_TRUE(status && status->enabled) << (status ? "idle" : status.error()) << "\n" << obs_->log();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // something in the buffer
  expect_one_clip_per_press([&] { return obs_->port(); }, obs_->recordings(), kPassword);
  User stopper(obs_->port());
  EXPECT_TRUE(stopper.run(stop_replay_buffer(stopper.services, stopper.state)));
}

// A start right after a stop: OBS refuses a start while its output still
// stops, and drops one that comes just after; the start answers the state
// OBS is in, and it is the one asked for.
TEST_F(RealObsTest, AStartRightAfterAStopAnswersWhatOBSReports) {
  User user(obs_->port());
  ASSERT_TRUE(user.run(start_replay_buffer(user.services, user.state)));
  const auto reported = [&] {
    auto connection = user.connect();
    if (!connection) return std::string("unreachable");
    auto active = user.run((*connection)->request("GetReplayBufferStatus"));
    return active ? wire::dump_json(*active) : active.error();
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto stopped = user.run(stop_replay_buffer(user.services, user.state));
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(reported(), R"({"outputActive":false})");
    auto started = user.run(start_replay_buffer(user.services, user.state));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->status, "buffering") << obs_->log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(reported(), R"({"outputActive":true})");
  }
  EXPECT_TRUE(user.run(stop_replay_buffer(user.services, user.state)));
  EXPECT_EQ(reported(), R"({"outputActive":false})");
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

// A peer that writes the new file a second after the save, as OBS does:
// overlapping saves ask it once and give one clip.
TEST(ObsFakePeer, OnePressOneClip) {
  TempDir temp;
  const fs::path folder = temp.path() / "obs";
  fs::create_directories(folder);
  std::vector<std::unique_ptr<FakeObsPeer>> peers;
  expect_one_clip_per_press(
      [&] {
        peers.push_back(std::make_unique<FakeObsPeer>(
            temp.path(), (folder / "Replay.mkv").string(),
            std::vector<std::pair<std::string, std::string>>{{"WRITES", "1"}, {"REPORT_AFTER_MS", "1000"}}));
        EXPECT_TRUE(peers.back()->ready()) << platform::testing::read_text(peers.back()->log);
        return peers.back()->port;
      },
      folder, std::nullopt);
  for (const auto& peer : peers) {
    const std::string log = platform::testing::read_text(peer->log);
    std::size_t saves = 0;
    for (auto at = log.find("saved"); at != std::string::npos; at = log.find("saved", at + 1)) ++saves;
    EXPECT_EQ(saves, 1U) << "the peer was asked to save once: " << log;
  }
}

// A stop that OBS takes most of a second to carry out (here 800 ms), and a
// start that comes right after it, or while it is still under way: the
// start waits for the stop and answers what OBS then reports.
TEST(ObsFakePeer, AStartAfterASlowStopAnswersWhatOBSReports) {
  TempDir temp;
  FakeObsPeer peer(temp.path(), "/nothing.mkv", {{"STOP_MS", "800"}});
  User user(peer.port, std::nullopt);
  ASSERT_TRUE(peer.ready()) << platform::testing::read_text(peer.log);
  const auto reported = [&] {
    auto connection = user.connect();
    if (!connection) return std::string("unreachable");
    auto active = user.run((*connection)->request("GetReplayBufferStatus"));
    return active ? wire::dump_json(*active) : active.error();
  };
  // One after the other.
  ASSERT_EQ(user.run(stop_replay_buffer(user.services, user.state)).value().status, "idle");
  EXPECT_EQ(reported(), R"({"outputActive":false})");
  EXPECT_EQ(user.run(start_replay_buffer(user.services, user.state)).value().status, "buffering");
  EXPECT_EQ(reported(), R"({"outputActive":true})");
  // The start sent while the stop is under way.
  auto stop = boost::asio::co_spawn(user.tasks.executor(), stop_replay_buffer(user.services, user.state),
                                    boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = boost::asio::co_spawn(user.tasks.executor(), start_replay_buffer(user.services, user.state),
                                     boost::asio::use_future);
  EXPECT_EQ(stop.get().value().status, "idle");
  EXPECT_EQ(start.get().value().status, "buffering");
  EXPECT_EQ(reported(), R"({"outputActive":true})");
  EXPECT_TRUE(*user.state.replay_buffer_active.lock());
}

// An OBS that accepts the save and then answers nothing: the command
// answers when the eight seconds its text names are over, not when a
// request's own timeout (here 10 s) has passed.
TEST(ObsFakePeer, AStalledSaveIsAnsweredAfterTheWindowItNames) {
  TempDir temp;
  FakeObsPeer peer(temp.path(), (temp.path() / "Replay never.mkv").string(),
                   {{"SILENT_AFTER_SAVE", "GetLastReplayBufferReplay"}});
  User user(peer.port, std::nullopt);
  ASSERT_TRUE(peer.ready()) << platform::testing::read_text(peer.log);
  const auto begin = std::chrono::steady_clock::now();
  const auto saved = user.run(save_instant_replay(user.services, 30));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(error_of(saved),
            "OBS accepted SaveReplayBuffer but did not report a new file within 8s. Check the OBS replay "
            "output path.");
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LT(took, std::chrono::milliseconds(9500));
  EXPECT_TRUE(list_local_clips(user.library).empty());
}

// An OBS that reports its buffer active a moment after it accepted the
// start (here 30 ms, as OBS does under load): the start answers that it
// buffers, not that it is idle.
TEST(ObsFakePeer, AStartIsAnsweredActiveThoughOBSReportsItLate) {
  TempDir temp;
  FakeObsPeer peer(temp.path(), "/nothing.mkv", {{"ACTIVE_AFTER_MS", "30"}});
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
  FakeObsPeer peer(temp.path(), (temp.path() / "Replay never.mkv").string());
  User user(peer.port, std::nullopt);
  ASSERT_TRUE(peer.ready()) << platform::testing::read_text(peer.log);
  std::thread killer([&] {
    if (platform::testing::wait_until([&] { return peer.said("saved"); }, std::chrono::seconds(20)))
      ::kill(peer.daemon.pid(), SIGKILL);
  });
  const auto saved = user.run(save_instant_replay(user.services, 30));
  killer.join();
  EXPECT_EQ(error_of(saved), "OBS GetLastReplayBufferReplay failed: send side is closed");
  EXPECT_TRUE(list_local_clips(user.library).empty());
}

}  // namespace
}  // namespace quorlane::media
