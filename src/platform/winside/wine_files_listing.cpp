// WineFileSystem's listings and metadata: folders read with getdents64,
// sorted without regard to case, links told apart from folders (a link into
// the pseudo file systems is no folder, one to a folder holding the listed
// one loops), and what stat and lstat tell of one path.
#include "platform/winside/wine_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <unordered_set>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"
#include "platform/winside/wine_files_internal.hpp"

namespace quorlane::platform::winside {

using wine_files_detail::Dir;
using wine_files_detail::open_dir;
using wine_files_detail::visit_entries;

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

// A build's view keeps the names of a folder it listed to its end, as a
// lookup there without regard to case would have read them: such a lookup
// (a launcher's file of another case beside the programs just listed) lists
// the folder no second time.
template <class Memory>
void keep_names(Memory& build, const std::string& host_folder, const SortedFolder& folder) {
  if (host_folder.empty() || folder.late_error != 0) return;
  const std::lock_guard hold(build.lock);
  if (build.names >= wine_files_detail::kBuildNamesMax ||
      build.listed_names + folder.entries.size() > wine_files_detail::kBuildListedNamesMax ||
      build.folders.contains(host_folder))
    return;
  wine_files_detail::NameTable table;
  for (const NamedEntry& entry : folder.entries) {
    auto [at, added] = table.try_emplace(entry.key, entry.name);
    if (!added && entry.name < at->second) at->second = entry.name;
  }
  build.names += table.size();
  build.listed_names += table.size();
  build.folders.emplace(host_folder, std::move(table));
}

// Opens a folder and notes the host path it was opened at.
auto opening_at(std::string& host_folder) {
  return [&host_folder](const std::string& host) {
    auto dir = open_dir(host);
    if (dir) host_folder = host;
    return dir;
  };
}

}  // namespace

Result<Dir> wine_files_detail::open_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  return Dir(fd);
}

