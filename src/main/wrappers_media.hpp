#pragma once
// The wrappers of the media commands: the OBS replay buffer, instant
// replay and recording, the replay settings, the clip and screenshot
// libraries and the screenshot (see wrappers.hpp for the form).

#include "framework/call.hpp"
#include "platform/task.hpp"

namespace quorlane::main_app {

// The asynchronous ones: tasks.
platform::Task<void> wrap_start_replay_buffer(framework::CommandCall& call);
platform::Task<void> wrap_stop_replay_buffer(framework::CommandCall& call);
platform::Task<void> wrap_save_instant_replay(framework::CommandCall& call);
platform::Task<void> wrap_start_recording(framework::CommandCall& call);
platform::Task<void> wrap_stop_recording(framework::CommandCall& call);
platform::Task<void> wrap_capture_screenshot(framework::CommandCall& call);

// The synchronous ones.
void wrap_get_replay_settings(framework::CommandCall& call);
void wrap_set_replay_settings(framework::CommandCall& call);
void wrap_list_local_clips(framework::CommandCall& call);
void wrap_read_clip_bytes(framework::CommandCall& call);
void wrap_open_clip_file(framework::CommandCall& call);
void wrap_open_clip_folder(framework::CommandCall& call);
void wrap_delete_local_clip(framework::CommandCall& call);
void wrap_toggle_clip_favorite(framework::CommandCall& call);
void wrap_list_local_screenshots(framework::CommandCall& call);
void wrap_read_screenshot_bytes(framework::CommandCall& call);
void wrap_open_screenshot_folder(framework::CommandCall& call);
void wrap_delete_local_screenshot(framework::CommandCall& call);
void wrap_toggle_screenshot_favorite(framework::CommandCall& call);

}  // namespace quorlane::main_app
