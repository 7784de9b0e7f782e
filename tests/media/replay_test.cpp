// The replay commands against an OBS server in memory, on real files: the
// replay-buffer and recording flags and answers, the instant replay's wait
// on a fake clock, the ingest of what OBS names, the storage cap and the
// notification; and the replay settings file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include "fake_obs.hpp"
#include "media/clip_library.hpp"
#include "media/replay.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/linux/support.hpp"
#include "support/tasks.hpp"
#include "wire/command_args.hpp"

namespace quorlane::media {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;
using platform::testing::TempDir;
using platform::testing::write_text;
using testing::FakeAnswer;

constexpr std::uint64_t kGiB = 1ULL << 30;

struct Replay {
  // Made at the first run, so that a test that forks first forks a process
  // without threads (a thread in the allocator at the fork would leave the
  // child's allocator locked).
  std::optional<testing::TaskRunner> tasks;
  TempDir temp;
  fs::path data = temp.path() / "data";
  fs::path obs_dir = temp.path() / "obs";
  MediaLibrary library{data};
  platform::fake::FakeDataProtection protection;
  testing::FakeObs obs;
  platform::fake::FakeNotifier notifier;
  platform::fake::FakeClock clock;
  std::vector<std::chrono::milliseconds> pauses;
  state::AppState state;
  ReplayServices services{library,
                          protection,
                          obs,
                          notifier,
                          clock,
                          [this](std::chrono::milliseconds d) -> platform::Task<void> {
                            pauses.push_back(d);
                            clock.advance(d);
                            co_return;
                          },
                          platform::inline_runner(),
                          {},
                          [](std::function<void()> job) { job(); }};

  Replay() {
    services.obs.timeouts.request = std::chrono::milliseconds(300);
    services.obs.timeouts.handshake = std::chrono::milliseconds(300);
    fs::create_directories(obs_dir);
    obs.set("GetRecordDirectory", path_answer("recordDirectory", obs_dir.string()));
  }
  // What a command asking OBS now would have learnt of `path`.
  ObsOutput output(const std::string& path, std::string host = "127.0.0.1") const {
    return ObsOutput{path, obs_dir.string(), clock.wall_now(), std::move(host)};
  }
  // A file as OBS leaves it.
  std::string obs_file(const std::string& name, std::uintmax_t size = 5) {
    const fs::path file = obs_dir / name;
    write_text(file, std::string(static_cast<std::size_t>(std::min<std::uintmax_t>(size, 64)), 'v'));
    fs::resize_file(file, size);
    return file.string();
  }
  bool flag(platform::Poisonable<bool>& f) { return *f.lock(); }
  template <class T>
  T run(platform::Task<T> task) {
    if (!tasks) tasks.emplace();
    return tasks->run(std::move(task));
  }
  // Pauses that are real waits (the fake clock stands still), still counted.
  void real_pauses() {
    services.pause = [this](std::chrono::milliseconds d) -> platform::Task<void> {
      pauses.push_back(d);
      co_await platform::sleep_for(d);
    };
  }
  std::size_t files_in_clips() const {
    std::error_code ec;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(data / "clips", ec))
      files += entry.is_regular_file() ? 1 : 0;
    return files;
  }
  void settings_file(const std::string& text) {
    fs::create_directories(data);
    write_text(data / "replay_settings.json", text);
  }
  static FakeAnswer path_answer(const std::string& key, const std::string& path) {
    return testing::answered(wire::dump_json(wire::Json::object({{key, path}})));
  }
};

TEST(ReplayBuffer, StartAnswersWhatOBSReportsAndSetsTheFlag) {
  Replay r;
  r.obs.set("StartReplayBuffer", testing::refused(500));  // already running: ignored
  r.obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":true})"));
  auto started = r.run(start_replay_buffer(r.services, r.state));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(wire::to_json(*started),
            R"({"enabled":true,"bufferSeconds":30,"status":"buffering","message":null})");
  EXPECT_TRUE(r.flag(r.state.replay_buffer_active));

  r.settings_file(R"({"obsHost":"127.0.0.1","obsPort":4455,"maxStorageGb":10,"defaultSeconds":45})");
  r.obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":false})"));
  EXPECT_EQ(wire::to_json(r.run(start_replay_buffer(r.services, r.state)).value()),
            R"({"enabled":false,"bufferSeconds":45,"status":"idle","message":null})");
  EXPECT_FALSE(r.flag(r.state.replay_buffer_active));

  *r.state.replay_buffer_active.lock() = true;
  r.obs.set("GetReplayBufferStatus", testing::refused(604));
  EXPECT_EQ(r.run(start_replay_buffer(r.services, r.state)).error(),
            "OBS replay_buffer status failed: API error: InvalidResourceState");
  EXPECT_TRUE(r.flag(r.state.replay_buffer_active));
}

