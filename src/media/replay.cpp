#include "media/replay.hpp"

#include "media/clip_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/file_use.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::media {

namespace fs = std::filesystem;

namespace {

// What the OBS requests answer.
struct OutputActive {
  bool outputActive = false;
};
auto wire_record(wire::Tag<OutputActive>) {
  return wire::record<OutputActive>("OutputActive",
                                    wire::required("outputActive", &OutputActive::outputActive));
}
struct SavedReplayPath {
  std::string savedReplayPath;
};
auto wire_record(wire::Tag<SavedReplayPath>) {
  return wire::record<SavedReplayPath>("SavedReplayPath",
                                       wire::required("savedReplayPath", &SavedReplayPath::savedReplayPath));
}
struct RecordOutputPath {
  std::string outputPath;
};
auto wire_record(wire::Tag<RecordOutputPath>) {
  return wire::record<RecordOutputPath>("RecordOutputPath",
                                        wire::required("outputPath", &RecordOutputPath::outputPath));
}
struct RecordDirectory {
  std::string recordDirectory;
};
auto wire_record(wire::Tag<RecordDirectory>) {
  return wire::record<RecordDirectory>("RecordDirectory",
                                       wire::required("recordDirectory", &RecordDirectory::recordDirectory));
}

constexpr std::uint64_t kGiB = 1ULL << 30;
// A sealed password holds at most this many layers (older versions sealed
// an unreadable sealed text once more).
constexpr int kSealLayers = 8;
constexpr std::chrono::milliseconds kMovePause{120};
constexpr int kMoveAttempts = 10;
// How long a writer may keep OBS's file open after OBS answered: its muxer
// closes a recording about a second later, several under load.
constexpr std::chrono::seconds kWriterWait{10};
constexpr std::chrono::milliseconds kReplayPoll{150};
constexpr std::chrono::seconds kReplayWindow{8};
// OBS reports its replay buffer active some tens of milliseconds after it
// accepted the start; until then the status is asked again this often.
constexpr std::chrono::milliseconds kStartPoll{50};
constexpr std::chrono::seconds kStartSettle{1};
// OBS drops a start that comes just after its output stopped (it accepts
// it and stays idle); such a start is made again, this many times in all.
constexpr int kStartAttempts = 3;
// OBS stops its replay buffer most of a second after it accepted the stop.
constexpr std::chrono::seconds kStopSettle{5};

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = platform::next_code_point(text, at);
    if (!c || !white_space(*c)) return false;
  }
  return true;
}

// The settings, read on the pool for blocking work: opening the stored
// password may wait on the keyring, which a task worker never does.
platform::Task<Result<StoredReplaySettings>> read_settings_off_the_workers(ReplayServices& services) {
  return platform::run_for_result(
      services.blocking, [&services] { return read_replay_settings(services.library, services.protection); });
}

// OBS at the stored settings; `settings` gets them, so that a command
// reads them (and opens the password, which may wait on the keyring) once.
platform::Task<Result<std::unique_ptr<obs::Connection>>> connect_obs(ReplayServices& services,
                                                                     ReplaySettings& settings) {
  auto stored = co_await read_settings_off_the_workers(services);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  settings = stored->settings;
  co_return co_await obs::Connection::connect(services.connector, std::move(stored->settings), services.obs,
                                              stored->password_unreadable);
}

// The password of a stored text: the text itself when it is no sealed
// form, else what it seals, opened layer by layer; why not when a layer
// cannot be opened here.
Result<std::string> open_stored_password(platform::DataProtection& protection, std::string text) {
  for (int layer = 0; layer < kSealLayers; ++layer) {
    QUORLANE_TRY(opened, protection.unprotect(text));
    if (!*opened) return text;
    text = std::move(**opened);
  }
  return std::unexpected(std::string("it is sealed more times over than any version seals it"));
}

void store_flag(platform::Poisonable<bool>& flag, bool value) {
  auto held = flag.lock();
  *held = value;
}

