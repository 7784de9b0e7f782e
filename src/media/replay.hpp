#pragma once
// Replays and recordings through OBS Studio: the replay settings, the
// replay-buffer and recording commands, the instant replay, the ingest of
// the files OBS writes into the clip library, the storage cap and the
// "Clip saved" notification.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "media/media_library.hpp"
#include "media/obs_client.hpp"
#include "media/obs_output.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/data_protection.hpp"
#include "platform/notifications.hpp"
#include "platform/result.hpp"
#include "platform/websocket.hpp"
#include "state/app_state.hpp"

namespace quorlane::media {

// What the replay bodies reach outside themselves. The bodies are tasks:
// they wait for OBS and for their pauses suspended, and hand the file work
// (the moves of the ingest, the store, the cap) to `blocking`, which waits
// for every closure to end (no bound), so that a closure may use what the
// task holds. What no answer waits for (the "Clip saved" notification)
// goes to `in_background`, which runs the closure on its own, later or
// elsewhere: the closure owns what it uses.
struct ReplayServices {
  MediaLibrary& library;
  platform::DataProtection& protection;
  platform::WebSocketConnector& connector;
  platform::Notifier& notifier;
  const platform::Clock& clock;  // the monotonic clock of the waits, the wall clock of the requests
  std::function<platform::Task<void>(std::chrono::milliseconds)> pause;  // a timer wait
  platform::BlockingRunner blocking;
  obs::Options obs;
  std::function<void(std::function<void()>)> in_background;
};

// ---------------------------------------------------------------- settings

// The stored settings with the password in the clear, or the defaults when
// there is no file or it cannot be read or decoded. A password that is no
// sealed form is taken as it stands (a hand-written one). A sealed one that
// cannot be opened here (its key is not available) is no password at all:
// the settings have none, `password_unreadable` says so, the file keeps the
// sealed text, and the first such read of a run logs why.
// When the keyring that sealed it does not answer in time, `keyring_unanswered`
// holds that failure's text.
struct StoredReplaySettings {
  ReplaySettings settings;
  bool password_unreadable = false;
  std::optional<std::string> keyring_unanswered;
};
[[nodiscard]] StoredReplaySettings read_replay_settings(MediaLibrary& library,
                                                        platform::DataProtection& protection);
// The settings of read_replay_settings alone.
[[nodiscard]] ReplaySettings load_replay_settings(MediaLibrary& library,
                                                  platform::DataProtection& protection);
// What get_replay_settings answers: the settings, or the keyring's failure
// when it did not answer in time (nothing stored changes).
[[nodiscard]] Result<ReplaySettings> get_replay_settings(MediaLibrary& library,
                                                         platform::DataProtection& protection);

// The settings as a save stores them: a blank host is "127.0.0.1", port 0
// is 4455, a cap of 0 is 1, a length other than 15, 30, 60 or 120 is 30.
[[nodiscard]] ReplaySettings normalize_replay_settings(ReplaySettings settings);

// Normalises and writes the settings, the password sealed; answers them
// with the password in the clear. Settings without a password keep a
// stored password that cannot be read (the one the page was answered as
// absent) as it stands in the file, so that it is recovered once its key
// is back; a new password replaces it.
[[nodiscard]] Result<ReplaySettings> save_replay_settings(MediaLibrary& library,
                                                          platform::DataProtection& protection,
                                                          const ReplaySettings& settings);

// ---------------------------------------------------------------- clips from OBS

// The extensions of the video files OBS writes (compared without case).
[[nodiscard]] bool is_video_extension(std::string_view extension);

// Moves the file OBS wrote into `clips` under a new id and adds its record
// at the head of the list. Only a file with a video extension that passes
// the checks of obs_output.hpp is taken (a regular file of this user, not
// a link, inside OBS's recording folder, written since the command asked
// OBS); a path that fails one is answered with a text that names it, and
// nothing is touched. For OBS on another machine the text says that the
// clip stays there. A file OBS names a moment before it is there is looked
// for again, 120 ms apart, ten times. The ingest then waits up to 10 s for
// OBS to close the file (readers neither delay nor stop it), and an
// attempt fails while it is still open. The size is read after the move. A
// copy that fails leaves nothing at its destination; a file that gets no
// record leaves the library again (back where OBS left it), so a failed
// ingest leaves the source where it was.
[[nodiscard]] platform::Task<Result<LocalClip>> ingest_obs_output(ReplayServices& services, ObsOutput output,
                                                                  std::string title, std::uint32_t seconds);

// Removes the oldest clips (file and record) while the files together
// exceed `max_storage_gb` GiB (none: the stored settings' `maxStorageGb`),
// never the clip `kept` (the one just saved), and writes the list newest
// first.
[[nodiscard]] Result<void> enforce_clip_storage_cap(
    ReplayServices& services, const LocalClip& kept,
    std::optional<std::uint32_t> max_storage_gb = std::nullopt);

// "Clip saved", "<file name> · <fileSizeMb> MB"; a failure is ignored.
// The commands send it through `in_background`.
void notify_clip_saved(platform::Notifier& notifier, const LocalClip& clip);

// ---------------------------------------------------------------- the OBS commands

// A start of the replay buffer never overlaps a stop (starts run side by
// side, and so do stops; each waits for the other kind that came first).
// A start OBS accepts is followed by the status until OBS reports the
// output active; a start OBS accepted and then dropped (it does so right
// after its output stopped) is made again, up to three times. A stop OBS
// accepts is followed by the status until OBS reports the output stopped
// (at most 5 s), so that what follows finds it idle.
[[nodiscard]] platform::Task<Result<ReplayBufferStatus>> start_replay_buffer(ReplayServices& services,
                                                                             state::AppState& state);
[[nodiscard]] platform::Task<Result<ReplayBufferStatus>> stop_replay_buffer(ReplayServices& services,
                                                                            state::AppState& state);
// A save that starts while another one of the library is under way asks
// OBS nothing: it answers what that one answers (one press, one clip).
[[nodiscard]] platform::Task<Result<LocalClip>> save_instant_replay(ReplayServices& services,
                                                                    std::uint32_t seconds);
[[nodiscard]] platform::Task<Result<void>> start_recording(ReplayServices& services, state::AppState& state);
// The new clip, or none when OBS names no file.
[[nodiscard]] platform::Task<Result<std::optional<LocalClip>>> stop_recording(ReplayServices& services,
                                                                              state::AppState& state);

}  // namespace quorlane::media