// OBS reports its buffer active some tens of milliseconds after it accepted
// the start: the status is asked again, 50 ms apart, for up to a second. A
// start it accepted and never showed (OBS drops one that comes just after
// its output stopped) is made again, three starts in all.
TEST(ReplayBuffer, AnAcceptedStartIsAskedAgainUntilOBSReportsItActive) {
  const auto active = [](bool on) {
    return testing::answered(on ? R"({"outputActive":true})" : R"({"outputActive":false})");
  };
  struct Case {
    std::string name;
    FakeAnswer start;
    std::vector<FakeAnswer> statuses;
    std::string answer;  // the JSON, or the error text
    std::size_t starts;  // StartReplayBuffer requests
    std::size_t asked;   // GetReplayBufferStatus requests
    std::size_t pauses;  // of 50 ms
  };
  std::vector<FakeAnswer> dropped_once(21, active(false));
  dropped_once.push_back(active(true));
  const std::vector<Case> cases = {
      {"active at the third ask",
       {},
       {active(false), active(false), active(true)},
       R"({"enabled":true,"bufferSeconds":30,"status":"buffering","message":null})",
       1,
       3,
       2},
      {"dropped once, then active at once",
       {},
       dropped_once,
       R"({"enabled":true,"bufferSeconds":30,"status":"buffering","message":null})",
       2,
       22,
       20},
      {"never active, three starts of a second each",
       {},
       {active(false)},
       R"({"enabled":false,"bufferSeconds":30,"status":"idle","message":null})",
       3,
       63,
       60},
      {"a refused start is asked once",
       testing::refused(500),
       {active(false), active(true)},
       R"({"enabled":false,"bufferSeconds":30,"status":"idle","message":null})",
       1,
       1,
       0},
      {"OBS gone while asking",
       {},
       {active(false), testing::closes()},
       "OBS replay_buffer status failed: send side is closed",
       1,
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay r;
    r.obs.set("StartReplayBuffer", c.start);
    r.obs.answers["GetReplayBufferStatus"] = c.statuses;
    auto answer = r.run(start_replay_buffer(r.services, r.state));
    EXPECT_EQ(answer ? wire::to_json(*answer) : answer.error(), c.answer);
    const auto types = r.obs.seen().types;
    EXPECT_EQ(static_cast<std::size_t>(std::count(types.begin(), types.end(), "StartReplayBuffer")),
              c.starts);
    EXPECT_EQ(static_cast<std::size_t>(std::count(types.begin(), types.end(), "GetReplayBufferStatus")),
              c.asked);
    EXPECT_EQ(r.pauses, std::vector<std::chrono::milliseconds>(c.pauses, std::chrono::milliseconds(50)));
    EXPECT_EQ(r.flag(r.state.replay_buffer_active), answer && answer->enabled);
  }
}

TEST(ReplayBuffer, StopIsIdleWhateverOBSSaysAndUnreachableOBSChangesNothing) {
  Replay r;
  *r.state.replay_buffer_active.lock() = true;
  r.obs.set("StopReplayBuffer", testing::refused(501));
  EXPECT_EQ(wire::to_json(r.run(stop_replay_buffer(r.services, r.state)).value()),
            R"({"enabled":false,"bufferSeconds":30,"status":"idle","message":null})");
  EXPECT_FALSE(r.flag(r.state.replay_buffer_active));
  EXPECT_EQ(r.obs.seen().types, (std::vector<std::string>{"GetVersion", "StopReplayBuffer"}));

  // An accepted stop is answered once OBS reports its output stopped (it
  // takes most of a second), or after 5 s of asking.
  const auto active = testing::answered(R"({"outputActive":true})");
  const auto idle = testing::answered(R"({"outputActive":false})");
  for (const auto& [statuses, asked] : std::vector<std::pair<std::vector<FakeAnswer>, std::size_t>>{
           {{active, active, idle}, 3}, {{active}, 101}, {{testing::refused(604)}, 1}}) {
    Replay s;
    s.obs.set("StopReplayBuffer", FakeAnswer{});
    s.obs.answers["GetReplayBufferStatus"] = statuses;
    EXPECT_EQ(wire::to_json(s.run(stop_replay_buffer(s.services, s.state)).value()),
              R"({"enabled":false,"bufferSeconds":30,"status":"idle","message":null})");
    const auto types = s.obs.seen().types;
    EXPECT_EQ(static_cast<std::size_t>(std::count(types.begin(), types.end(), "GetReplayBufferStatus")),
              asked);
    EXPECT_EQ(s.pauses, std::vector<std::chrono::milliseconds>(asked - 1, std::chrono::milliseconds(50)));
  }

  *r.state.replay_buffer_active.lock() = true;
  r.obs.refuse = platform::WebSocketOpenError{};
  for (const auto& answer :
       {r.run(stop_replay_buffer(r.services, r.state)), r.run(start_replay_buffer(r.services, r.state))}) {
    EXPECT_EQ(
        answer.error(),
        "Could not reach OBS at 127.0.0.1:4455 (failed to connect to the obs-websocket plugin). Open OBS "
        "Studio, then Tools → WebSocket Server Settings → Enable WebSocket server.");
  }
  EXPECT_TRUE(r.flag(r.state.replay_buffer_active));
}

TEST(InstantReplay, SavesTheNewFileIntoTheLibraryAndTellsTheUser) {
  Replay r;
  const std::string old_replay = r.obs_file("Replay old.mkv");
  r.obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":true})"));
  std::string fresh;
  r.obs.answers["GetLastReplayBufferReplay"] = {
      Replay::path_answer("savedReplayPath", old_replay), testing::refused(604),
      Replay::path_answer("savedReplayPath", ""), Replay::path_answer("savedReplayPath", old_replay),
      Replay::path_answer("savedReplayPath", r.obs_dir.string() + "/Replay 2024-05-01.mkv")};
  r.obs.on_request = [&](const std::string& type) {
    if (type == "SaveReplayBuffer") fresh = r.obs_file("Replay 2024-05-01.mkv", 1'048'577);
  };
  auto clip = r.run(save_instant_replay(r.services, 45));
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->title, "Instant replay (45s)");
  EXPECT_EQ(clip->durationSec, 45U);
  EXPECT_EQ(clip->fileSizeMb, 2U);
  EXPECT_EQ(clip->uploadStatus, "local");
  EXPECT_EQ(clip->localPath, (r.data / "clips" / (clip->id + ".mkv")).string());
  EXPECT_EQ(clip->id.size(), 36U);
  EXPECT_TRUE(fs::exists(clip->localPath));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(old_replay));
  EXPECT_EQ(list_local_clips(r.library).value(), (std::vector<LocalClip>{*clip}));
  EXPECT_EQ(r.pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(150)));
  EXPECT_EQ(r.notifier.shown(),
            (std::vector<platform::fake::ShownNotification>{{"Clip saved", clip->id + ".mkv \u00b7 2 MB"}}));
}

