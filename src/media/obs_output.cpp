/*
 * Decides whether a file that OBS named may be taken. resolve_record_folder turns the reported
 * folder into a real path, and open_obs_output then opens the file and checks it against that
 * folder. The checks use the open descriptor rather than the name, so replacing the file at that
 * path in between does not change what was checked. The resulting CheckedOutput keeps the
 * descriptor along with the device and inode numbers, which serve to reopen or recognise the file
 * later.
 */
#include "media/obs_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <memory>

#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace quorlane::media {

namespace fs = std::filesystem;

namespace {

std::string shown(std::string_view path) { return platform::echo_text(path); }

OutputRefusal refused(const ObsOutput& output, std::string_view why) {
  return OutputRefusal{false, fmt::format("OBS output {} {}", shown(output.path), why)};
}

std::chrono::system_clock::time_point modified_at(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

// An empty path or a failed lstat gives the default mark, so two marks of an absent file compare
// equal.
OutputMark mark_output(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::lstat(path.c_str(), &info) != 0) return {};
  return OutputMark{true, info.st_dev, info.st_ino, info.st_size,
                    static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Compares whole components, so "/v/recordings/a.mkv" is not below "/v/rec" although the text
// begins the same. It works on the paths as given and touches no file.
bool lies_below(const fs::path& place, const fs::path& folder) {
  auto p = place.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == place.end() || *p != *f) return false;
  }
  // Something must remain after the folder's own components, which rules out the folder itself.
  return p != place.end() && !p->empty();
}

Result<fs::path> resolve_record_folder(std::string_view reported) {
  const std::string text(reported);
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("the OBS recording folder {} cannot be found: {}", shown(text), why));
  };
  // realpath would resolve a relative path against this process's working directory. A path such
  // as "C:/Videos", from an OBS on another system, stops here too.
  if (text.empty() || text.front() != '/') return fail("it is no absolute path of this machine");
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(text.c_str(), nullptr), &::free);
  if (!resolved) return fail(platform::last_os_error_text());
  struct stat info {};
  if (::stat(resolved.get(), &info) != 0) return fail(platform::last_os_error_text());
  if (!S_ISDIR(info.st_mode)) return fail(platform::os_error_text(ENOTDIR));
  return fs::path(resolved.get());
}

// Works only in this process and only while handle stays open, since the name refers to the
// descriptor number.
fs::path CheckedOutput::reopen_name() const {
  return fs::path(fmt::format("/proc/self/fd/{}", handle.get()));
}

bool CheckedOutput::is_at(const fs::path& path) const {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

Result<CheckedOutput, OutputRefusal> open_obs_output(const ObsOutput& output, const fs::path& folder) {
  CheckedOutput file;
  // A path only: a link is opened as the link, a pipe or a device is not
  // opened at all.
  file.handle.reset(::open(output.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.handle.valid()) {
    const int error = errno;
    if (error == ENOENT) return std::unexpected(OutputRefusal{true, platform::os_error_text(error)});
    return std::unexpected(refused(output, "cannot be opened: " + platform::os_error_text(error)));
  }
  struct stat info {};
  if (::fstat(file.handle.get(), &info) != 0) {
    return std::unexpected(refused(output, "cannot be read: " + platform::last_os_error_text()));
  }
  if (S_ISLNK(info.st_mode)) return std::unexpected(refused(output, "is a link, not the file OBS wrote"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(refused(output, "is not a regular file"));
  // The file was deleted after it was opened; this is reported as missing, like ENOENT above, so
  // the caller may look again.
  if (info.st_nlink == 0) return std::unexpected(OutputRefusal{true, platform::os_error_text(ENOENT)});
  if (info.st_uid != ::geteuid()) return std::unexpected(refused(output, "belongs to another user"));

  std::array<char, PATH_MAX + 1> link{};
  const ssize_t length = ::readlink(file.reopen_name().c_str(), link.data(), link.size());
  // readlink cuts a long target without an error and adds no terminator, so a completely filled
  // buffer counts as failure.
  if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
    return std::unexpected(refused(output, "cannot be located: " + platform::last_os_error_text()));
  }
  file.place = fs::path(std::string(link.data(), static_cast<std::size_t>(length)));
  if (!lies_below(file.place, folder)) {
    return std::unexpected(
        refused(output, fmt::format("is not inside the OBS recording folder {}", shown(folder.string()))));
  }
  // Asked at 12:00:10, a file last written at 12:00:08 still passes, and one from 12:00:07 is
  // refused.
  if (modified_at(info) + kWrittenSlack < output.asked_at) {
    return std::unexpected(refused(output, "was last written before OBS was asked for it"));
  }
  file.device = info.st_dev;
  file.inode = info.st_ino;
  return file;
}

}  // namespace quorlane::media
