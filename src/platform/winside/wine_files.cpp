#include "platform/winside/wine_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <unordered_set>
#include <utility>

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
  unsigned char type = DT_UNKNOWN;  // as the listing reports it
};

bool by_key(const NamedEntry& a, const NamedEntry& b) {
  const int order = a.key.compare(b.key);
  return order != 0 ? order < 0 : a.name < b.name;
}

struct RawEntry {
  std::string name;
  unsigned char type;
};

// The entries in case-insensitive order of their names. Their places are
// sorted, and each entry then moves once.
std::vector<NamedEntry> sorted_entries(std::vector<RawEntry> raw) {
  std::vector<NamedEntry> named;
  named.reserve(raw.size());
  for (RawEntry& entry : raw) named.push_back({name_key(entry.name), std::move(entry.name), entry.type});
  std::vector<std::size_t> order(named.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&named](std::size_t a, std::size_t b) { return by_key(named[a], named[b]); });
  std::vector<NamedEntry> sorted;
  sorted.reserve(named.size());
  for (const std::size_t i : order) sorted.push_back(std::move(named[i]));
  return sorted;
}

// An open folder, read with getdents64 into a buffer of its reader's own
// (opendir would also look the folder up once more to size its buffer).
class Dir {
 public:
  explicit Dir(int fd) : fd_(fd) {}
  Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  Dir& operator=(Dir&&) = delete;
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

std::expected<Dir, std::string> open_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  return Dir(fd);
}

// Calls `visit(name, type)` for each entry of a folder but "." and "..",
// at most kListingEntryLimit times; returns the errno of a read that failed
// part-way, EOVERFLOW when the folder holds more entries (0 when it was
// read to its end).
template <class Visit>
int visit_entries(const Dir& dir, const Visit& visit) {
  alignas(struct dirent64) char buffer[32768];
  std::size_t visited = 0;
  while (true) {
    const ssize_t got = ::getdents64(dir.fd(), buffer, sizeof buffer);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (visited == kListingEntryLimit) return EOVERFLOW;
      ++visited;
      visit(name, entry->d_type);
    }
  }
}

// The devices of /proc, /sys and /dev and of every file system mounted
// below them, as this process saw its mounts first.
const std::unordered_set<dev_t>& pseudo_devices() {
  static const std::unordered_set<dev_t> devices = [] {
    std::unordered_set<dev_t> found;
    const auto below = [](std::string_view point) {
      for (const std::string_view top : {"/proc", "/sys", "/dev"}) {
        if (point == top || (point.starts_with(top) && point[top.size()] == '/')) return true;
      }
      return false;
    };
    // A mountinfo line: id, parent, major:minor, root, mount point, ...
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
      std::size_t at = 0;
      std::string_view fields[5];
      for (std::string_view& field : fields) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        field = std::string_view(line).substr(at, end - at);
        at = end + 1;
        if (at > line.size()) break;
      }
      const std::size_t colon = fields[2].find(':');
      if (colon == std::string_view::npos || !below(fields[4])) continue;
      const unsigned major = std::strtoul(std::string(fields[2].substr(0, colon)).c_str(), nullptr, 10);
      const unsigned minor = std::strtoul(std::string(fields[2].substr(colon + 1)).c_str(), nullptr, 10);
      found.insert(makedev(major, minor));
    }
    for (const char* top : {"/proc", "/sys", "/dev"}) {
      struct stat st {};
      if (::stat(top, &st) == 0) found.insert(st.st_dev);
    }
    return found;
  }();
  return devices;
}

// The folders that hold a listed folder, itself included, up to the root of
// the host, found when first asked for: a link to one of them leads round a
// loop (a link to / holds every folder).
class Holders {
 public:
  explicit Holders(int dir_fd) : dir_fd_(dir_fd) {}

  [[nodiscard]] bool hold(const struct stat& target) {
    if (!found_) find();
    return std::any_of(ids_.begin(), ids_.end(), [&](const std::pair<dev_t, ino_t>& id) {
      return id.first == target.st_dev && id.second == target.st_ino;
    });
  }

 private:
  void find() {
    found_ = true;
    constexpr int kMostLevels = 256;
    int fd = ::fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0);
    for (int level = 0; fd >= 0 && level < kMostLevels; ++level) {
      struct stat st {};
      const bool seen = ::fstat(fd, &st) == 0;
      if (!seen || (!ids_.empty() && ids_.back() == std::pair{st.st_dev, st.st_ino}))
        break;  // the root's ".." is itself
      ids_.emplace_back(st.st_dev, st.st_ino);
      const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = up;
    }
    if (fd >= 0) ::close(fd);
  }

  int dir_fd_;
  bool found_ = false;
  std::vector<std::pair<dev_t, ino_t>> ids_;
};

