#include "platform/winside/wine_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/os_error.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::platform::winside {

namespace fs = std::filesystem;

namespace {

std::int64_t millis(const struct timespec& t) {
  const std::int64_t seconds = t.tv_sec;
  return seconds * 1000 + t.tv_nsec / 1'000'000;
}

FileMetadata from_stat(const struct stat& st) {
  FileMetadata m;
  if (S_ISDIR(st.st_mode)) {
    m.attributes = file_attribute_directory;
  } else {
    m.attributes = file_attribute_normal;
    m.size = static_cast<std::uint64_t>(st.st_size);
  }
  m.last_write_ms = millis(st.st_mtim);
  return m;
}

// What a listing or a no-follow query reports: a link is a name-surrogate
// reparse point, marked as a folder when it leads to one.
FileMetadata from_link_stat(const struct stat& st, bool target_is_directory) {
  if (!S_ISLNK(st.st_mode)) return from_stat(st);
  FileMetadata m;
  m.attributes = file_attribute_reparse_point | (target_is_directory ? file_attribute_directory : 0);
  m.reparse_tag = io_reparse_tag_symlink;
  m.last_write_ms = millis(st.st_mtim);
  return m;
}

struct NamedEntry {
  std::string key;
  std::string name;
};

bool by_key(const NamedEntry& a, const NamedEntry& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; }

// The names of a folder without "." and ".."; `late_error` gets the errno
// of a read that failed part-way (0 when the folder was read to its end).
std::vector<std::string> read_names(DIR* dir, int& late_error) {
  std::vector<std::string> names;
  late_error = 0;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      late_error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

class Dir {
 public:
  explicit Dir(const fs::path& path) : dir_(opendir(path.c_str())) {}
  ~Dir() {
    if (dir_ != nullptr) closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  [[nodiscard]] DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// The name in `folder` that matches `wanted` without regard to case.
std::optional<std::string> find_name(const fs::path& folder, std::string_view wanted) {
  Dir dir(folder);
  if (dir.get() == nullptr) return std::nullopt;
  int late_error = 0;
  const auto names = read_names(dir.get(), late_error);
  const std::string key = name_key(wanted);
  std::optional<std::string> best;
  for (const std::string& name : names) {
    if (name_key(name) != key) continue;
    if (!best || name < *best) best = name;
  }
  return best;
}

class HostFile final : public RandomAccessFile {
 public:
  HostFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~HostFile() override { ::close(fd_); }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  [[nodiscard]] std::uint64_t size() const override { return size_; }

  [[nodiscard]] std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                                std::span<std::uint8_t> buffer) const override {
    while (true) {
      const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(last_os_error_text());
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
};

}  // namespace

WineFileSystem::WineFileSystem(DriveMap drives) : drives_(std::move(drives)) {}

std::vector<char> WineFileSystem::drive_letters() const { return drives_.scannable_letters(); }

std::expected<fs::path, std::string> WineFileSystem::host_path(std::string_view path) const {
  const PathParts parts = split_path(path);
  const bool verbatim = parts.prefix.kind == PathPrefixKind::verbatim_drive;
  if (parts.prefix.kind != PathPrefixKind::drive && !verbatim) return std::unexpected(path_not_found_text());
  const Drive* drive = drives_.find(parts.prefix.drive);
  if (drive == nullptr) return std::unexpected(path_not_found_text());

  std::vector<std::string_view> names;
  for (const PathComponent& c : parts.components) {
    if (c.text.find('\0') != std::string_view::npos) return std::unexpected(os_error_text(ENOENT));
    if (c.text == "." || c.text == "..") {
      if (verbatim) return std::unexpected(os_error_text(ENOENT));
      if (c.text == ".." && !names.empty()) names.pop_back();
      continue;
    }
    names.push_back(c.text);
  }

  fs::path current = drive->host;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fs::path candidate = current / std::string(names[i]);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) {
      current = std::move(candidate);
      continue;
    }
    const int error = errno;
    if (error != ENOENT) return std::unexpected(os_error_text(error));
    const auto found = find_name(current, names[i]);
    if (!found) {
      // The last component may be missing; the caller's call then reports it.
      if (i + 1 == names.size()) return candidate;
      return std::unexpected(os_error_text(ENOENT));
    }
    current /= *found;
  }
  return current;
}

std::expected<FileMetadata, std::string> WineFileSystem::metadata(std::string_view path) const {
  const auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return std::unexpected(last_os_error_text());
  return from_stat(st);
}

std::expected<FileMetadata, std::string> WineFileSystem::link_metadata(std::string_view path) const {
  const auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  struct stat st {};
  if (::lstat(host->c_str(), &st) != 0) return std::unexpected(last_os_error_text());
  struct stat target {};
  const bool target_is_directory = S_ISLNK(st.st_mode) && ::stat(host->c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  return from_link_stat(st, target_is_directory);
}

std::expected<std::unique_ptr<DirListing>, std::string> WineFileSystem::list_directory(std::string_view path) const {
  const auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  Dir dir(*host);
  if (dir.get() == nullptr) return std::unexpected(last_os_error_text());
  int late_error = 0;
  auto names = read_names(dir.get(), late_error);
  std::vector<NamedEntry> sorted;
  sorted.reserve(names.size());
  for (std::string& name : names) sorted.push_back({name_key(name), std::move(name)});
  std::sort(sorted.begin(), sorted.end(), by_key);

  const int dir_fd = dirfd(dir.get());
  std::vector<std::expected<DirEntry, std::string>> entries;
  entries.reserve(sorted.size() + 1);
  for (NamedEntry& named : sorted) {
    struct stat st {};
    if (::fstatat(dir_fd, named.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      entries.emplace_back(std::unexpected(last_os_error_text()));
      break;
    }
    struct stat target {};
    const bool target_is_directory =
        S_ISLNK(st.st_mode) && ::fstatat(dir_fd, named.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    DirEntry entry;
    entry.path = join_path(path, named.name);
    entry.metadata = from_link_stat(st, target_is_directory);
    entry.name = std::move(named.name);
    entries.emplace_back(std::move(entry));
  }
  if (late_error != 0 && (entries.empty() || entries.back().has_value())) {
    entries.emplace_back(std::unexpected(os_error_text(late_error)));
  }
  return std::make_unique<EntryListing>(std::move(entries));
}

std::expected<std::unique_ptr<RandomAccessFile>, std::string> WineFileSystem::open_file(
    std::string_view path) const {
  const auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  const int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::string error = last_os_error_text();
    ::close(fd);
    return std::unexpected(error);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error_text(EISDIR));
  }
  return std::make_unique<HostFile>(fd, static_cast<std::uint64_t>(st.st_size));
}

std::expected<std::string, std::string> WineFileSystem::read_file(std::string_view path) const {
  const auto file = open_file(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  std::uint64_t offset = 0;
  std::uint8_t chunk[65536];
  while (true) {
    const auto got = (*file)->read_at(offset, chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    content.append(reinterpret_cast<const char*>(chunk), *got);
    offset += *got;
  }
  return content;
}

std::expected<std::string, std::string> WineFileSystem::final_path(std::string_view path) const {
  const auto host = host_path(path);
  if (!host) return std::unexpected(host.error());
  char resolved[PATH_MAX];
  if (::realpath(host->c_str(), resolved) == nullptr) return std::unexpected(last_os_error_text());
  const auto windows = drives_.to_windows(fs::path(resolved));
  if (!windows) return std::unexpected(path_not_found_text());
  return "\\\\?\\" + *windows;
}

}  // namespace quorlane::platform::winside