// The extension of the last component: after its last '.', unless the
// name has none or only a leading one.
std::optional<std::string> extension_of(std::string_view source) {
  const auto name = file_name_of(source);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name->substr(dot + 1);
  if (!platform::is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

std::string not_a_video(std::string_view source) {
  return fmt::format("OBS output {} is not a video file", platform::echo_text(source));
}

// A refusal of OBS's file: for an OBS on another machine, whose paths name
// that machine's files, the clip stays there.
std::string source_refusal(const ObsOutput& output, std::string text) {
  if (obs::is_loopback_host(output.host)) return text;
  return fmt::format("The clip stays on the OBS machine {}: {}", platform::echo_text(output.host), text);
}

// Renames `from` to `to` unless something is at `to` already.
bool rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system without that flag: a second name, then the first one gone.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  (void)::unlink(from.c_str());
  return true;
}

// One attempt at moving the checked file: rename, else copy of the opened
// file (the source goes once the copy has its record). The copy's error
// when both fail; a copy that failed part way (a full disk, a file-size
// limit) is removed, so nothing is left at the destination. A renamed
// file that is not the one checked (its place was taken since) goes back
// and stops the ingest. A file that a writer still has open is not
// touched: the attempt fails as a move of a file in use fails on Windows.
enum class Moved { renamed, copied, no, swapped };
struct Attempt {
  Moved moved = Moved::no;
  std::string copy_error;
};
Attempt try_move(const CheckedOutput& file, const fs::path& destination) {
  if (platform::file_held_for_writing(file.place)) return {Moved::no, platform::os_error_text(EBUSY)};
  std::error_code ec;
  fs::rename(file.place, destination, ec);
  if (!ec) {
    if (file.is_at(destination)) return {Moved::renamed, {}};
    if (!rename_without_replacing(destination, file.place)) {
      platform::log_line(fmt::format("[media] {} took the place of OBS's file and stays at {}",
                                     platform::echo_text(path_text(file.place)), path_text(destination)));
    }
    return {Moved::swapped, {}};
  }
  auto copied = platform::copy_file_contents(file.reopen_name(), destination);
  if (copied) return {Moved::copied, {}};
  fs::remove(destination, ec);
  return {Moved::no, platform::os_error_text(copied.error())};
}

std::string swapped_text(std::string_view source) {
  return fmt::format("OBS output {} changed while it was being taken", platform::echo_text(source));
}

// A moved file that got no record leaves the library again: a copy is
// removed (its source is still where OBS left it), a renamed file goes
// back there, never over a file that has taken its place. One that cannot
// be given back stays, and the log says where it is.
void give_back(const fs::path& destination, const fs::path& source, Moved moved) {
  std::error_code ec;
  if (moved == Moved::copied) {
    fs::remove(destination, ec);
    if (!ec) return;
  } else if (rename_without_replacing(destination, source)) {
    return;
  }
  platform::log_line(fmt::format("[media] {} got no clip record and cannot be put back at {}; it stays",
                                 path_text(destination), platform::echo_text(path_text(source))));
}

// The record of a moved file, at the head of the list: its size as it is
// now, the other fields from the ingest's arguments.
Result<LocalClip> record_clip(MediaLibrary& library, const fs::path& file, const std::string& id,
                              const std::string& title, std::uint32_t seconds) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  LocalClip clip;
  clip.id = id;
  clip.title = seconds != 0 ? fmt::format("{} ({}s)", title, seconds) : title;
  clip.durationSec = seconds;
  clip.fileSizeMb = static_cast<std::uint32_t>((size + 1'048'575) / 1'048'576);
  clip.createdAt = platform::now_millis();
  clip.localPath = path_text(file);
  clip.favorite = false;
  clip.uploadStatus = "local";
  return add_local_clip(library, clip);
}

std::uint64_t clip_file_size(const fs::path& data_dir, const LocalClip& clip) {
  auto file = media_file(data_dir, kClipLibrary, clip.localPath);
  if (!file) return 0;
  std::error_code ec;
  const auto size = fs::file_size(*file, ec);
  return ec ? 0 : size;
}

