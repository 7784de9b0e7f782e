/*
 * Makes the library's folders, decides which stored paths may be touched, and loads and saves the
 * store files. A change of a list runs load with for_change set, then the edit, then save, all
 * under the lock its caller holds. A media file goes from its record's localPath through
 * media_file and lies_inside before it is opened or deleted. An empty data directory is refused,
 * so nothing is resolved against the working directory by accident.
 */
#include "media/media_library.hpp"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::media {

namespace fs = std::filesystem;

namespace {

// The largest store file read (clips.json, screenshots.json, the replay
// settings), far above what tens of thousands of records take; a larger
// file counts as one that cannot be read.
constexpr std::uint64_t kStoreFileLimit = 64 * platform::kMiB;

}  // namespace

Result<fs::path> data_dir_or_error(const fs::path& data_dir) {
  if (data_dir.empty()) return std::unexpected(std::string(kUnknownPath));
  QUORLANE_CHECK(platform::make_private_folder(data_dir));
  return data_dir;
}

Result<fs::path> library_folder(const fs::path& data_dir, std::string_view name) {
  if (data_dir.empty()) return std::unexpected(std::string(kUnknownPath));
  // `name` has to be relative: joining an absolute path would replace data_dir instead of
  // extending it.
  const fs::path folder = data_dir / name;
  QUORLANE_CHECK(platform::make_private_folder(folder));
  return folder;
}

// Compares whole components of the resolved paths, not text prefixes. With the folder /d/clips,
// /d/clips/a.mp4 passes, /d/clips2/a.mp4 differs at `clips2`, and /d/clips/../x.json resolves to
// /d/x.json and fails. The folder must exist, or canonical fails and the answer is false; the file
// need not.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  if (file.empty() || !file.is_absolute()) return false;
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(file, ec);
  if (ec) return false;
  auto b = base.begin();
  auto r = resolved.begin();
  for (; b != base.end(); ++b, ++r) {
    if (r == resolved.end() || *r != *b) return false;
  }
  // With no component left after the folder's own, the path is the folder itself, which is no
  // media file.
  return r != resolved.end();
}

std::string new_uuid() {
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::string path_text(const fs::path& path) { return platform::utf8_lossy(path.native()); }

// Only '/' separates: "/a/b.mp4" gives "b.mp4", "b.mp4" gives itself, "/a/" gives none.
std::optional<std::string> file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

Result<fs::path> StoreFile::path() {
  QUORLANE_TRY(dir, data_dir_or_error(data_dir_));
  return *dir / name_;
}

StoreFile::Loaded StoreFile::load(const std::function<Result<void>(std::string_view)>& decode,
                                  bool for_change) {
  Loaded out;
  auto file = path();
  if (!file) {
    out.blocked = file.error();
    return out;
  }
  // Stands after the path check, so a load that fails there leaves the sweep to a later one.
  std::call_once(swept_, [&] { platform::remove_stale_temporaries(*file); });
  auto bytes = platform::read_whole_file(*file, kStoreFileLimit);
  std::string reason;
  if (bytes) {
    auto decoded = decode(*bytes);
    if (decoded) {
      out.usable = true;
      return out;
    }
    reason = decoded.error();
  } else if (bytes.error() == ENOENT) {
    out.missing = true;
    return out;
  } else if (bytes.error() == EFBIG) {
    // Past the size cap: bytes this reader will not decode.
    reason = platform::os_error_text(bytes.error());
  } else {
    // Not read now (too many open files, an I/O error, a folder in its
    // place): nothing says the file is damaged, so it stays as it is.
    out.read_error = fmt::format("read {}: {}", path_text(*file), platform::os_error_text(bytes.error()));
    if (for_change) out.blocked = out.read_error;
    return out;
  }
  // A plain read leaves a damaged file in place; only a change moves it, because the save that
  // follows would rename a new file over it.
  if (!for_change) return out;
  auto aside = platform::set_aside_damaged_file(*file, platform::now_millis());
  if (aside) {
    platform::log_line(fmt::format("[media] {} could not be read ({}); it is kept as {}", path_text(*file),
                                   reason, path_text(*aside)));
    // `blocked` stays unset here: the damaged bytes are kept under the new name, so the change may
    // go on from an empty list.
    return out;
  }
  platform::log_line(fmt::format("[media] {} could not be read ({}) and cannot be set aside: {}",
                                 path_text(*file), reason, aside.error()));
  out.blocked = fmt::format("{} cannot be read, and it is left as it is: {}", path_text(*file), reason);
  return out;
}

// Does not look at what it replaces, so a load with for_change must come first, under the same
// lock, and must not have answered `blocked`.
Result<void> StoreFile::save(std::string_view bytes) {
  QUORLANE_TRY(file, path());
  return platform::write_file_atomically(*file, bytes);
}

Result<fs::path> media_file(const fs::path& data_dir, const LibraryNames& names,
                            std::string_view local_path) {
  const fs::path file(local_path);
  if (data_dir.empty() || !lies_inside(file, data_dir / names.folder)) {
    return std::unexpected(fmt::format("the file is not in the {} library's folder", names.item));
  }
  return file;
}

Result<platform::ReadableFile> open_media_file(const fs::path& data_dir, const LibraryNames& names,
                                               const std::optional<std::string>& local_path,
                                               std::string_view id) {
  if (!local_path)
    return std::unexpected(fmt::format("{} {} not found", names.item, platform::echo_text(id)));
  auto file = media_file(data_dir, names, *local_path);
  if (!file) return std::unexpected(fmt::format("read {}: {}", *local_path, file.error()));
  std::error_code ec;
  const auto status = fs::status(*file, ec);
  // Turns down folders, and pipes, whose opening can wait for a writer. A missing file passes on
  // purpose to the open below, which supplies the OS error for the text.
  if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
    return std::unexpected(fmt::format("read {}: not a regular file", *local_path));
  }
  auto opened = platform::open_for_reading(*file);
  if (!opened)
    return std::unexpected(fmt::format("read {}: {}", *local_path, platform::os_error_text(opened.error())));
  return std::move(*opened);
}

Result<void> open_library_folder(const fs::path& data_dir, const LibraryNames& names,
                                 platform::Opener& opener) {
  QUORLANE_TRY(folder, library_folder(data_dir, names.folder));
  return opener.open_path(fs::path(path_text(*folder)));
}

// Reports nothing, so delete_item can drop a record whose path lies outside the folder while that
// file stays untouched.
void delete_media_file(const fs::path& data_dir, const LibraryNames& names, std::string_view local_path) {
  auto file = media_file(data_dir, names, local_path);
  if (!file) return;
  std::error_code ignored;
  fs::remove(*file, ignored);
}

}  // namespace quorlane::media
