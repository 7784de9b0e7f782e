#pragma once
// Private to the wine_files_*.cpp files that make up WineFileSystem: the
// folder reader that listings and name lookups share, what a build's view
// remembers, a path's names as written, and on_host, which every call on a
// path goes through.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/result.hpp"
#include "platform/winside/wine_files.hpp"

namespace quorlane::platform::winside {

namespace wine_files_detail {

// An open folder, read with getdents64 into a buffer of its reader's own
// (opendir would also look the folder up once more to size its buffer).
using Dir = Fd;

Result<Dir> open_dir(const std::string& path);

// Calls `visit(name, type)` for each entry of a folder but "." and "..",
// at most kListingEntryLimit times; returns the errno of a read that failed
// part-way, EOVERFLOW when the folder holds more entries (0 when it was
// read to its end).
template <class Visit>
int visit_entries(const Dir& dir, const Visit& visit) {
  alignas(struct dirent64) char buffer[32768];
  std::size_t visited = 0;
  while (true) {
    const ssize_t got = ::getdents64(dir.get(), buffer, sizeof buffer);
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

// A folder's names by their keys: for each key the least name in byte
// order that has it.
using NameTable = std::unordered_map<std::string, std::string>;

// Text keys looked up by views, without a copy of the view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Appends `name` to the host path `folder`, with one '/' between them (host
// paths are joined as text: a name holds no '/').
inline void append_name(std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  folder.append(name);
}

// The most paths whose metadata a build's view remembers.
inline constexpr std::size_t kBuildMetadataMax = std::size_t{1} << 16;
// The most names a build's view keeps of the folders it listed or looked
// names up in; past it, a lookup lists its folder as a view outside a build
// does.
inline constexpr std::size_t kBuildNamesMax = std::size_t{1} << 21;
// The most names a build's view keeps of the folders it listed, and of
// those it counted or looked names up in, each beside the name tables:
// enough for every install folder of a large library, little beside a walk
// through big game folders.
inline constexpr std::size_t kBuildListedNamesMax = std::size_t{1} << 16;
// The most files a build's view remembers a listing showed as regular.
inline constexpr std::size_t kBuildListedFilesMax = std::size_t{1} << 18;

using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A folder read to its end, or as far as it could be read.
struct FolderRead {
  std::uint64_t entries = 0;     // as count_entries counts them
  std::vector<NamedLink> names;  // in the folder's order, without entries gone since it was read
  // Whether `names` is what list_names gives: the folder was read to its
  // end and every entry's kind was told.
  bool whole = false;
};

FolderRead read_folder(const Dir& dir);

// The names by their keys.
NameTable name_table_of(const std::vector<NamedLink>& names);

}  // namespace wine_files_detail

// What one build's view remembers: the names of each folder it listed,
// counted or looked a name up in, what each path's metadata was when first asked, the files
// its listings showed as regular files (not links), and the files it
// refused.
struct WineFileSystem::BuildMemory {
  // What the view read of a folder it counted or looked a name up in.
  struct Listing {
    std::vector<NamedLink> names;  // as list_names gave them
    std::uint64_t entries = 0;     // as count_entries counted them
  };

  std::mutex lock;
  std::unordered_map<std::string, wine_files_detail::NameTable> folders;  // by host path
  std::size_t names = 0;                                                  // in all tables
  std::size_t listed_names = 0;                                           // in the tables its listings made
  std::unordered_set<std::string> walked;                                 // host paths a lookup found there
  // By the caller's text.
  std::unordered_map<std::string, Result<FileMetadata>, wine_files_detail::TextHash, std::equal_to<>>
      metadata;
  wine_files_detail::TextSet listed_files;  // by the caller's text
  // Each folder the view counted or looked a name up in and read to its
  // end, by host path: a build counts a folder for its fingerprint, looks
  // names up in it (a launcher's file of another case) and then asks
  // whether it still lists the names its last merge rested on, and one
  // reading of the folder answers all three, in whichever order they come.
  std::unordered_map<std::string, Listing, wine_files_detail::TextHash, std::equal_to<>> listings;
  std::size_t listing_names = 0;  // in all of them
  RefusedFiles refused;

  // Keeps what was read at `host_folder` while there is room; the lock held.
  void keep_listing(const std::string& host_folder, wine_files_detail::FolderRead& read) {
    if (!read.whole || listing_names + read.names.size() > wine_files_detail::kBuildListedNamesMax) return;
    const auto [at, added] = listings.try_emplace(host_folder);
    if (!added) return;
    listing_names += read.names.size();
    at->second.entries = read.entries;
    at->second.names = std::move(read.names);
  }
};

struct WineFileSystem::HostNames {
  const std::filesystem::path* drive_host = nullptr;  // the drive map's own
  std::string_view path;                              // the caller's text
  std::string exact;                                  // the drive's folder and the names as written
};

template <class Op>
auto WineFileSystem::on_host(std::string_view path, const Op& op) const -> decltype(op(std::string())) {
  QUORLANE_TRY(names, host_names(path));
  auto as_written = op(names->exact);
  if (as_written) return as_written;
  QUORLANE_TRY(host, resolve(*names, true));
  if (*host == names->exact) return as_written;
  return op(*host);
}

}  // namespace quorlane::platform::winside
