// WineFileSystem's path resolution: the drive map picks the host folder of
// a Windows path's drive, "." and ".." are resolved in the text, and each
// name is tried as written before it is looked up without regard to case;
// final paths come back from the host through the drive map.
#include "platform/winside/wine_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/winside/win_path.hpp"
#include "platform/winside/wine_files_internal.hpp"

namespace quorlane::platform::winside {

namespace fs = std::filesystem;

namespace {

// The host path with every link resolved: the kernel's name of the folder
// or file that a path-only open reaches (three calls where realpath looks
// at each component in turn), else realpath's answer.
Result<fs::path> host_final_path(const std::string& host) {
  const int fd = ::open(host.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  char name[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), name, sizeof name);
  ::close(fd);
  // A name that does not fit, that is no absolute path (no /proc, a
  // pseudo file) or that names something removed meanwhile is left to
  // realpath.
  const std::string_view text(name, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof name && text.front() == '/' &&
      !text.ends_with(" (deleted)")) {
    return fs::path(std::string(text));
  }
  char canonical[PATH_MAX];
  if (::realpath(host.c_str(), canonical) == nullptr) return std::unexpected(last_os_error_text());
  return fs::path(canonical);
}

// The names of a drive path that host_names took: its components with "."
// dropped and ".." taking away the name before it.
std::vector<std::string_view> names_of(std::string_view path) {
  const PathParts parts = split_path(path);
  std::vector<std::string_view> names;
  names.reserve(parts.components.size());
  for (const PathComponent& c : parts.components) {
    if (c.text == ".") continue;
    if (c.text == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(c.text);
  }
  return names;
}

}  // namespace

WineFileSystem::WineFileSystem(DriveMap drives) : drives_(std::move(drives)) {}

WineFileSystem::WineFileSystem(DriveMap drives, std::shared_ptr<BuildMemory> build)
    : drives_(std::move(drives)), build_(std::move(build)) {}

std::vector<char> WineFileSystem::drive_letters() const { return drives_.scannable_letters(); }

bool WineFileSystem::has_drive(char letter) const { return drives_.find(letter) != nullptr; }

// The host path as written is made in one pass over the text: the names
// (the components with "." dropped and ".." taking away the name before
// it) joined to the drive's folder with '/'. A verbatim path takes neither
// "." nor "..".
Result<WineFileSystem::HostNames> WineFileSystem::host_names(std::string_view path) const {
  const PathPrefix prefix = path_prefix(path);
  const bool verbatim = prefix.kind == PathPrefixKind::verbatim_drive;
  if (prefix.kind != PathPrefixKind::drive && !verbatim) return std::unexpected(path_not_found_text());
  const Drive* drive = drives_.find(prefix.drive);
  if (drive == nullptr) return std::unexpected(path_not_found_text());
  // A drive prefix holds no NUL, so one found is in a component.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(os_error_text(ENOENT));

  HostNames out{&drive->host, path, {}};
  out.exact.reserve(drive->host.native().size() + path.size() + 1);
  out.exact = drive->host.native();
  const std::size_t base = out.exact.size();
  std::size_t names = 0;
  const auto separator = [verbatim](char c) { return verbatim ? c == '\\' : is_path_separator(c); };
  for (std::size_t pos = prefix.text.size(); pos < path.size();) {
    std::size_t end = pos;
    while (end < path.size() && !separator(path[end])) ++end;
    const std::string_view text = path.substr(pos, end - pos);
    pos = end + 1;
    if (text.empty()) continue;
    if (text == "." || text == "..") {
      if (verbatim) return std::unexpected(os_error_text(ENOENT));
      // Outside verbatim paths names hold no '/': the last one starts after
      // the last '/'.
      if (text == ".." && names > 0) out.exact.resize(--names == 0 ? base : out.exact.rfind('/'));
      continue;
    }
    wine_files_detail::append_name(out.exact, text);
    ++names;
  }
  return out;
}

Result<std::string> WineFileSystem::resolve(const HostNames& host, bool as_written_tried) const {
  const std::vector<std::string_view> names = names_of(host.path);
  using wine_files_detail::append_name;
  std::string current = host.drive_host->native();
  // The rest of the path as written is tried in one step first (unless the
  // caller just tried the whole path as written), and again after each
  // name that had to be looked up without regard to case.
  bool try_rest = !as_written_tried;
  // The rest tried last and what looking at it gave: the last name's own
  // look when the rest was that name alone.
  std::string rest;
  int rest_error = 0;
  std::string candidate;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (try_rest) {
      try_rest = false;
      rest = current;
      for (std::size_t j = i; j < names.size(); ++j) append_name(rest, names[j]);
      rest_error = look_at(rest);
      if (rest_error == 0) return rest;
    }
    candidate = current;
    append_name(candidate, names[i]);
    const int error = candidate == rest ? rest_error : look_at(candidate);
    if (error == 0) {
      current.swap(candidate);
      continue;
    }
    if (error != ENOENT) return std::unexpected(os_error_text(error));
    const auto found = find_name_cached(current, names[i]);
    if (!found) {
      // The last component may be missing; the caller's call then reports it.
      if (i + 1 == names.size()) return candidate;
      return std::unexpected(os_error_text(ENOENT));
    }
    append_name(current, *found);
    try_rest = true;
  }
  return current;
}

Result<fs::path> WineFileSystem::host_path(std::string_view path) const {
  QUORLANE_TRY(names, host_names(path));
  QUORLANE_TRY(host, resolve(*names, false));
  return fs::path(std::move(*host));
}

Result<std::string> WineFileSystem::final_path(std::string_view path) const {
  QUORLANE_TRY(resolved, on_host(path, host_final_path));
  const auto windows = drives_.to_windows(*resolved);
  if (!windows) return std::unexpected(path_not_found_text());
  return "\\\\?\\" + *windows;
}

}  // namespace quorlane::platform::winside
