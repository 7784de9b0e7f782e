#include "media/clip_folder.hpp"

#include <system_error>

#include "platform/whole_file.hpp"

namespace quorlane::media {

void prepare_clip_store(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(data_dir / kClipsFolder, ec);
  const std::filesystem::path list = data_dir / kClipsFile;
  // The entry itself is looked at, links not followed: a link (even a
  // dangling one) is something the user put there and is left alone.
  platform::remove_stale_temporaries(list);
  const auto status = std::filesystem::symlink_status(list, ec);
  if (!ec && std::filesystem::exists(status)) return;
  // Whole or not at all, so that a start killed here leaves no half list.
  (void)platform::write_file_atomically(list, "[]");
}

}  // namespace quorlane::media