// Whether a link's target, looked up with links followed, is a folder that
// a walk may enter: one outside the pseudo file systems.
bool enterable_folder(const struct stat& target) {
  return S_ISDIR(target.st_mode) && !pseudo_devices().contains(target.st_dev);
}

// The entries of a folder without "." and ".."; `late_error` gets the
// errno of a read that failed part-way (0 when the folder was read to its
// end).
std::vector<RawEntry> read_entries(const Dir& dir, int& late_error) {
  std::vector<RawEntry> entries;
  late_error = visit_entries(dir, [&entries](std::string_view name, unsigned char type) {
    entries.push_back({std::string(name), type});
  });
  return entries;
}

// A folder read to its end (or to a failed read) and sorted.
struct SortedFolder {
  Dir dir;
  std::vector<NamedEntry> entries;
  int late_error = 0;  // errno of a read that failed part-way
};

SortedFolder read_sorted(Dir dir) {
  SortedFolder folder{std::move(dir), {}, 0};
  folder.entries = sorted_entries(read_entries(folder.dir, folder.late_error));
  return folder;
}

// The name in `folder` that matches `wanted` without regard to case (the
// least in byte order of those that match).
std::optional<std::string> find_name(const fs::path& folder, std::string_view wanted) {
  const auto dir = open_dir(folder.native());
  if (!dir) return std::nullopt;
  const std::string key = name_key(wanted);
  std::optional<std::string> best;
  (void)visit_entries(*dir, [&](std::string_view name, unsigned char) {
    if (name_key(name) != key) return;
    if (!best || name < *best) best = std::string(name);
  });
  return best;
}

// A folder's names by their keys: for each key the least name in byte
// order that has it.
using NameTable = std::unordered_map<std::string, std::string>;

NameTable name_table(const fs::path& folder) {
  NameTable table;
  const auto dir = open_dir(folder.native());
  if (!dir) return table;
  (void)visit_entries(*dir, [&table](std::string_view name, unsigned char) {
    auto [at, added] = table.try_emplace(name_key(name), name);
    if (!added && name < at->second) at->second = std::string(name);
  });
  return table;
}

// The host path with every link resolved: the kernel's name of the folder
// or file that a path-only open reaches (three calls where realpath looks
// at each component in turn), else realpath's answer.
std::expected<fs::path, std::string> host_final_path(const std::string& host) {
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

// Remembered case-insensitive lookups; the memory starts afresh when full.
constexpr std::size_t kFoundNamesMax = 4096;

// The most names a build's view keeps of the folders it looked names up in;
// past it, a lookup lists its folder as a view outside a build does.
constexpr std::size_t kBuildNamesMax = std::size_t{1} << 21;

class HostFile final : public RandomAccessFile {
 public:
  explicit HostFile(ReadableFile file) : file_(std::move(file)) {}

  [[nodiscard]] std::uint64_t size() const override { return file_.size(); }

  [[nodiscard]] std::expected<std::size_t, std::string> read_at(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    const auto got = file_.read_at(offset, buffer);
    if (!got) return std::unexpected(os_error_text(got.error()));
    return *got;
  }

 private:
  ReadableFile file_;
};

// Refused files of the Windows side outside a build.
RefusedFiles& side_refused_files() {
  static RefusedFiles files;
  return files;
}

}  // namespace

// What one build's view remembers: the names of each folder it looked a
// name up in, and the files it refused.
struct WineFileSystem::BuildMemory {
  std::mutex lock;
  std::unordered_map<std::string, NameTable> folders;  // by host path
  std::size_t names = 0;                               // in all tables
  RefusedFiles refused;
};

WineFileSystem::WineFileSystem(DriveMap drives) : drives_(std::move(drives)) {}

WineFileSystem::WineFileSystem(DriveMap drives, std::shared_ptr<BuildMemory> build)
    : drives_(std::move(drives)), build_(std::move(build)) {}

std::shared_ptr<const FileSystem> WineFileSystem::for_one_build(std::shared_ptr<const FileSystem>) const {
  return std::shared_ptr<const FileSystem>(new WineFileSystem(drives_, std::make_shared<BuildMemory>()));
}

RefusedFiles& WineFileSystem::refused() const { return build_ ? build_->refused : side_refused_files(); }

std::vector<char> WineFileSystem::drive_letters() const { return drives_.scannable_letters(); }

struct WineFileSystem::HostNames {
  const fs::path* drive_host = nullptr;  // the drive map's own
  std::string_view path;                 // the caller's text
  std::string exact;                     // the drive's folder and the names as written
};

