#pragma once
// The clip library: the records of `clips.json` and the files of `clips`,
// and the bodies of the six clip commands (list, read bytes, open file,
// open folder, delete, favourite). See media_library.hpp for the rules of
// the store and of the paths it holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "media/media_library.hpp"
#include "platform/opener.hpp"
#include "platform/result.hpp"

namespace quorlane::media {

inline constexpr LibraryNames kClipLibrary{"clip", "clips"};

// The folder `clips`, made with its parents.
[[nodiscard]] Result<std::filesystem::path> clips_dir(MediaLibrary& library);

// Puts `clip` at the head of the list; answers it, or why the list could
// not be written.
[[nodiscard]] Result<LocalClip> add_local_clip(MediaLibrary& library, const LocalClip& clip);

// The clips, newest first (none when the list is missing or does not
// decode); a list that cannot be read now answers why.
[[nodiscard]] Result<std::vector<LocalClip>> list_local_clips(MediaLibrary& library);
// The clip's file, opened for reading: its bytes are the answer.
[[nodiscard]] Result<platform::ReadableFile> read_clip_bytes(MediaLibrary& library, std::string_view id);
// The file opens in the default application for its type.
[[nodiscard]] Result<void> open_clip_file(MediaLibrary& library, platform::Opener& opener,
                                          std::string_view id);
[[nodiscard]] Result<void> open_clip_folder(MediaLibrary& library, platform::Opener& opener);
[[nodiscard]] Result<void> delete_local_clip(MediaLibrary& library, std::string_view id);
// The clip after the change, none when no clip has `id`, or why the list
// could not be written.
[[nodiscard]] Result<std::optional<LocalClip>> toggle_clip_favorite(MediaLibrary& library,
                                                                    std::string_view id);

}  // namespace quorlane::media
