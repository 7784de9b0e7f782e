#pragma once
// The clip library's place in the per-user data directory, made at start:
// the folder `clips` and, when missing, a `clips.json` holding an empty
// list. An existing `clips.json` is never read or touched.

#include <filesystem>

#include "media/media_library.hpp"

namespace quorlane::media {

inline constexpr const char* kClipsFolder = "clips";
inline constexpr const char* kClipsFile = "clips.json";

// Failures are ignored: the library's readers treat a missing list as empty.
void prepare_clip_store(const std::filesystem::path& data_dir);

// The same for the library's data directory, under the clip list's lock,
// so that it never meets a change of the list (it may run while commands
// do).
void prepare_clip_store(MediaLibrary& library);

}  // namespace quorlane::media
