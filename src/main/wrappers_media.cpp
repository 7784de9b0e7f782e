/*
 * Connects the page's media commands to the bodies that drive recording, replay settings, clips
 * and screenshots. Synchronous wrappers run inside with_media or with_id, which fetch the
 * registered services and the library and answer the error if they cannot. The recording and
 * capture wrappers are coroutines that gather their services first, await the body and then
 * answer. Since they use the call after being suspended, the caller must keep it alive until the
 * task is finished.
 */
#include "main/wrappers_media.hpp"

#include <chrono>
#include <fmt/format.h>

#include "commands/replay.hpp"
#include "commands/screenshots.hpp"
#include "commands/storage.hpp"
#include "framework/async_runtime.hpp"
#include "main/host_services.hpp"
#include "main/media_services.hpp"
#include "main/wrappers.hpp"
#include "platform/clock.hpp"
#include "state/app_state.hpp"

namespace quorlane::main_app {

namespace {

// How long a screenshot's capture and encoding may take before the command
// stops waiting for it.
constexpr std::chrono::seconds kCaptureBound{60};

// Null means that the error has already been answered, so the caller only has to stop. Sending
// anything more would answer the same call twice.
template <class T>
T* registered(framework::CommandCall& call) {
  T* found = call.webview.app.try_state<T>();
  if (found == nullptr) {
    fail(call, fmt::format("the media services are not registered with the application (command {})", call.name));
  }
  return found;
}

// The pieces the replay bodies take, for one call.
struct Replay {
  // The references point at the registered services and own nothing, so a Replay must not outlive
  // them.
  MediaServices& media;
  HostServices& host;
  commands::ReplayServices services;
};

// An empty result means that the error is already answered. The media services are checked first
// and the second lookup is skipped when they are missing, so only one error goes out even if both
// are absent.
std::optional<Replay> replay_of(framework::CommandCall& call) {
  MediaServices* media = registered<MediaServices>(call);
  if (media == nullptr) return std::nullopt;
  HostServices* host = registered<HostServices>(call);
  if (host == nullptr) return std::nullopt;
  const MediaBackends& b = media->backends();
  // The services are filled in by position, so this order must follow the declaration of
  // ReplayServices. The clock, the pause and the blocking runner are passed in, which leaves the
  // bodies free of any lookup in the application.
  return Replay{*media, *host,
                commands::ReplayServices{media->library(call.webview.app), *b.protection, *b.websockets,
                                         *host->notifier, platform::system_clock(),
                                         [](std::chrono::milliseconds pause) { return platform::sleep_for(pause); },
                                         call.webview.app.runtime().blocking_runner(), b.obs}};
}

// An outcome without a value has nothing to encode, so success becomes JSON null.
void answer_done(framework::CommandCall& call, const commands::Outcome<void>& done) {
  if (!done) return fail(call, done.error());
  reply_null(call);
}

// The item's file goes to the page from the file itself.
void answer_bytes(framework::CommandCall& call, commands::Outcome<platform::OpenedFile> file) {
  // The opened file is taken by value and moved into the answer, which passes its ownership on.
  // The contents are not encoded as JSON; only a failure is sent as text.
  if (!file) return fail(call, file.error());
  send_command_reply(call, framework::Answer::raw_file(std::move(*file)));
}

// Runs `body` with the media services and the library of the call's
// application, or answers why there are none.
template <class Body>
void with_media(framework::CommandCall& call, Body body) {
  // On success this sends nothing itself, so the body has to answer the call. The body runs before
  // this function returns, which is why the lambdas below may capture the call by reference.
  MediaServices* media = registered<MediaServices>(call);
  if (media == nullptr) return;
  body(*media, media->library(call.webview.app));
}

// The same for a command whose one argument is the item's `id`.
template <class Body>
void with_id(framework::CommandCall& call, Body body) {
  // The id is decoded before the services are looked up, so a bad id is reported first. It belongs
  // to this function, and the body may use its reference only while it runs.
  CallArgs args(call);
  auto id = args.arg<std::string>("id");
  if (!id) return fail(call, id.error());
  with_media(call, [&](MediaServices& media, commands::MediaLibrary& library) { body(media, library, *id); });
}

}  // namespace

// ---------------------------------------------------------------- OBS

platform::Task<void> wrap_start_replay_buffer(framework::CommandCall& call) {
  // The parameters and services live in the coroutine's frame, so the references given to the body
  // stay valid while it is suspended. They must remain named locals that are declared before the
  // co_await.
  CallArgs args(call);
  auto state = args.state<state::AppState>("state");
  if (!state) co_return fail(call, state.error());
  auto replay = replay_of(call);
  // replay_of has already answered the error, so the task ends without another answer.
  if (!replay) co_return;
  reply(call, co_await commands::start_replay_buffer(replay->services, **state));
}

platform::Task<void> wrap_stop_replay_buffer(framework::CommandCall& call) {
  CallArgs args(call);
  auto state = args.state<state::AppState>("state");
  if (!state) co_return fail(call, state.error());
  auto replay = replay_of(call);
  if (!replay) co_return;
  reply(call, co_await commands::stop_replay_buffer(replay->services, **state));
}

platform::Task<void> wrap_save_instant_replay(framework::CommandCall& call) {
  CallArgs args(call);
  // Decoded as an unsigned 32-bit number, with no further range check here. This command needs no
  // AppState, unlike its neighbours.
  auto seconds = args.arg<std::uint32_t>("seconds");
  if (!seconds) co_return fail(call, seconds.error());
  auto replay = replay_of(call);
  if (!replay) co_return;
  reply(call, co_await commands::save_instant_replay(replay->services, *seconds));
}

platform::Task<void> wrap_start_recording(framework::CommandCall& call) {
  CallArgs args(call);
  auto state = args.state<state::AppState>("state");
  if (!state) co_return fail(call, state.error());
  auto replay = replay_of(call);
  if (!replay) co_return;
  // Starting yields no value and answers null, whereas stopping a recording answers the value its
  // body returns.
  answer_done(call, co_await commands::start_recording(replay->services, **state));
}

platform::Task<void> wrap_stop_recording(framework::CommandCall& call) {
  CallArgs args(call);
  auto state = args.state<state::AppState>("state");
  if (!state) co_return fail(call, state.error());
  auto replay = replay_of(call);
  if (!replay) co_return;
  reply(call, co_await commands::stop_recording(replay->services, **state));
}

// ---------------------------------------------------------------- settings

void wrap_get_replay_settings(framework::CommandCall& call) {
  with_media(call, [&](MediaServices& media, commands::MediaLibrary& library) {
    reply(call, commands::load_replay_settings(library, *media.backends().protection));
  });
}

void wrap_set_replay_settings(framework::CommandCall& call) {
  CallArgs args(call);
  auto settings = args.arg<commands::ReplaySettings>("settings");
  if (!settings) return fail(call, settings.error());
  with_media(call, [&](MediaServices& media, commands::MediaLibrary& library) {
    // Saving gets the same library and protection backend as loading does, so a change to what one
    // of them is given must be made for both.
    reply(call, commands::save_replay_settings(library, *media.backends().protection, *settings));
  });
}

// ---------------------------------------------------------------- clips

void wrap_list_local_clips(framework::CommandCall& call) {
  with_media(call, [&](MediaServices&, commands::MediaLibrary& library) {
    reply(call, commands::list_local_clips(library));
  });
}

void wrap_read_clip_bytes(framework::CommandCall& call) {
  with_id(call, [&](MediaServices&, commands::MediaLibrary& library, const std::string& id) {
    // The body's open file goes straight to answer_bytes, so the clip is not read into a JSON
    // reply.
    answer_bytes(call, commands::read_clip_bytes(library, id));
  });
}

void wrap_open_clip_file(framework::CommandCall& call) {
  with_id(call, [&](MediaServices& media, commands::MediaLibrary& library, const std::string& id) {
    // The id, not a path, comes from the page; the body works out the file with the library and
    // hands it to the opener.
    answer_done(call, commands::open_clip_file(library, media.opener(), id));
  });
}

void wrap_open_clip_folder(framework::CommandCall& call) {
  with_media(call, [&](MediaServices& media, commands::MediaLibrary& library) {
    answer_done(call, commands::open_clip_folder(library, media.opener()));
  });
}

void wrap_delete_local_clip(framework::CommandCall& call) {
  with_id(call, [&](MediaServices&, commands::MediaLibrary& library, const std::string& id) {
    answer_done(call, commands::delete_local_clip(library, id));
  });
}

void wrap_toggle_clip_favorite(framework::CommandCall& call) {
  with_id(call, [&](MediaServices&, commands::MediaLibrary& library, const std::string& id) {
    // The page sends only the id and no wanted value, so the answer is how it learns the result.
    reply(call, commands::toggle_clip_favorite(library, id));
  });
}

// ---------------------------------------------------------------- screenshots

platform::Task<void> wrap_capture_screenshot(framework::CommandCall& call) {
  CallArgs args(call);
  auto kind = args.arg<std::string>("kind");
  if (!kind) co_return fail(call, kind.error());
  HostServices* host = registered<HostServices>(call);
  if (host == nullptr) co_return;
  MediaServices* media = registered<MediaServices>(call);
  if (media == nullptr) co_return;
  // Holds references to the screen and window backends and stays in the coroutine's frame while
  // the capture is awaited.
  const commands::CaptureSources sources{*media->backends().screens, *host->windows};
  // The bound of 60 s is converted to 60000 ms for the blocking runner. The runner for the replay
  // commands is requested without such a bound.
  reply(call, co_await commands::capture_screenshot(media->library(call.webview.app), sources,
                                                    args.app().runtime().blocking_runner(std::chrono::milliseconds(kCaptureBound)), *kind));
}

void wrap_list_local_screenshots(framework::CommandCall& call) {
  with_media(call, [&](MediaServices&, commands::MediaLibrary& library) {
    reply(call, commands::list_local_screenshots(library));
  });
}

void wrap_read_screenshot_bytes(framework::CommandCall& call) {
  with_id(call, [&](MediaServices&, commands::MediaLibrary& library, const std::string& id) {
    // Takes the same route as a clip: an open file on success, the error text otherwise.
    answer_bytes(call, commands::read_screenshot_bytes(library, id));
  });
}

void wrap_open_screenshot_folder(framework::CommandCall& call) {
  with_media(call, [&](MediaServices& media, commands::MediaLibrary& library) {
    answer_done(call, commands::open_screenshot_folder(library, media.opener()));
  });
}

void wrap_delete_local_screenshot(framework::CommandCall& call) {
  with_id(call, [&](MediaServices&, commands::MediaLibrary& library, const std::string& id) {
    // Deletion has no value to return, so the page gets null and must refresh its own list if it
    // shows one.
    answer_done(call, commands::delete_local_screenshot(library, id));
  });
}

void wrap_toggle_screenshot_favorite(framework::CommandCall& call) {
  with_id(call, [&](MediaServices&, commands::MediaLibrary& library, const std::string& id) {
    reply(call, commands::toggle_screenshot_favorite(library, id));
  });
}

}  // namespace quorlane::main_app