TEST(InstantReplay, RefusalsAndTheEightSecondWindow) {
  Replay r;
  r.obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":false})"));
  EXPECT_EQ(
      r.run(save_instant_replay(r.services, 30)).error(),
      "OBS replay buffer is not running. Start it from the Save Clip controls or in OBS (Controls → Start "
      "Replay Buffer).");
  EXPECT_EQ(r.obs.seen().types, (std::vector<std::string>{"GetVersion", "GetReplayBufferStatus"}));

  r.obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":true})"));
  r.obs.set("SaveReplayBuffer", testing::refused(600));
  EXPECT_EQ(r.run(save_instant_replay(r.services, 30)).error(),
            "OBS SaveReplayBuffer failed: API error: ResourceNotFound");

  // OBS keeps naming the file it named before the save.
  r.obs.set("SaveReplayBuffer", FakeAnswer{});
  r.obs.set("GetLastReplayBufferReplay",
            Replay::path_answer("savedReplayPath", r.obs_file("Replay same.mkv")));
  r.pauses.clear();
  EXPECT_EQ(r.run(save_instant_replay(r.services, 30)).error(),
            "OBS accepted SaveReplayBuffer but did not report a new file within 8s. Check the OBS replay "
            "output path.");
  EXPECT_EQ(r.pauses.size(), 54U);  // 150 ms apart until 8 s have passed
  EXPECT_TRUE(list_local_clips(r.library).value().empty());
  EXPECT_TRUE(r.notifier.shown().empty());
}

// OBS quits while the command waits for its new file: the wait ends at
// once with what the connection says, not after eight seconds as if OBS
// had written nothing.
TEST(InstantReplay, OBSGoneDuringTheWaitEndsItAtOnce) {
  Replay r;
  r.obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":true})"));
  r.obs.answers["GetLastReplayBufferReplay"] = {
      Replay::path_answer("savedReplayPath", r.obs_file("Replay a.mkv")), testing::closes()};
  EXPECT_EQ(r.run(save_instant_replay(r.services, 30)).error(),
            "OBS GetLastReplayBufferReplay failed: send side is closed");
  EXPECT_EQ(r.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(150)});
  EXPECT_TRUE(list_local_clips(r.library).value().empty());
}

TEST(InstantReplay, ABaselineThatFailsMakesTheFirstPathNew) {
  Replay r;
  const std::string before = r.obs_file("Replay before.mkv");
  r.obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":true})"));
  r.obs.answers["GetLastReplayBufferReplay"] = {testing::refused(605),
                                                Replay::path_answer("savedReplayPath", before)};
  auto clip = r.run(save_instant_replay(r.services, 0));
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->title, "Instant replay");
}

// OBS names a replay by the second it saved it in: a save in the same
// second as the last one writes the last one's name again, and OBS goes on
// naming it. The file at that name is what is new, whether the library had
// taken the last one away or it is still there.
TEST(InstantReplay, AReplayThatTakesTheLastOnesNameIsNew) {
  for (const bool last_still_there : {false, true}) {
    SCOPED_TRACE(last_still_there ? "the last replay still there" : "the last replay taken away");
    Replay r;
    const std::string name = r.obs_file("Replay 2024-05-01 12-00-00.mkv");
    if (!last_still_there) fs::remove(name);
    r.obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":true})"));
    r.obs.set("GetLastReplayBufferReplay", Replay::path_answer("savedReplayPath", name));
    r.obs.on_request = [&](const std::string& type) {
      if (type == "SaveReplayBuffer") r.obs_file("Replay 2024-05-01 12-00-00.mkv", 2'048);
    };
    auto clip = r.run(save_instant_replay(r.services, 30));
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(fs::file_size(clip->localPath), 2'048U);
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(list_local_clips(r.library).value(), (std::vector<LocalClip>{*clip}));
  }
}

TEST(Recording, StartAndStopKeepTheFlagAndIngestTheOutput) {
  Replay r;
  r.obs.set("StartRecord", testing::refused(500));
  EXPECT_EQ(r.run(start_recording(r.services, r.state)).error(),
            "OBS StartRecord failed: API error: OutputRunning");
  EXPECT_FALSE(r.flag(r.state.recording_active));
  r.obs.set("StartRecord", FakeAnswer{});
  ASSERT_TRUE(r.run(start_recording(r.services, r.state)));
  EXPECT_TRUE(r.flag(r.state.recording_active));

  r.obs.set("StopRecord", testing::refused(501));
  EXPECT_EQ(r.run(stop_recording(r.services, r.state)).error(),
            "OBS StopRecord failed: API error: OutputNotRunning");
  EXPECT_TRUE(r.flag(r.state.recording_active));
  r.obs.set("StopRecord", testing::answered("{}"));
  EXPECT_EQ(r.run(stop_recording(r.services, r.state)).error(),
            "OBS StopRecord failed: the response message could not be deserialized");
  EXPECT_TRUE(r.flag(r.state.recording_active));

  r.obs.set("StopRecord", Replay::path_answer("outputPath", ""));
  EXPECT_EQ(r.run(stop_recording(r.services, r.state)).value(), std::nullopt);
  EXPECT_FALSE(r.flag(r.state.recording_active));
  EXPECT_FALSE(fs::exists(r.data / "clips.json"));
  EXPECT_TRUE(r.notifier.shown().empty());

  r.obs.set("StopRecord", Replay::path_answer("outputPath", r.obs_file("2024-05-01 10-00-00.MP4", 0)));
  auto clip = r.run(stop_recording(r.services, r.state));
  ASSERT_TRUE(clip && *clip) << (clip ? "none" : clip.error());
  EXPECT_EQ((*clip)->title, "Manual recording");
  EXPECT_EQ((*clip)->durationSec, 0U);
  EXPECT_EQ((*clip)->fileSizeMb, 0U);
  EXPECT_TRUE((*clip)->localPath.ends_with(".MP4"));
  EXPECT_EQ(r.notifier.shown().size(), 1U);
}

