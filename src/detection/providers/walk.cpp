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
bool contains_any(std::string_view name, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [name](std::string_view word) { return name.find(word) != std::string_view::npos; });
}

template <std::size_t N>
bool ends_with_any(std::string_view name, const std::array<std::string_view, N>& endings) {
  return std::any_of(endings.begin(), endings.end(), [name](std::string_view end) { return name.ends_with(end); });
}

// The folder's listing when it is a folder that can be listed.
std::unique_ptr<winside::DirListing> open_folder(const winside::FileSystem& files, std::string_view folder,
                                                 unsigned depth) {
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
      if (is_one_of(name, kEngineMarkerFiles) || ends_with_any(name, kEngineMarkerExtensions)) return true;
      if (!files_.is_directory(entry->path)) continue;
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
    if (std::find(open_content_.begin(), open_content_.end(), key) != open_content_.end()) return false;
    open_content_.push_back(std::move(key));
    const bool found = search(folder, 1);
    open_content_.pop_back();
    return found;
  }

  const winside::FileSystem& files_;
  std::vector<std::string> open_content_;
};

}  // namespace

std::optional<winside::DirEntry> next_dir_entry(winside::DirListing& listing) {
  while (auto step = listing.next()) {
    if (*step) return std::move(**step);
  }
  return std::nullopt;
}

void collect_game_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                              std::vector<std::string>& names) {
  const auto listing = open_folder(files, folder, depth);
  if (!listing) return;
  while (const auto entry = next_dir_entry(*listing)) {
    const bool valid = winside::is_valid_utf8(entry->name);
    if (files.is_directory(entry->path)) {
      if (!(valid && is_one_of(to_lower_unicode(entry->name), kExeSkipFolders))) {
        collect_game_executables(files, entry->path, depth - 1, names);
      }
      continue;
    }
    if (!valid) continue;
    const std::string name = to_lower_unicode(entry->name);
    if (name.ends_with(".exe") && !contains_any(name, kExeSkipWords)) names.push_back(entry->name);
  }
}

bool has_game_engine_markers(const winside::FileSystem& files, std::string_view folder, unsigned depth) {
  return MarkerSearch(files).search(folder, depth);
}

}  // namespace quorlane::detection::providers
