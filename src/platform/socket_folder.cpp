/*
 * Picks a short folder path for a Unix socket, then makes that folder private to the effective
 * user. Choosing makes nothing on disk, so the folder has to be made before a socket can be bound
 * in it. The same key, stem and user lead to the same path as long as the runtime folder gives the
 * same answer.
 */
#include "platform/socket_folder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fnv.hpp"
#include "platform/os_error.hpp"

namespace quorlane::platform {

namespace fs = std::filesystem;

// The extra byte is the NUL that ends the path in sun_path.
static_assert(kMaxSocketPath + 1 == sizeof(sockaddr_un::sun_path));

namespace {

// A runtime folder as the XDG rules want it: absolute, a folder of this
// user, closed to everyone else.
bool private_runtime_folder(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return false;
  struct stat info {};
  if (::stat(value->c_str(), &info) != 0) return false;
  // One group or other bit is enough to refuse: 0700 passes, 0750 does not.
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

fs::path short_socket_folder(const std::optional<std::string>& runtime_dir, std::string_view stem,
                             std::string_view key, std::string_view socket_name) {
  const std::uint64_t hash = fnv1a_64(key);
  if (private_runtime_folder(runtime_dir)) {
    fs::path folder = fs::path(*runtime_dir) / fmt::format("{}-{:016x}", stem, hash);
    // The 1 is the slash before the socket name: a 96-byte folder with a 10-byte name makes 107
    // and fits, a 97-byte one goes to /tmp.
    if (folder.native().size() + 1 + socket_name.size() <= kMaxSocketPath) return folder;
  }
  return fs::path("/tmp") / fmt::format("{}-{}-{:016x}", stem, ::geteuid(), hash);
}

Status make_socket_folder(const fs::path& folder) {
  const char* path = folder.c_str();
  if (::mkdir(path, 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error_text());
  struct stat info {};
  // lstat, since /tmp is shared: a link found under this name shows as a link and fails the folder
  // test.
  if (::lstat(path, &info) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} is not a folder of this user", folder.native()));
  }
  if ((info.st_mode & 0777) != 0700 && ::chmod(path, 0700) != 0) return std::unexpected(last_os_error_text());
  return {};
}

}  // namespace quorlane::platform