// Each OBS command reads the settings once: the sealed password is opened
// once a command (an opening may wait on the keyring).
TEST(OBSCommands, EachReadsTheSettingsOnce) {
  Replay r;
  ASSERT_TRUE(save_replay_settings(r.library, r.protection, ReplaySettings{"127.0.0.1", 4455, "pw", 10, 60}));
  r.obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":true})"));
  const auto replay = [&] {
    const std::string before = r.obs_file("Replay before.mkv");
    r.obs.answers["GetLastReplayBufferReplay"] = {
        Replay::path_answer("savedReplayPath", before),
        Replay::path_answer("savedReplayPath", r.obs_file("Replay new.mkv"))};
    return r.run(save_instant_replay(r.services, 30)).has_value();
  };
  const auto recording = [&] {
    r.obs.set("StopRecord", Replay::path_answer("outputPath", r.obs_file("recording.mkv")));
    auto stopped = r.run(stop_recording(r.services, r.state));
    return stopped && stopped->has_value();
  };
  const std::vector<std::pair<const char*, std::function<bool()>>> commands = {
      {"start_replay_buffer", [&] { return r.run(start_replay_buffer(r.services, r.state)).has_value(); }},
      {"stop_replay_buffer", [&] { return r.run(stop_replay_buffer(r.services, r.state)).has_value(); }},
      {"save_instant_replay", replay},
      {"start_recording", [&] { return r.run(start_recording(r.services, r.state)).has_value(); }},
      {"stop_recording", recording},
  };
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    const int before = r.protection.opened.load();
    EXPECT_TRUE(command());
    EXPECT_EQ(r.protection.opened.load() - before, 1);
  }
}