// The storage cap, then the notification: what both commands that save a
// clip do once it is in the library. A failure of the hand-off itself
// (the closure threw) is dropped like a failure of the cap. The
// notification goes its own way: a notification service that is slow or
// never answers delays no answer.
platform::Task<void> finish_saved_clip(ReplayServices& services, const LocalClip& clip,
                                       std::uint32_t max_storage_gb) {
  (void)co_await services.blocking([&] { (void)enforce_clip_storage_cap(services, clip, max_storage_gb); });
  services.in_background([&notifier = services.notifier, clip] { notify_clip_saved(notifier, clip); });
}

// The recording folder OBS reports on this connection.
platform::Task<Result<std::string>> record_directory(obs::Connection& connection) {
  auto answer = obs::decode_response<RecordDirectory>(co_await connection.request("GetRecordDirectory"));
  if (!answer) co_return std::unexpected(fmt::format("OBS GetRecordDirectory failed: {}", answer.error()));
  co_return std::move(answer->recordDirectory);
}

// The closure's result on the pool for blocking work.
template <class F>
auto on_blocking(ReplayServices& services, F work) {
  return platform::run_for_result(services.blocking, std::move(work));
}

// Which file lies at `path` now; none when the pool could not look.
platform::Task<std::optional<OutputMark>> marked_output(ReplayServices& services, const std::string& path) {
  auto marked = co_await on_blocking(services, [&path] { return mark_output(path); });
  if (!marked) co_return std::nullopt;
  co_return *marked;
}

// A failed request that means OBS is gone: the connection has ended, or
// it no longer takes a frame.
bool connection_lost(const obs::Connection& connection, std::string_view failure) {
  return connection.ended() || failure == obs::kSendFailed;
}

}  // namespace

// ---------------------------------------------------------------- settings

StoredReplaySettings read_replay_settings(MediaLibrary& library, platform::DataProtection& protection) {
  StoredReplaySettings stored;
  bool found = false;
  (void)library.settings_file().load(
      [&](std::string_view bytes) -> Result<void> {
        QUORLANE_TRY(decoded, wire::read_text<ReplaySettings>(bytes));
        stored.settings = std::move(*decoded);
        found = true;
        return {};
      },
      false);
  if (!found) return StoredReplaySettings{};
  auto& password = stored.settings.obsPassword;
  if (!password) return stored;
  auto plain = open_stored_password(protection, std::move(*password));
  password.reset();
  if (plain) {
    password = std::move(*plain);
    return stored;
  }
  stored.password_unreadable = true;
  if (platform::is_keyring_unanswered(plain.error())) stored.keyring_unanswered = plain.error();
  if (library.first_unreadable_password_note()) {
    platform::log_line(
        fmt::format("[media] the stored OBS password cannot be read ({}); it stays in {} as it is and counts "
                    "as absent until its key is back or a new password is saved",
                    plain.error(), kSettingsFile));
  }
  return stored;
}

ReplaySettings load_replay_settings(MediaLibrary& library, platform::DataProtection& protection) {
  return read_replay_settings(library, protection).settings;
}

Result<ReplaySettings> get_replay_settings(MediaLibrary& library, platform::DataProtection& protection) {
  auto stored = read_replay_settings(library, protection);
  if (stored.keyring_unanswered) return std::unexpected(std::move(*stored.keyring_unanswered));
  return std::move(stored.settings);
}

ReplaySettings normalize_replay_settings(ReplaySettings settings) {
  if (blank(settings.obsHost)) settings.obsHost = "127.0.0.1";
  if (settings.obsPort == 0) settings.obsPort = 4455;
  if (settings.maxStorageGb == 0) settings.maxStorageGb = 1;
  const auto seconds = settings.defaultSeconds;
  if (seconds != 15 && seconds != 30 && seconds != 60 && seconds != 120) settings.defaultSeconds = 30;
  return settings;
}