namespace {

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

// The host path as written is made in one pass over the text: the names
// (the components with "." dropped and ".." taking away the name before
// it) joined to the drive's folder with '/'. A verbatim path takes neither
// "." nor "..".
std::expected<WineFileSystem::HostNames, std::string> WineFileSystem::host_names(
    std::string_view path) const {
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
    if (out.exact.empty() || out.exact.back() != '/') out.exact.push_back('/');
    out.exact.append(text);
    ++names;
  }
  return out;
}

std::optional<std::string> WineFileSystem::find_name_cached(const fs::path& folder,
                                                            std::string_view wanted) const {
  if (build_) {
    const std::lock_guard hold(build_->lock);
    auto known = build_->folders.find(folder.native());
    if (known == build_->folders.end() && build_->names < kBuildNamesMax) {
      NameTable table = name_table(folder);
      build_->names += table.size();
      known = build_->folders.emplace(folder.native(), std::move(table)).first;
    }
    if (known != build_->folders.end()) {
      const auto found = known->second.find(name_key(wanted));
      if (found == known->second.end()) return std::nullopt;
      return found->second;
    }
  }
  std::string key = folder.native();
  key.push_back('\0');
  key += name_key(wanted);
  std::optional<std::string> remembered;
  {
    const std::lock_guard hold(found_lock_);
    if (const auto it = found_names_.find(key); it != found_names_.end()) remembered = it->second;
  }
  if (remembered) {
    struct stat st {};
    if (::lstat((folder / *remembered).c_str(), &st) == 0) return remembered;
  }
  auto found = find_name(folder, wanted);
  const std::lock_guard hold(found_lock_);
  if (!found) {
    found_names_.erase(key);
    return found;
  }
  if (found_names_.size() >= kFoundNamesMax) found_names_.clear();
  found_names_.insert_or_assign(std::move(key), *found);
  return found;
}

std::expected<fs::path, std::string> WineFileSystem::resolve(const HostNames& host) const {
  const std::vector<std::string_view> names = names_of(host.path);
  fs::path current = *host.drive_host;
  // The rest of the path as written is tried in one step first, and again
  // after each name that had to be looked up without regard to case.
  bool try_rest = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat st {};
    if (try_rest) {
      try_rest = false;
      fs::path rest = current;
      for (std::size_t j = i; j < names.size(); ++j) rest /= names[j];
      if (::lstat(rest.c_str(), &st) == 0) return rest;
    }
    fs::path candidate = current / names[i];
    if (::lstat(candidate.c_str(), &st) == 0) {
      current = std::move(candidate);
      continue;
    }
    const int error = errno;
    if (error != ENOENT) return std::unexpected(os_error_text(error));
    const auto found = find_name_cached(current, names[i]);
    if (!found) {
      // The last component may be missing; the caller's call then reports it.
      if (i + 1 == names.size()) return candidate;
      return std::unexpected(os_error_text(ENOENT));
    }
    current /= *found;
    try_rest = true;
  }
  return current;
}

std::expected<fs::path, std::string> WineFileSystem::host_path(std::string_view path) const {
  const auto names = host_names(path);
  if (!names) return std::unexpected(names.error());
  return resolve(*names);
}

template <class Op>
auto WineFileSystem::on_host(std::string_view path, const Op& op) const -> decltype(op(std::string())) {
  const auto names = host_names(path);
  if (!names) return std::unexpected(names.error());
  auto as_written = op(names->exact);
  if (as_written) return as_written;
  const auto host = resolve(*names);
  if (!host) return std::unexpected(host.error());
  if (host->native() == names->exact) return as_written;
  return op(host->native());
}

std::expected<FileMetadata, std::string> WineFileSystem::metadata(std::string_view path) const {
  return on_host(path, [](const std::string& host) -> std::expected<FileMetadata, std::string> {
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
    return from_stat(st);
  });
}

std::expected<FileMetadata, std::string> WineFileSystem::link_metadata(std::string_view path) const {
  return on_host(path, [](const std::string& host) -> std::expected<FileMetadata, std::string> {
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
    struct stat target {};
    const bool target_is_directory =
        S_ISLNK(st.st_mode) && ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return from_link_stat(st, target_is_directory);
  });
}

