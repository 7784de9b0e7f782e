/*
 * Walks folder trees to a bounded depth, either to collect the names of game executables or to
 * tell whether a folder holds the marks of a game engine. Both walks read listings through
 * next_dir_entry, so an entry that fails to read is skipped and the rest still count. Depth is the
 * number of folder levels listed: 1 covers the start folder's own entries. The executable walk
 * shares one remaining limit over its whole recursion, while the marker search stops at the first
 * hit.
 */
#include "detection/providers/walk.hpp"

#include <algorithm>

#include "detection/providers/text.hpp"
#include "platform/winside/unicode.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

namespace {

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <std::size_t N>
bool ends_with_any(std::string_view name, const std::array<std::string_view, N>& endings) {
  return std::any_of(endings.begin(), endings.end(), [name](std::string_view end) { return name.ends_with(end); });
}

// The folder's listing when it is a folder that can be listed.
std::unique_ptr<winside::DirListing> open_folder(const winside::FileSystem& files, std::string_view folder,
                                                 unsigned depth) {
  // Depth 0 ends the marker recursion here, before the file system is asked.
  if (depth == 0 || !files.is_directory(folder)) return nullptr;
  auto listing = files.list_directory(folder);
  return listing ? std::move(*listing) : nullptr;
}

class MarkerSearch {
 public:
  explicit MarkerSearch(const winside::FileSystem& files) : files_(files) {}

  bool search(std::string_view folder, unsigned depth) {
    const auto listing = open_folder(files_, folder, depth);
    if (!listing) return false;
    while (const auto entry = next_dir_entry(*listing)) {
      if (!winside::is_valid_utf8(entry->name)) continue;
      const std::string name = to_lower_unicode(entry->name);
      // Tested before the entry's kind is known, so a folder with a marker's name counts too.
      if (is_one_of(name, kEngineMarkerFiles) || ends_with_any(name, kEngineMarkerExtensions)) return true;
      if (!files_.is_directory(entry->path)) continue;
      // A content folder is looked into even when depth is 1 and the plain descent below would
      // list nothing more.
      if (is_one_of(name, kEngineContentFolders) && search_content(entry->path)) return true;
      if (search(entry->path, depth - 1)) return true;
    }
    return false;
  }

 private:
  // A content folder through its own entries, unless a link led back into
  // one of the content folders whose search is under way.
  bool search_content(const std::string& folder) {
    const auto canonical = files_.final_path(folder);
    std::string key = canonical ? *canonical : folder;
    // Content folders nested in one another are not bounded by depth, so a link back to an open
    // one would recurse without end. The key is the resolved path, or the path as met when it
    // cannot be resolved.
    if (std::find(open_content_.begin(), open_content_.end(), key) != open_content_.end()) return false;
    open_content_.push_back(std::move(key));
    const bool found = search(folder, 1);
    open_content_.pop_back();
    return found;
  }

  const winside::FileSystem& files_;
  // A stack of the content folders now being searched, outermost first; a finished one is removed
  // and may be searched again by another route.
  std::vector<std::string> open_content_;
};

}  // namespace

std::optional<winside::DirEntry> next_dir_entry(winside::DirListing& listing) {
  while (auto step = listing.next()) {
    // The outer value is empty at the end of the listing; the inner one is empty for an entry that
    // failed.
    if (*step) return std::move(**step);
  }
  return std::nullopt;
}

namespace {

class ExeFinder {
 public:
  ExeFinder(const winside::FileSystem& files, const ExeSearchRules& rules, std::vector<std::string>& names,
            std::size_t limit)
      : files_(files), rules_(rules), names_(names), left_(limit) {}

  void find(std::string_view folder, unsigned depth) {
    if (depth == 0 || !files_.is_directory(folder)) return;
    walk(folder, depth);
  }

 private:
  // A folder already known to be one.
  void walk(std::string_view folder, unsigned depth) {
    // A limit of 0 must stop here, since counting left_ down from 0 would wrap round.
    if (left_ == 0 || depth == 0) return;
    const auto listing = files_.list_directory(folder);
    if (!listing) return;
    while (const auto entry = next_dir_entry(**listing)) {
      const bool valid = winside::is_valid_utf8(entry->name);
      if (entry_is_directory(files_, *entry)) {
        // A folder whose name is not valid UTF-8 cannot be on the skip list and is still walked; a
        // file with such a name is never collected.
        if (!(valid && listed(to_lower_unicode(entry->name), rules_.skip_folders))) walk(entry->path, depth - 1);
      } else if (valid && is_game_executable(to_lower_unicode(entry->name))) {
        names_.push_back(entry->name);
        --left_;
      }
      // Checked after a nested walk too, so a used-up limit unwinds every level at once.
      if (left_ == 0) return;
    }
  }

  static bool listed(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  bool is_game_executable(std::string_view lowered) const {
    if (!lowered.ends_with(".exe")) return false;
    // A skip word counts anywhere in the name, the extension included, and must be lower case to
    // match. An empty word would reject every name.
    for (const std::string_view word : rules_.skip_words) {
      if (lowered.find(word) != std::string_view::npos) return false;
    }
    return true;
  }

  const winside::FileSystem& files_;
  const ExeSearchRules& rules_;
  std::vector<std::string>& names_;
  std::size_t left_;
};

}  // namespace

bool entry_is_directory(const winside::FileSystem& files, const winside::DirEntry& entry) {
  // The listing's metadata settles the kind, except for a name surrogate, which stands for another
  // path and needs a fresh query.
  if (!entry.metadata.is_name_surrogate()) return entry.metadata.is_directory();
  return files.is_directory(entry.path);
}

void find_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                      const ExeSearchRules& rules, std::vector<std::string>& names, std::size_t limit) {
  ExeFinder(files, rules, names, limit).find(folder, depth);
}

void collect_game_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                              std::vector<std::string>& names) {
  find_executables(files, folder, depth, ExeSearchRules{kExeSkipFolders, kExeSkipWords}, names);
}

bool has_game_engine_markers(const winside::FileSystem& files, std::string_view folder, unsigned depth) {
  return MarkerSearch(files).search(folder, depth);
}

}  // namespace quorlane::detection::providers