Result<ReplaySettings> save_replay_settings(MediaLibrary& library, platform::DataProtection& protection,
                                            const ReplaySettings& settings) {
  const ReplaySettings normalized = normalize_replay_settings(settings);
  ReplaySettings stored = normalized;
  if (stored.obsPassword) {
    QUORLANE_TRY(sealed, protection.protect(*stored.obsPassword));
    stored.obsPassword = std::move(*sealed);
  }
  std::lock_guard hold(library.settings_lock());
  // A file that does not decode is kept aside, not overwritten. Without a
  // new password, a stored one that cannot be read stays as it is.
  auto loaded = library.settings_file().load(
      [&](std::string_view bytes) -> Result<void> {
        QUORLANE_TRY(decoded, wire::read_text<ReplaySettings>(bytes));
        auto& kept = decoded->obsPassword;
        if (!stored.obsPassword && kept && !open_stored_password(protection, *kept))
          stored.obsPassword = std::move(*kept);
        return {};
      },
      true);
  if (loaded.blocked) return std::unexpected(*loaded.blocked);
  QUORLANE_TRY(written, library.settings_file().save(wire::to_json(stored, wire::Layout::pretty)));
  return normalized;
}

// ---------------------------------------------------------------- clips from OBS

bool is_video_extension(std::string_view extension) {
  static constexpr std::string_view kVideo[] = {"mkv", "mp4", "mov", "flv", "ts", "m4v", "webm"};
  std::string lower(extension);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return std::find(std::begin(kVideo), std::end(kVideo), lower) != std::end(kVideo);
}

platform::Task<Result<LocalClip>> ingest_obs_output(ReplayServices& services, ObsOutput output,
                                                    std::string title, std::uint32_t seconds) {
  const std::string& source = output.path;
  const auto extension = extension_of(source);
  if (!extension || !is_video_extension(*extension))
    co_return std::unexpected(source_refusal(output, not_a_video(source)));
  auto record_folder =
      co_await on_blocking(services, [&output] { return resolve_record_folder(output.record_directory); });
  if (!record_folder) co_return std::unexpected(std::move(record_folder.error()));
  if (!*record_folder) co_return std::unexpected(source_refusal(output, std::move(record_folder->error())));

  // The file, opened and checked; OBS may name it a moment before it is
  // there, so a file that is not there yet is looked for again.
  std::optional<CheckedOutput> file;
  std::string missing;
  for (int attempt = 0; attempt <= kMoveAttempts; ++attempt) {
    auto opened = co_await on_blocking(services, [&] { return open_obs_output(output, **record_folder); });
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (*opened) {
      file.emplace(std::move(**opened));
      break;
    }
    if (!opened->error().missing) co_return std::unexpected(source_refusal(output, opened->error().text));
    missing = opened->error().text;
    if (attempt < kMoveAttempts) co_await services.pause(kMovePause);
  }
  if (!file) {
    co_return std::unexpected(
        source_refusal(output, fmt::format("failed to ingest {}: {}", platform::echo_text(source), missing)));
  }
  const std::string id = new_uuid();
  MediaLibrary& library = services.library;
  auto folder = co_await on_blocking(services, [&library] { return clips_dir(library); });
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  if (!*folder) co_return std::unexpected(std::move(folder->error()));
  const fs::path destination = **folder / fmt::format("{}.{}", id, *extension);

  // OBS answers before its muxer has closed the file: first the wait for
  // that writer, then the attempts.
  const auto writer_deadline = services.clock.monotonic_now() + kWriterWait;
  while (true) {
    auto held =
        co_await on_blocking(services, [&file] { return platform::file_held_for_writing(file->place); });
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (!*held || services.clock.monotonic_now() >= writer_deadline) break;
    co_await services.pause(kMovePause);
  }
  Moved moved = Moved::no;
  for (int attempt = 0; attempt < kMoveAttempts && moved == Moved::no; ++attempt) {
    auto tried = co_await on_blocking(services, [&] { return try_move(*file, destination); });
    if (!tried) co_return std::unexpected(std::move(tried.error()));
    if (tried->moved == Moved::swapped) co_return std::unexpected(swapped_text(source));
    moved = tried->moved;
    if (moved == Moved::no) co_await services.pause(kMovePause);
  }
  // The last attempt when nothing arrived (a failed copy leaves nothing
  // behind); then the record, or the file leaves the library again.
  auto stored = co_await on_blocking(services, [&]() -> Result<LocalClip> {
    if (moved == Moved::no) {
      const Attempt last = try_move(*file, destination);
      if (last.moved == Moved::swapped) return std::unexpected(swapped_text(source));
      if (last.moved == Moved::no) {
        return std::unexpected(
            fmt::format("failed to ingest {}: {}", platform::echo_text(source), last.copy_error));
      }
      moved = last.moved;
    }
    auto clip = record_clip(library, destination, id, title, seconds);
    if (!clip) {
      give_back(destination, file->place, moved);
      return clip;
    }
    std::error_code ec;
    // The source of a copy goes, unless something else has taken its place;
    // a failure leaves it beside its copy.
    if (moved == Moved::copied && file->is_at(file->place)) fs::remove(file->place, ec);
    // The clip is the user's own, like every file of the data folder.
    fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    return clip;
  });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(*stored);
}