std::expected<std::unique_ptr<DirListing>, std::string> WineFileSystem::list_directory(
    std::string_view path) const {
  auto dir = on_host(path, open_dir);
  if (!dir) return std::unexpected(dir.error());
  SortedFolder folder = read_sorted(std::move(*dir));
  const int dir_fd = folder.dir.fd();
  const ChildPaths child_paths(path);
  std::vector<std::expected<DirEntry, std::string>> entries;
  entries.reserve(folder.entries.size() + 1);
  for (NamedEntry& named : folder.entries) {
    struct stat st {};
    if (::fstatat(dir_fd, named.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      entries.emplace_back(std::unexpected(last_os_error_text()));
      break;
    }
    struct stat target {};
    const bool target_is_directory = S_ISLNK(st.st_mode) &&
                                     ::fstatat(dir_fd, named.name.c_str(), &target, 0) == 0 &&
                                     enterable_folder(target);
    DirEntry entry;
    entry.path = child_paths.of(named.name);
    entry.metadata = from_link_stat(st, target_is_directory);
    entry.name = std::move(named.name);
    entries.emplace_back(std::move(entry));
  }
  if (folder.late_error != 0 && (entries.empty() || entries.back().has_value())) {
    entries.emplace_back(std::unexpected(os_error_text(folder.late_error)));
  }
  return std::make_unique<EntryListing>(std::move(entries));
}

std::expected<std::vector<TypedEntry>, std::string> WineFileSystem::list_entry_types(
    std::string_view path) const {
  auto dir = on_host(path, open_dir);
  if (!dir) return std::unexpected(dir.error());
  SortedFolder folder = read_sorted(std::move(*dir));
  // The listing's own entry type answers; only links, and entries whose
  // type the file system does not report, are looked up.
  const int dir_fd = folder.dir.fd();
  Holders holders(dir_fd);
  // A link to a folder: whether it may be entered, and whether it loops.
  const auto leads_to_folder = [dir_fd, &holders](const std::string& name, bool& loops) {
    struct stat target {};
    const bool enters = ::fstatat(dir_fd, name.c_str(), &target, 0) == 0 && enterable_folder(target);
    loops = enters && holders.hold(target);
    return enters;
  };
  const ChildPaths child_paths(path);
  std::vector<TypedEntry> entries;
  entries.reserve(folder.entries.size());
  for (NamedEntry& named : folder.entries) {
    bool directory = false;
    bool link = false;
    bool loops = false;
    if (named.type == DT_DIR) {
      directory = true;
    } else if (named.type == DT_LNK) {
      link = true;
      directory = leads_to_folder(named.name, loops);
    } else if (named.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, named.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the folder was read
        break;
      }
      link = S_ISLNK(st.st_mode);
      directory = link ? leads_to_folder(named.name, loops) : S_ISDIR(st.st_mode);
    }
    std::string entry_path = child_paths.of(named.name);
    entries.push_back(TypedEntry{std::move(named.name), std::move(entry_path), directory, link, loops});
  }
  return entries;
}

std::expected<std::vector<NamedLink>, std::string> WineFileSystem::list_names(std::string_view path) const {
  const auto dir = on_host(path, open_dir);
  if (!dir) return std::unexpected(dir.error());
  // The listing's own entry type tells links; only entries whose type the
  // file system does not report are looked up.
  std::vector<NamedLink> names;
  bool ended = false;
  (void)visit_entries(*dir, [&](std::string_view name, unsigned char type) {
    if (ended) return;
    bool link = type == DT_LNK;
    if (type == DT_UNKNOWN) {
      const std::string text(name);
      struct stat st {};
      if (::fstatat(dir->fd(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) ended = true;  // gone since the folder was read: passed over
        return;
      }
      link = S_ISLNK(st.st_mode);
    }
    names.push_back(NamedLink{std::string(name), link});
  });
  return names;
}

std::expected<std::uint64_t, std::string> WineFileSystem::count_entries(std::string_view path) const {
  const auto dir = on_host(path, open_dir);
  if (!dir) return std::unexpected(dir.error());
  std::uint64_t count = 0;
  const int late_error = visit_entries(*dir, [&count](std::string_view, unsigned char) { ++count; });
  return count + (late_error != 0 ? 1 : 0);
}

std::expected<ReadableFile, std::string> WineFileSystem::open_regular(std::string_view path) const {
  return on_host(path, [this, path](const std::string& host) -> std::expected<ReadableFile, std::string> {
    auto file = open_readable_file(host.c_str(), refused(), path);
    if (!file) return std::unexpected(os_error_text(file.error()));
    return std::move(*file);
  });
}

std::expected<std::unique_ptr<RandomAccessFile>, std::string> WineFileSystem::open_file(
    std::string_view path) const {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  return std::make_unique<HostFile>(std::move(*opened));
}

std::expected<std::string, std::string> WineFileSystem::read_file(std::string_view path,
                                                                  std::uint64_t limit) const {
  const auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  auto content = opened->read_all(limit);
  if (!content) return std::unexpected(os_error_text(content.error()));
  return std::move(*content);
}

std::expected<std::string, std::string> WineFileSystem::final_path(std::string_view path) const {
  const auto resolved = on_host(path, host_final_path);
  if (!resolved) return std::unexpected(resolved.error());
  const auto windows = drives_.to_windows(*resolved);
  if (!windows) return std::unexpected(path_not_found_text());
  return "\\\\?\\" + *windows;
}

}  // namespace quorlane::platform::winside