// What OBS names is outside input: only a video file of this user that
// lies in OBS's recording folder and was written since the request is
// taken, and nothing is touched otherwise. For an OBS on another machine
// the answer says that the clip stays there.
TEST(Ingest, TakesOnlyTheVideoFileOBSJustWrote) {
  Replay r;
  r.clock.set_wall(std::chrono::system_clock::now());
  fs::create_directories(r.obs_dir / "folder.mkv");
  fs::create_symlink("/etc/passwd", r.obs_dir / "link.mkv");
  const std::string old = r.obs_file("Replay old.mkv");
  fs::last_write_time(old, fs::last_write_time(old) - std::chrono::hours(1));
  const fs::path elsewhere = r.temp.path() / "elsewhere" / "Replay new.mkv";
  write_text(elsewhere, "v");
  const std::string remote = "The clip stays on the OBS machine 192.0.2.7: ";
  struct Case {
    std::string source;
    std::string host;
    std::string answer;  // the error text; empty: taken
  };
  const std::vector<Case> cases = {
      {"/etc/passwd", "127.0.0.1", "OBS output /etc/passwd is not a video file"},
      {r.obs_file("notes.txt"), "localhost", "OBS output {} is not a video file"},
      {r.obs_file("noextension"), "127.0.0.1", "OBS output {} is not a video file"},
      {r.obs_file(".mkv"), "127.0.0.1", "OBS output {} is not a video file"},
      {r.obs_file("trailing."), "127.0.0.1", "OBS output {} is not a video file"},
      {(r.obs_dir / "folder.mkv").string(), "127.0.0.1", "OBS output {} is not a regular file"},
      {(r.obs_dir / "link.mkv").string(), "127.0.0.1", "OBS output {} is a link, not the file OBS wrote"},
      {old, "127.0.0.1", "OBS output {} was last written before OBS was asked for it"},
      {elsewhere.string(), "[::1]",
       "OBS output {} is not inside the OBS recording folder " + fs::canonical(r.obs_dir).string()},
      {old, "192.0.2.7", remote + "OBS output {} was last written before OBS was asked for it"},
      {(r.obs_dir / "gone.mkv").string(), "obs-pc.lan",
       "The clip stays on the OBS machine obs-pc.lan: failed to ingest {}: No such file or directory (os "
       "error "
       "2)"},
      {r.obs_file("Replay 2024-05-01.MkV"), "127.0.0.1", ""},
      // A share that the OBS machine writes and this one reads at the same path.
      {r.obs_file("Replay shared.mkv"), "192.0.2.7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " from " + c.host);
    const auto before = list_local_clips(r.library).value();
    const bool there = fs::exists(fs::symlink_status(c.source));
    const std::string bytes =
        there && fs::is_regular_file(fs::symlink_status(c.source)) ? read_text(c.source) : "";
    r.pauses.clear();
    auto clip = r.run(ingest_obs_output(r.services, r.output(c.source, c.host), "", 45));
    if (c.answer.empty()) {
      ASSERT_TRUE(clip) << clip.error();
      EXPECT_EQ(fs::path(clip->localPath).extension(), fs::path(c.source).extension());
      EXPECT_EQ(clip->title, " (45s)");
      EXPECT_FALSE(fs::exists(c.source));
      EXPECT_EQ(list_local_clips(r.library).value().front(), *clip);
      continue;
    }
    EXPECT_EQ(clip ? "taken" : clip.error(), fmt::format(fmt::runtime(c.answer), c.source));
    EXPECT_EQ(list_local_clips(r.library).value(), before);
    EXPECT_EQ(fs::exists(fs::symlink_status(c.source)), there);
    if (!bytes.empty()) {
      EXPECT_EQ(read_text(c.source), bytes);
    }
    EXPECT_EQ(r.pauses.size(), c.answer.find("No such file") == std::string::npos ? 0U : 10U);
  }
  EXPECT_TRUE(fs::is_symlink(r.obs_dir / "link.mkv"));
  EXPECT_EQ(r.files_in_clips(), 2U);
}

TEST(Ingest, ASourceThatNeverAppearsCostsTenPausesAndFails) {
  Replay r;
  const std::string missing = (r.obs_dir / "Replay missing.mkv").string();
  EXPECT_EQ(r.run(ingest_obs_output(r.services, r.output(missing), "Instant replay", 30)).error(),
            "failed to ingest " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(r.pauses, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(120)));
  EXPECT_EQ(r.files_in_clips(), 0U);
}

// What may hold OBS's new file open when the ingest starts: OBS's muxer,
// which appends and then closes it (the ingest waits for it and takes the
// file whole), or a reader such as a desktop indexer, which delays nothing.
TEST(Ingest, WaitsForTheWriterToCloseTheFileButNeverForAReader) {
  struct Case {
    std::string name;
    std::string holder;  // a shell line holding the file open on fd 3 ({} is the file)
    bool waits;
  };
  const std::vector<Case> cases = {
      {"a writer closing after 300 ms",
       "exec 3>>'{}'; echo open; for i in 1 2 3; do head -c 1048576 /dev/zero >&3; sleep 0.1; done", true},
      {"a writer closing after 3 s",
       "exec 3>>'{}'; echo open; for i in 1 2 3; do head -c 1048576 /dev/zero >&3; sleep 1; done", true},
      {"a reader holding it for 5 s", "exec 3<'{}'; echo open; exec sleep 5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay r;
    r.real_pauses();
    const std::string source = r.obs_file("Replay writing.mkv", c.waits ? 0 : 3U << 20);
    auto holder =
        platform::testing::start_daemon({"/bin/sh", "-c", fmt::format(fmt::runtime(c.holder), source)});
    ASSERT_TRUE(holder) << holder.error();
    auto clip = r.run(ingest_obs_output(r.services, r.output(source), "Instant replay", 5));
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(fs::file_size(clip->localPath), 3U << 20);
    EXPECT_EQ(clip->fileSizeMb, 3U);
    EXPECT_EQ(list_local_clips(r.library).value(), (std::vector<LocalClip>{*clip}));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(r.pauses.empty(), !c.waits);
    if (!c.waits) {
      EXPECT_EQ(::kill(holder->first.pid(), 0), 0) << "the reader is still there";
    }
  }
}

// A writer that never closes the file: the ingest waits ten seconds, then
// makes its ten attempts, and leaves the file where it is.
TEST(Ingest, AWriterThatNeverClosesTheFileLeavesItWhereItIs) {
  Replay r;  // fake pauses: each moves the clock on
  const std::string source = r.obs_file("Replay held.mkv", 4096);
  auto holder = platform::testing::start_daemon(
      {"/bin/sh", "-c", fmt::format("exec 3>>'{}'; echo open; exec sleep 60", source)});
  ASSERT_TRUE(holder) << holder.error();
  EXPECT_EQ(r.run(ingest_obs_output(r.services, r.output(source), "Instant replay", 5)).error(),
            "failed to ingest " + source + ": Device or resource busy (os error 16)");
  // 84 pauses pass ten seconds; then one after each of the ten attempts.
  EXPECT_EQ(r.pauses, std::vector<std::chrono::milliseconds>(84 + 10, std::chrono::milliseconds(120)));
  EXPECT_EQ(fs::file_size(source), 4096U);
  EXPECT_EQ(r.files_in_clips(), 0U);
  EXPECT_TRUE(list_local_clips(r.library).value().empty());
}

// A clip whose record cannot be written does not stay in the library
// unrecorded (where no list shows it and no cap counts it): it goes back
// where OBS wrote it.
TEST(Ingest, AClipThatGetsNoRecordGoesBackWhereOBSLeftIt) {
  Replay r;
  fs::create_directories(r.data / "clips.json");
  const std::string source = r.obs_file("Replay x.mkv", 1000);
  const auto clip = r.run(ingest_obs_output(r.services, r.output(source), "Instant replay", 30));
  ASSERT_FALSE(clip);
  EXPECT_TRUE(clip.error().starts_with("read " + (r.data / "clips.json").string() + ": ")) << clip.error();
  EXPECT_EQ(fs::file_size(source), 1000U);
  EXPECT_EQ(r.files_in_clips(), 0U);
}

// OBS on another file system than the library: the move is a copy, and
// the source goes once the copy has its record. A copy that fails part way
// (the library's disk full, a file-size limit), or whose record cannot be
// written, leaves nothing in the library: no part of the file, no record;
// the source stays where OBS left it and the answer is why. On a small
// tmpfs of a child's own.
TEST(Ingest, ACopyThatFailsLeavesNothingInTheLibrary) {
  struct Case {
    std::string name;
    std::string tmpfs;
    rlim_t file_limit;
    bool store_blocked;
    std::string report;  // {0}: the source, {1}: clips.json
  };
  const std::vector<Case> cases = {
      {"room enough", "16m", RLIM_INFINITY, false, "saved\nfiles 1\nrecords 1\npauses 0"},
      {"the disk is full", "1m", RLIM_INFINITY, false,
       "failed to ingest {0}: No space left on device (os error 28)\nfiles 0\nrecords 0\npauses 10"},
      {"a file-size limit", "16m", 1U << 20, false,
       "failed to ingest {0}: File too large (os error 27)\nfiles 0\nrecords 0\npauses 10"},
      {"the record cannot be written", "16m", RLIM_INFINITY, true,
       "read {1}: Is a directory (os error 21)\nfiles 0\nrecords 0\npauses 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay r;
    const std::string source = r.obs_file("Replay elsewhere.mkv", 3U << 20);
    const fs::path report = r.temp.path() / "report.txt";
    const int code = platform::testing::run_with_tmpfs(r.data, c.tmpfs, [&] {
      if (c.file_limit != RLIM_INFINITY) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{c.file_limit, c.file_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      }
      if (c.store_blocked) fs::create_directories(r.data / "clips.json");
      testing::TaskRunner tasks;
      const auto clip = tasks.run(ingest_obs_output(r.services, r.output(source), "Instant replay", 30));
      const bool whole = clip && fs::file_size(clip->localPath) == (3U << 20);
      write_text(report, fmt::format("{}\nfiles {}\nrecords {}\npauses {}",
                                     whole  ? "saved"
                                     : clip ? "cut"
                                            : clip.error(),
                                     r.files_in_clips(),
                                     list_local_clips(r.library).value_or(std::vector<LocalClip>{}).size(),
                                     r.pauses.size()));
      return 0;
    });
    if (code == platform::testing::kNoTmpfs) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_EQ(code, 0);
    EXPECT_EQ(read_text(report),
              fmt::format(fmt::runtime(c.report), source, (r.data / "clips.json").string()));
    if (c.report.starts_with("saved")) {
      EXPECT_FALSE(fs::exists(source));
    } else {
      EXPECT_EQ(fs::file_size(source), 3U << 20);
    }
  }
}

// The cap on sparse files: sizes are what the file system reports.
struct CapCase {
  std::string name;
  std::uint32_t max_gb;
  std::vector<std::pair<std::int64_t, std::uint64_t>> old;  // createdAt, bytes (0: no file at all)
  std::uint64_t new_bytes;
  std::vector<std::int64_t> kept;  // createdAt of what stays, newest first (the new clip is 100)
};

TEST(StorageCap, RemovesTheOldestButNeverTheNewClip) {
  const std::vector<CapCase> cases = {
      {"equal to the limit", 1, {{10, kGiB / 2}, {20, kGiB / 4}}, kGiB / 4, {100, 20, 10}},
      {"one byte over", 1, {{10, kGiB / 2}, {20, kGiB / 4}}, kGiB / 4 + 1, {100, 20}},
      {"oldest first, by createdAt not by position",
       1,
       {{30, kGiB / 2}, {10, kGiB / 2}, {20, kGiB / 2}},
       1,
       {100, 30}},
      {"a missing file counts nothing but goes in its turn", 1, {{5, 0}, {10, kGiB}}, 2, {100}},
      {"the new clip alone is larger", 1, {{10, 1}, {20, 1}}, kGiB * 2, {100}},
      {"a hand-written cap of 0", 0, {{10, 1}, {20, 1}}, 1, {100}},
      {"nothing to do", 10, {{10, 1}}, 1, {100, 10}},
  };
  for (const auto& c : cases) {
    Replay r;
    r.settings_file(
        fmt::format(R"({{"obsHost":"h","obsPort":1,"maxStorageGb":{},"defaultSeconds":30}})", c.max_gb));
    fs::create_directories(r.data / "clips");
    std::vector<LocalClip> stored;
    for (const auto& [created, bytes] : c.old) {
      const fs::path file = r.data / "clips" / fmt::format("{}.mkv", created);
      if (bytes > 0) {
        write_text(file, "");
        fs::resize_file(file, bytes);
      }
      stored.push_back(LocalClip{
          std::to_string(created), "t", {}, 0, 0, created, file.string(), created == 10, "local", {}, {}});
    }
    const fs::path new_file = r.data / "clips" / "new.mkv";
    write_text(new_file, "");
    fs::resize_file(new_file, c.new_bytes);
    const LocalClip fresh{"new", "t", {}, 0, 0, 100, new_file.string(), false, "local", {}, {}};
    stored.insert(stored.begin(), fresh);
    write_text(r.data / "clips.json", wire::to_json(stored, wire::Layout::pretty));

    ASSERT_TRUE(enforce_clip_storage_cap(r.services, fresh)) << c.name;
    std::vector<std::int64_t> kept;
    const auto clips = list_local_clips(r.library).value();
    for (const auto& clip : clips) {
      kept.push_back(clip.createdAt);
      EXPECT_TRUE(clip.createdAt == 5 || fs::exists(clip.localPath)) << c.name;
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    for (const auto& clip : stored) {
      const bool stays = std::find(c.kept.begin(), c.kept.end(), clip.createdAt) != c.kept.end();
      if (!stays) {
        EXPECT_FALSE(fs::exists(clip.localPath)) << c.name << " " << clip.localPath;
      }
    }
  }
}

TEST(StorageCap, EqualTimesGoInTheirStoredOrder) {
  Replay r;
  r.settings_file(R"({"obsHost":"h","obsPort":1,"maxStorageGb":1,"defaultSeconds":30})");
  fs::create_directories(r.data / "clips");
  std::vector<LocalClip> stored;
  for (const std::string id : {"new", "first", "second"}) {
    const fs::path file = r.data / "clips" / (id + ".mkv");
    write_text(file, "");
    fs::resize_file(file, id == "new" ? 1 : kGiB / 2 + 1);
    stored.push_back(
        LocalClip{id, "t", {}, 0, 0, id == "new" ? 100 : 7, file.string(), false, "local", {}, {}});
  }
  write_text(r.data / "clips.json", wire::to_json(stored, wire::Layout::pretty));
  ASSERT_TRUE(enforce_clip_storage_cap(r.services, stored[0]));
  const auto left = list_local_clips(r.library).value();
  ASSERT_EQ(left.size(), 2U);
  EXPECT_EQ(left[1].id, "second");
}

TEST(ClipSavedNotification, NamesTheFileOrClipMp4) {
  platform::fake::FakeNotifier notifier;
  LocalClip clip;
  clip.fileSizeMb = 1234;
  for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
           {"/d/clips/a.mkv", "a.mkv"}, {"", "clip.mp4"}, {"/d/clips/", "clip.mp4"}, {"/d/..", "clip.mp4"}}) {
    clip.localPath = path;
    notify_clip_saved(notifier, clip);
    EXPECT_EQ(notifier.shown().back(),
              (platform::fake::ShownNotification{"Clip saved", name + " \u00b7 1234 MB"}));
  }
  notifier.fail_with("no notification server");
  notify_clip_saved(notifier, clip);  // ignored
}

// ---------------------------------------------------------------- settings

TEST(ReplaySettingsFile, UnreadableFilesGiveTheWholeDefaults) {
  Replay r;
  EXPECT_EQ(load_replay_settings(r.library, r.protection), ReplaySettings{});
  EXPECT_FALSE(fs::exists(r.data / "replay_settings.json"));
  for (const std::string text : {
           R"({"obsHost":"h","obsPort":1,"maxStorageGb":2})",
           R"({"obsHost":"h","obsPort":70000,"maxStorageGb":2,"defaultSeconds":15})",
           R"({"obsHost":"h","obsPort":4455.0,"maxStorageGb":2,"defaultSeconds":15})",
           R"({"obsHost":"h","obsPort":1,"maxStorageGb":2,"defaultSeconds":15,})",
           "\xEF\xBB\xBF"
           R"({"obsHost":"h","obsPort":1,"maxStorageGb":2,"defaultSeconds":15})",
           R"({"obsHost":"h","obsPort":1,"maxStorageGb":2,"defaultSeconds":15} x)",
           R"({"obsHost":"h","obsPort":1,"maxStorageGb":-2,"defaultSeconds":15})",
       }) {
    r.settings_file(text);
    EXPECT_EQ(load_replay_settings(r.library, r.protection), ReplaySettings{}) << text;
  }
  r.settings_file(R"({"defaultSeconds":45,"extra":[1],"obsPort":0,"maxStorageGb":0,"obsHost":"  "})");
  EXPECT_EQ(load_replay_settings(r.library, r.protection), (ReplaySettings{"  ", 0, std::nullopt, 0, 45}));
  r.settings_file(R"(["h",1,null,2,60])");
  EXPECT_EQ(load_replay_settings(r.library, r.protection), (ReplaySettings{"h", 1, std::nullopt, 2, 60}));
}

TEST(ReplaySettingsFile, SaveNormalisesAndSealsThePassword) {
  Replay r;
  auto saved = save_replay_settings(r.library, r.protection, ReplaySettings{});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_text(r.data / "replay_settings.json"),
            "{\n  \"obsHost\": \"127.0.0.1\",\n  \"obsPort\": 4455,\n  \"obsPassword\": null,\n  "
            "\"maxStorageGb\": 10,\n"
            "  \"defaultSeconds\": 30\n}");

  struct Case {
    ReplaySettings in;
    ReplaySettings stored;
  };
  const std::vector<Case> cases = {
      {{"   ", 0, "", 0, 0}, {"127.0.0.1", 4455, "", 1, 30}},
      {{"\u3000\t\u00a0", 1, std::nullopt, 500, 45}, {"127.0.0.1", 1, std::nullopt, 500, 30}},
      {{" obs ", 2, "pw", 3, 90}, {" obs ", 2, "pw", 3, 30}},
      {{"h", 3, std::nullopt, 4, 120}, {"h", 3, std::nullopt, 4, 120}},
      {{"h", 3, std::nullopt, 4, 15}, {"h", 3, std::nullopt, 4, 15}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_replay_settings(r.library, r.protection, c.in).value(), c.stored);
    EXPECT_EQ(load_replay_settings(r.library, r.protection), c.stored);
  }
  ASSERT_TRUE(save_replay_settings(r.library, r.protection, ReplaySettings{"h", 1, "s3cret", 1, 30}));
  const std::string text = read_text(r.data / "replay_settings.json");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("\"obsPassword\": \"fake-sealed:"), std::string::npos);

  // A password written by hand in the clear still loads.
  r.settings_file(
      R"({"obsHost":"h","obsPort":1,"obsPassword":"by hand","maxStorageGb":2,"defaultSeconds":15})");
  EXPECT_EQ(load_replay_settings(r.library, r.protection).obsPassword, "by hand");

  r.protection.refuse = "the keyring is locked";
  EXPECT_EQ(save_replay_settings(r.library, r.protection, ReplaySettings{"x", 1, "pw", 1, 30}).error(),
            "the keyring is locked");
  EXPECT_EQ(load_replay_settings(r.library, r.protection).obsPassword, "by hand");
}