Result<void> enforce_clip_storage_cap(ReplayServices& services, const LocalClip& kept,
                                      std::optional<std::uint32_t> max_storage_gb) {
  if (!max_storage_gb)
    max_storage_gb = load_replay_settings(services.library, services.protection).maxStorageGb;
  const std::uint64_t limit = std::uint64_t{*max_storage_gb} * kGiB;
  const fs::path& data_dir = services.library.data_dir();
  return services.library.clips().change([&](std::vector<LocalClip>& clips) {
    const auto by_age = [](const LocalClip& a, const LocalClip& b) { return a.createdAt < b.createdAt; };
    std::stable_sort(clips.begin(), clips.end(), by_age);
    std::uint64_t total = 0;
    for (const LocalClip& clip : clips) total += clip_file_size(data_dir, clip);
    while (total > limit) {
      // The oldest clip other than the one just saved.
      const auto victim = std::find_if(clips.begin(), clips.end(), [&](const LocalClip& clip) {
        return !(clip.id == kept.id && clip.localPath == kept.localPath);
      });
      if (victim == clips.end()) break;
      const std::uint64_t size = clip_file_size(data_dir, *victim);
      total -= std::min(total, size);
      delete_media_file(data_dir, kClipLibrary, victim->localPath);
      clips.erase(victim);
    }
    std::stable_sort(clips.begin(), clips.end(),
                     [](const LocalClip& a, const LocalClip& b) { return a.createdAt > b.createdAt; });
  });
}

void notify_clip_saved(platform::Notifier& notifier, const LocalClip& clip) {
  auto name = file_name_of(clip.localPath);
  if (!name || !platform::is_valid_utf8(*name)) name = "clip.mp4";
  (void)notifier.notify("Clip saved", fmt::format("{} \u00b7 {} MB", *name, clip.fileSizeMb));
}

// ---------------------------------------------------------------- the OBS commands

platform::Task<Result<ReplayBufferStatus>> start_replay_buffer(ReplayServices& services,
                                                               state::AppState& state) {
  const auto turn = co_await services.library.obs_turns().buffer_turn(ObsTurns::BufferCommand::start);
  ReplaySettings settings;
  auto obs = co_await connect_obs(services, settings);
  if (!obs) co_return std::unexpected(obs.error());
  obs::Connection& connection = **obs;
  Result<OutputActive> status;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const bool accepted = (co_await connection.request("StartReplayBuffer")).has_value();
    status = obs::decode_response<OutputActive>(co_await connection.request("GetReplayBufferStatus"));
    // A start OBS accepted shows in its status a moment later.
    const auto settled = services.clock.monotonic_now() + kStartSettle;
    while (accepted && status && !status->outputActive && services.clock.monotonic_now() < settled) {
      co_await services.pause(kStartPoll);
      status = obs::decode_response<OutputActive>(co_await connection.request("GetReplayBufferStatus"));
    }
    // A refused start answers what OBS reports (a buffer that runs already);
    // an accepted one that never showed was dropped: it is made again.
    if (!accepted || !status || status->outputActive) break;
  }
  if (!status) co_return std::unexpected(fmt::format("OBS replay_buffer status failed: {}", status.error()));
  store_flag(state.replay_buffer_active, status->outputActive);
  co_return ReplayBufferStatus{status->outputActive, settings.defaultSeconds,
                               status->outputActive ? "buffering" : "idle", std::nullopt};
}