Result<FileMetadata> WineFileSystem::metadata(std::string_view path) const {
  const auto look = [this, path] {
    return on_host(path, [](const std::string& host) -> Result<FileMetadata> {
      struct stat st {};
      if (::stat(host.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
      return from_stat(st);
    });
  };
  if (!build_) return look();
  {
    const std::lock_guard hold(build_->lock);
    const auto known = build_->metadata.find(path);
    if (known != build_->metadata.end()) return known->second;
  }
  auto found = look();
  const std::lock_guard hold(build_->lock);
  if (build_->metadata.size() < wine_files_detail::kBuildMetadataMax)
    build_->metadata.emplace(std::string(path), found);
  return found;
}

Result<FileMetadata> WineFileSystem::link_metadata(std::string_view path) const {
  return on_host(path, [](const std::string& host) -> Result<FileMetadata> {
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
    struct stat target {};
    const bool target_is_directory =
        S_ISLNK(st.st_mode) && ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return from_link_stat(st, target_is_directory);
  });
}

Result<std::unique_ptr<DirListing>> WineFileSystem::list_directory(std::string_view path) const {
  std::string host_folder;
  QUORLANE_TRY(dir, on_host(path, opening_at(host_folder)));
  SortedFolder folder = read_sorted(std::move(*dir));
  if (build_) keep_names(*build_, host_folder, folder);
  const int dir_fd = folder.dir.get();
  const ChildPaths child_paths(path);
  std::vector<Result<DirEntry>> entries;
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

Result<std::vector<TypedEntry>> WineFileSystem::list_entry_types(std::string_view path) const {
  std::string host_folder;
  QUORLANE_TRY(dir, on_host(path, opening_at(host_folder)));
  SortedFolder folder = read_sorted(std::move(*dir));
  if (build_) keep_names(*build_, host_folder, folder);
  // The listing's own entry type answers; only links, and entries whose
  // type the file system does not report, are looked up.
  const int dir_fd = folder.dir.get();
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
  std::vector<std::size_t> regular;  // entries a build's reads may open at once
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
    if (build_ && named.type == DT_REG) regular.push_back(entries.size());
    entries.push_back(TypedEntry{std::move(named.name), std::move(entry_path), directory, link, loops});
  }
  if (!regular.empty()) {
    const std::lock_guard hold(build_->lock);
    for (const std::size_t at : regular) {
      if (build_->listed_files.size() >= wine_files_detail::kBuildListedFilesMax) break;
      build_->listed_files.insert(entries[at].path);
    }
  }
  return entries;
}

namespace {

// Calls `visit(name, link)` for each name that list_names gives.
template <class Visit>
void visit_names(const Dir& dir, const Visit& visit) {
  // The listing's own entry type tells links; only entries whose type the
  // file system does not report are looked up.
  bool ended = false;
  (void)visit_entries(dir, [&](std::string_view name, unsigned char type) {
    if (ended) return;
    bool link = type == DT_LNK;
    if (type == DT_UNKNOWN) {
      const std::string text(name);
      struct stat st {};
      if (::fstatat(dir.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) ended = true;  // gone since the folder was read: passed over
        return;
      }
      link = S_ISLNK(st.st_mode);
    }
    visit(name, link);
  });
}

// Whether the names of a folder are `names`, in list_names' order.
bool lists_names(const Dir& dir, const std::vector<NamedLink>& names) {
  std::size_t at = 0;
  bool same = true;
  visit_names(dir, [&](std::string_view name, bool link) {
    same = same && at < names.size() && names[at].name == name && names[at].link == link;
    ++at;
  });
  return same && at == names.size();
}

// Opens a folder at a host path, unless the build's view has read the
// folder there: `seen` is then called with what it read (under the view's
// lock) and no folder is opened. `host_folder` gets the host path of a
// folder opened.
template <class Memory, class Seen>
auto opening_unless_read(Memory& build, std::string& host_folder, const Seen& seen) {
  return [&build, &host_folder, &seen](const std::string& host) -> Result<std::optional<Dir>> {
    {
      const std::lock_guard hold(build.lock);
      if (const auto kept = build.listings.find(host); kept != build.listings.end()) {
        seen(kept->second);
        return std::optional<Dir>();
      }
    }
    auto dir = open_dir(host);
    if (!dir) return std::unexpected(std::move(dir.error()));
    host_folder = host;
    return std::optional<Dir>(std::move(*dir));
  };
}

}  // namespace

wine_files_detail::FolderRead wine_files_detail::read_folder(const Dir& dir) {
  std::vector<RawEntry> entries;
  const int late_error = visit_entries(dir, [&entries](std::string_view name, unsigned char type) {
    entries.push_back({std::string(name), type});
  });
  FolderRead read;
  read.entries = entries.size() + (late_error != 0 ? 1 : 0);
  read.whole = late_error == 0;
  read.names.reserve(entries.size());
  for (RawEntry& entry : entries) {
    bool link = entry.type == DT_LNK;
    if (entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the folder was read: passed over
        read.whole = false;             // list_names would stop here
      }
      link = S_ISLNK(st.st_mode);
    }
    read.names.push_back(NamedLink{std::move(entry.name), link});
  }
  return read;
}

wine_files_detail::NameTable wine_files_detail::name_table_of(const std::vector<NamedLink>& names) {
  NameTable table;
  table.reserve(names.size());
  for (const NamedLink& entry : names) {
    auto [at, added] = table.try_emplace(name_key(entry.name), entry.name);
    if (!added && entry.name < at->second) at->second = entry.name;
  }
  return table;
}

Result<std::vector<NamedLink>> WineFileSystem::list_names(std::string_view path) const {
  QUORLANE_TRY(dir, on_host(path, open_dir));
  std::vector<NamedLink> names;
  visit_names(*dir, [&names](std::string_view name, bool link) {
    names.push_back(NamedLink{std::string(name), link});
  });
  return names;
}

bool WineFileSystem::lists_same_names(std::string_view path,
                                      const Result<std::vector<NamedLink>>& names) const {
  if (!names) return FileSystem::lists_same_names(path, names);  // an error is told by its text
  if (!build_) {
    const auto dir = on_host(path, open_dir);
    return dir && lists_names(*dir, *names);
  }
  // A folder the build counted or looked a name up in is answered from
  // what the build read there.
  std::optional<bool> same;
  std::string host_folder;
  const auto dir = on_host(
      path, opening_unless_read(*build_, host_folder,
                                [&](const BuildMemory::Listing& kept) { same = kept.names == *names; }));
  if (!dir) return false;
  if (same) return *same;
  return lists_names(**dir, *names);
}

Result<std::uint64_t> WineFileSystem::count_entries(std::string_view path) const {
  if (!build_) {
    QUORLANE_TRY(dir, on_host(path, open_dir));
    std::uint64_t count = 0;
    const int late_error = visit_entries(*dir, [&count](std::string_view, unsigned char) { ++count; });
    return count + (late_error != 0 ? 1 : 0);
  }
  // A build's view keeps the names as list_names gives them, for the
  // build's lookups there and its later question whether the folder still
  // lists them.
  std::optional<std::uint64_t> counted;
  std::string host_folder;
  QUORLANE_TRY(dir,
               on_host(path, opening_unless_read(*build_, host_folder, [&](const BuildMemory::Listing& kept) {
                         counted = kept.entries;
                       })));
  if (counted) return *counted;
  wine_files_detail::FolderRead read = wine_files_detail::read_folder(**dir);
  const std::uint64_t count = read.entries;
  const std::lock_guard hold(build_->lock);
  build_->keep_listing(host_folder, read);
  return count;
}

}  // namespace quorlane::platform::winside