// A password sealed with a key that is not at hand (the desktop's keyring,
// read over ssh) is no password: it is answered as absent, stays in the
// file as it is through saves without a password, is logged once, and an
// OBS that asks for it is told so; it is back with its key.
TEST(ReplaySettingsFile, AStoredPasswordThatCannotBeReadIsKeptAndNeverTakenForThePassword) {
  Replay r;
  const ReplaySettings with{"127.0.0.1", 4455, "s3cret", 10, 30};
  ReplaySettings without = with;
  without.obsPassword.reset();
  ASSERT_TRUE(save_replay_settings(r.library, r.protection, with));
  const auto stored_password = [&] {
    const auto file = wire::parse_json(read_text(r.data / "replay_settings.json")).value();
    return std::string(file["obsPassword"].as_string());
  };
  const std::string sealed = stored_password();
  r.obs.password = "s3cret";
  r.obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":true})"));

  r.protection.key_gone = "the keyring that sealed it is not available";
  platform::fake::CapturedLog log;
  EXPECT_EQ(load_replay_settings(r.library, r.protection), without);
  EXPECT_TRUE(read_replay_settings(r.library, r.protection).password_unreadable);
  // The page's round trip, and a change of another setting.
  EXPECT_EQ(save_replay_settings(r.library, r.protection, without).value(), without);
  ReplaySettings longer = without;
  longer.defaultSeconds = 60;
  EXPECT_EQ(save_replay_settings(r.library, r.protection, longer).value(), longer);
  EXPECT_EQ(stored_password(), sealed);
  EXPECT_EQ(load_replay_settings(r.library, r.protection), longer);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[media] the stored OBS password cannot be read (the keyring that sealed it is not "
                "available); it stays in replay_settings.json as it is and counts as absent until "
                "its key is back or a new password is saved"}));

  EXPECT_EQ(
      r.run(start_replay_buffer(r.services, r.state)).error(),
      "OBS at 127.0.0.1:4455 asks for a password, and the password cannot be read: the key it was sealed "
      "with is not available. Enter the OBS password again in the settings.");
  EXPECT_EQ(r.obs.seen().identify.size(), 0U);
  r.obs.password.reset();  // an OBS that asks for none is reached all the same
  EXPECT_TRUE(r.run(start_replay_buffer(r.services, r.state)));

  r.protection.key_gone.reset();
  longer.obsPassword = "s3cret";
  EXPECT_EQ(load_replay_settings(r.library, r.protection), longer);
  // A new password replaces one that cannot be read.
  r.protection.key_gone = "gone again";
  ReplaySettings renewed = with;
  renewed.obsPassword = "n3w";
  ASSERT_TRUE(save_replay_settings(r.library, r.protection, renewed));
  r.protection.key_gone.reset();
  EXPECT_EQ(load_replay_settings(r.library, r.protection), renewed);

  // A sealed text that an earlier version took for the password and sealed
  // once more gives the password itself.
  const std::string twice = r.protection.protect(r.protection.protect("inner").value()).value();
  r.settings_file(R"({"obsHost":"h","obsPort":1,"obsPassword":")" + twice +
                  R"(","maxStorageGb":2,"defaultSeconds":15})");
  EXPECT_EQ(load_replay_settings(r.library, r.protection).obsPassword, "inner");
}