platform::Task<Result<ReplayBufferStatus>> stop_replay_buffer(ReplayServices& services,
                                                              state::AppState& state) {
  const auto turn = co_await services.library.obs_turns().buffer_turn(ObsTurns::BufferCommand::stop);
  ReplaySettings settings;
  auto obs = co_await connect_obs(services, settings);
  if (!obs) co_return std::unexpected(obs.error());
  obs::Connection& connection = **obs;
  // OBS answers a stop at once and stops its output a moment later; until
  // then it refuses a start. The answer waits for the stop (a bounded
  // while), so that the start that follows finds OBS idle.
  if ((co_await connection.request("StopReplayBuffer")).has_value()) {
    const auto settled = services.clock.monotonic_now() + kStopSettle;
    while (true) {
      const auto status =
          obs::decode_response<OutputActive>(co_await connection.request("GetReplayBufferStatus"));
      if (!status || !status->outputActive || services.clock.monotonic_now() >= settled) break;
      co_await services.pause(kStartPoll);
    }
  }
  store_flag(state.replay_buffer_active, false);
  co_return ReplayBufferStatus{false, settings.defaultSeconds, "idle", std::nullopt};
}

namespace {

// One instant replay, asked of OBS and taken into the library.
platform::Task<Result<LocalClip>> save_replay_once(ReplayServices& services, std::uint32_t seconds) {
  ReplaySettings settings;
  auto obs = co_await connect_obs(services, settings);
  if (!obs) co_return std::unexpected(obs.error());
  obs::Connection& connection = **obs;
  auto status = obs::decode_response<OutputActive>(co_await connection.request("GetReplayBufferStatus"));
  if (!status) co_return std::unexpected(fmt::format("OBS replay_buffer status failed: {}", status.error()));
  if (!status->outputActive) {
    co_return std::unexpected(
        std::string("OBS replay buffer is not running. Start it from the Save Clip controls or in OBS "
                    "(Controls → Start Replay "
                    "Buffer)."));
  }
  const auto last =
      obs::decode_response<SavedReplayPath>(co_await connection.request("GetLastReplayBufferReplay"));
  const std::string baseline = last ? last->savedReplayPath : std::string();
  // What lies at the last replay's name (the library may have taken it).
  const std::optional<OutputMark> before = co_await marked_output(services, baseline);
  const auto asked_at = services.clock.wall_now();
  if (auto saved = co_await connection.request("SaveReplayBuffer"); !saved) {
    co_return std::unexpected(fmt::format("OBS SaveReplayBuffer failed: {}", saved.error()));
  }
  std::string fresh;
  const auto deadline = services.clock.monotonic_now() + kReplayWindow;
  while (services.clock.monotonic_now() < deadline) {
    co_await services.pause(kReplayPoll);
    // A query still unanswered at the end of the window ends the wait with
    // it: an OBS that stalls is answered after the window the text names.
    const auto now = services.clock.monotonic_now();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::min(now, deadline));
    const auto answer = co_await connection.request(
        "GetLastReplayBufferReplay", std::min(services.obs.timeouts.request, left + kReplayPoll));
    if (!answer && connection_lost(connection, answer.error())) {
      co_return std::unexpected(fmt::format("OBS GetLastReplayBufferReplay failed: {}", answer.error()));
    }
    const auto reported = obs::decode_response<SavedReplayPath>(answer);
    if (!reported || reported->savedReplayPath.empty()) continue;
    if (reported->savedReplayPath != baseline) {
      fresh = reported->savedReplayPath;
      break;
    }
    // The same name: new when another file now lies there.
    if (before) {
      const std::optional<OutputMark> there = co_await marked_output(services, baseline);
      if (there && there->present && *there != *before) {
        fresh = baseline;
        break;
      }
    }
  }
  if (fresh.empty()) {
    co_return std::unexpected(
        std::string("OBS accepted SaveReplayBuffer but did not report a new file within 8s. Check the OBS "
                    "replay output path."));
  }
  auto folder = co_await record_directory(connection);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // (Named first: g++ 12 destroys a temporary argument of a co_await twice.)
  ObsOutput output{std::move(fresh), std::move(*folder), asked_at, connection.host()};
  auto clip = co_await ingest_obs_output(services, std::move(output), "Instant replay", seconds);
  if (!clip) co_return std::unexpected(clip.error());
  co_await finish_saved_clip(services, *clip, settings.maxStorageGb);
  co_return *clip;
}

