/*
 * Binds the clip list and the names in kClipLibrary to the store and path helpers that clips and
 * screenshots share. Changes run inside the list's change(), under its lock; reads take a copy of
 * the list, so a media file is opened after the lock is released. A stored path is opened or
 * deleted only once media_file has accepted it.
 */
#include "media/clip_library.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

namespace quorlane::media {

Result<std::filesystem::path> clips_dir(MediaLibrary& library) {
  return library_folder(library.data_dir(), kClipLibrary.folder);
}

// Ids are not checked for repeats: lookups take the first match, so of two clips with one id the
// newer is found.
Result<LocalClip> add_local_clip(MediaLibrary& library, const LocalClip& clip) {
  auto written =
      library.clips().change([&](std::vector<LocalClip>& clips) { clips.insert(clips.begin(), clip); });
  if (!written) return std::unexpected(written.error());
  return clip;
}

Result<std::vector<LocalClip>> list_local_clips(MediaLibrary& library) { return library.clips().read(); }

Result<platform::ReadableFile> read_clip_bytes(MediaLibrary& library, std::string_view id) {
  return read_item_bytes(library.clips(), library.data_dir(), kClipLibrary, id);
}

Result<void> open_clip_file(MediaLibrary& library, platform::Opener& opener, std::string_view id) {
  QUORLANE_TRY(clips, library.clips().read());
  const LocalClip* found = find_by_id(*clips, id);
  if (found == nullptr) return std::unexpected(fmt::format("clip {} not found", platform::echo_text(id)));
  // A file that has since been removed still passes this check, so that case is left to the
  // opener.
  auto file = media_file(library.data_dir(), kClipLibrary, found->localPath);
  if (!file) return std::unexpected(fmt::format("open {}: {}", found->localPath, file.error()));
  return opener.open_path(*file);
}

Result<void> open_clip_folder(MediaLibrary& library, platform::Opener& opener) {
  return open_library_folder(library.data_dir(), kClipLibrary, opener);
}

Result<void> delete_local_clip(MediaLibrary& library, std::string_view id) {
  return delete_item(library.clips(), library.data_dir(), kClipLibrary, id);
}

Result<std::optional<LocalClip>> toggle_clip_favorite(MediaLibrary& library, std::string_view id) {
  return toggle_item_favorite(library.clips(), id);
}

}  // namespace quorlane::media
