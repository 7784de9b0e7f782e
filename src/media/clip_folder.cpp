#include "media/clip_folder.hpp"

#include <system_error>

#include "platform/user_dirs.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::media {

void prepare_clip_store(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return;
  (void)platform::make_private_folder(data_dir / kClipsFolder);
  const std::filesystem::path list = data_dir / kClipsFile;
  // The entry itself is looked at, links not followed: a link (even a
  // dangling one) is something the user put there and is left alone.
  platform::remove_stale_temporaries(list);
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(list, ec);
  if (!ec && std::filesystem::exists(status)) return;
  // Whole or not at all, so that a start killed here leaves no half list.
  (void)platform::write_file_atomically(list, "[]");
}

void prepare_clip_store(MediaLibrary& library) {
  library.clips().exclusive([&] { prepare_clip_store(library.data_dir()); });
}

}  // namespace quorlane::media