// The lead save of the library; whatever ends it, the saves that joined it
// get an answer.
class SaveLead {
 public:
  explicit SaveLead(ObsTurns& turns) : turns_(turns) {}
  SaveLead(const SaveLead&) = delete;
  SaveLead& operator=(const SaveLead&) = delete;
  ~SaveLead() {
    if (!ended_)
      turns_.end_save(std::unexpected(std::string("the instant replay under way ended without an answer")));
  }
  void end(const Result<LocalClip>& result) {
    ended_ = true;
    turns_.end_save(result);
  }

 private:
  ObsTurns& turns_;
  bool ended_ = false;
};

}  // namespace

platform::Task<Result<LocalClip>> save_instant_replay(ReplayServices& services, std::uint32_t seconds) {
  ObsTurns& turns = services.library.obs_turns();
  if (auto joined = turns.join_save()) {
    auto shared = co_await joined->wait();
    if (!shared) co_return std::unexpected(std::string("the instant replay under way gave no answer"));
    co_return std::move(*shared);
  }
  SaveLead lead(turns);
  auto saved = co_await save_replay_once(services, seconds);
  lead.end(saved);
  co_return saved;
}

platform::Task<Result<void>> start_recording(ReplayServices& services, state::AppState& state) {
  ReplaySettings settings;
  auto obs = co_await connect_obs(services, settings);
  if (!obs) co_return std::unexpected(obs.error());
  if (auto started = co_await (*obs)->request("StartRecord"); !started) {
    co_return std::unexpected(fmt::format("OBS StartRecord failed: {}", started.error()));
  }
  store_flag(state.recording_active, true);
  co_return Result<void>{};
}

platform::Task<Result<std::optional<LocalClip>>> stop_recording(ReplayServices& services,
                                                                state::AppState& state) {
  ReplaySettings settings;
  auto obs = co_await connect_obs(services, settings);
  if (!obs) co_return std::unexpected(obs.error());
  obs::Connection& connection = **obs;
  const auto asked_at = services.clock.wall_now();
  auto stopped = obs::decode_response<RecordOutputPath>(co_await connection.request("StopRecord"));
  if (!stopped) co_return std::unexpected(fmt::format("OBS StopRecord failed: {}", stopped.error()));
  store_flag(state.recording_active, false);
  if (stopped->outputPath.empty()) co_return std::optional<LocalClip>();
  auto folder = co_await record_directory(connection);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  ObsOutput output{std::move(stopped->outputPath), std::move(*folder), asked_at, connection.host()};
  auto clip = co_await ingest_obs_output(services, std::move(output), "Manual recording", 0);
  if (!clip) co_return std::unexpected(clip.error());
  co_await finish_saved_clip(services, *clip, settings.maxStorageGb);
  co_return std::optional<LocalClip>(*clip);
}

}  // namespace quorlane::media
