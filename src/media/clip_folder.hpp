#pragma once
// The clip library's place in the per-user data directory, made at start:
// the folder `clips` and, when missing, a `clips.json` holding an empty
// list. An existing `clips.json` is never read or touched.

#include <filesystem>

namespace quorlane::media {

inline constexpr const char* kClipsFolder = "clips";
inline constexpr const char* kClipsFile = "clips.json";

// Failures are ignored: the library's readers treat a missing list as empty.
void prepare_clip_store(const std::filesystem::path& data_dir);

}  // namespace quorlane::media