TEST(ReplaySettingsFile, ADamagedFileIsKeptAsideWhenANewOneIsSaved) {
  Replay r;
  r.settings_file("{\"obsHost\": \"my-obs\", oops");
  platform::fake::CapturedLog log;
  ASSERT_TRUE(save_replay_settings(r.library, r.protection, ReplaySettings{}));
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(r.data)) {
    if (entry.path().filename().string().starts_with("replay_settings.json.damaged-")) {
      EXPECT_EQ(read_text(entry.path()), "{\"obsHost\": \"my-obs\", oops");
      ++aside;
    }
  }
  EXPECT_EQ(aside, 1U);
  EXPECT_EQ(log.lines().size(), 1U);
}

TEST(ReplaySettingsArgument, DecodingReasons) {
  const auto decode = [](const std::string& json) {
    auto args = wire::CommandArgs::parse(R"({"settings":)" + json + "}");
    return wire::decode_arg<ReplaySettings>("set_replay_settings", "settings", *args);
  };
  EXPECT_EQ(decode(R"({"obsHost":"h","maxStorageGb":1,"defaultSeconds":30})").error(),
            "invalid args `settings` for command `set_replay_settings`: missing field `obsPort`");
  EXPECT_EQ(decode(R"({"obsHost":5,"maxStorageGb":1,"defaultSeconds":30})").error(),
            "invalid args `settings` for command `set_replay_settings`: invalid type: integer `5`, expected "
            "a string");
  EXPECT_NE(decode(R"(["h",1,null,2])").error().find("invalid length 4"), std::string::npos);
  EXPECT_TRUE(decode(R"(["h",1,null,2,30])"));
  EXPECT_NE(
      decode(R"({"obsHost":"h","obsPort":70000,"maxStorageGb":1,"defaultSeconds":30})").error().find("u16"),
      std::string::npos);
}

}  // namespace
}  // namespace quorlane::media
