#include "detection/scan/walk.hpp"

#include <algorithm>

#include "detection/scan/not_a_game.hpp"
#include "detection/scan/text.hpp"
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
  return std::any_of(endings.begin(), endings.end(),
                     [name](std::string_view end) { return name.ends_with(end); });
}

class MarkerSearch {
 public:
  explicit MarkerSearch(const winside::FileSystem& files) : files_(files) {}

  bool search(ListedFolder& folder, unsigned depth) {
    if (depth == 0) return false;
    const auto& entries = folder.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ListedFolder::Entry& entry = entries[i];
      if (!entry.valid_name) continue;
      const std::string& name = entry.lowered;
      if (is_one_of(name, kEngineMarkerFiles) || ends_with_any(name, kEngineMarkerExtensions)) return true;
      if (!entry.directory) continue;
      const bool content = is_one_of(name, kEngineContentFolders);
      if (!content && depth == 1) continue;
      ListedFolder* child = folder.child(i);
      if (child == nullptr) continue;
      if (content && search_content(*child, entry.path)) return true;
      if (search(*child, depth - 1)) return true;
    }
    return false;
  }

 private:
  // A content folder through its own entries, unless a link led back into
  // one of the content folders whose search is under way.
  bool search_content(ListedFolder& folder, const std::string& path) {
    const auto canonical = files_.final_path(path);
    std::string key = canonical ? *canonical : path;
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

namespace {

class ExeFinder {
 public:
  ExeFinder(const ExeSearchRules& rules, std::vector<std::string>& names, std::size_t limit)
      : rules_(rules), names_(names), left_(limit) {}

  // After the walk: the helpers it met, when it found nothing else.
  void finish() {
    if (found_ > 0) return;
    for (std::string& helper : helpers_) {
      if (left_ == 0) return;
      names_.push_back(std::move(helper));
      --left_;
    }
  }

  void walk(ListedFolder& folder, unsigned depth) {
    if (left_ == 0 || depth == 0) return;
    const auto& entries = folder.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ListedFolder::Entry& entry = entries[i];
      if (entry.directory) {
        if (depth > 1 && !(entry.valid_name && listed(entry.lowered, rules_.skip_folders))) {
          if (ListedFolder* child = folder.child(i)) walk(*child, depth - 1);
          folder.release(i);
        }
      } else if (entry.valid_name && is_game_executable(entry.lowered)) {
        if (is_helper_executable(entry.lowered)) {
          helpers_.push_back(entry.name);
          continue;
        }
        names_.push_back(entry.name);
        --left_;
        ++found_;
      }
      if (left_ == 0) return;
    }
  }

 private:
  static bool listed(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  bool is_game_executable(std::string_view lowered) const {
    if (!lowered.ends_with(".exe")) return false;
    for (const std::string_view word : rules_.skip_words) {
      if (lowered.find(word) != std::string_view::npos) return false;
    }
    return true;
  }

  const ExeSearchRules& rules_;
  std::vector<std::string>& names_;
  std::size_t left_;
  std::size_t found_ = 0;
  // Anti-cheat launchers, crash handlers, updaters and uninstallers, kept
  // for a folder that holds nothing else.
  std::vector<std::string> helpers_;
};

}  // namespace

ListedFolder::ListedFolder(const winside::FileSystem& files, std::vector<Entry> entries,
                           std::shared_ptr<std::size_t> budget)
    : files_(files), entries_(std::move(entries)), children_(entries_.size()), budget_(std::move(budget)) {}

std::unique_ptr<ListedFolder> ListedFolder::open(const winside::FileSystem& files, std::string_view folder,
                                                 std::size_t entry_limit) {
  return open_within(files, folder, std::make_shared<std::size_t>(entry_limit));
}

std::unique_ptr<ListedFolder> ListedFolder::open_within(const winside::FileSystem& files,
                                                        std::string_view folder,
                                                        std::shared_ptr<std::size_t> budget) {
  auto listed = files.list_entry_types(folder);
  if (!listed) return nullptr;
  const std::size_t kept = std::min(listed->size(), *budget);
  *budget -= kept;
  std::vector<Entry> entries;
  entries.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    winside::TypedEntry& typed = (*listed)[i];
    Entry entry;
    entry.valid_name = winside::is_valid_utf8(typed.name);
    if (entry.valid_name) entry.lowered = to_lower_unicode(typed.name);
    entry.name = std::move(typed.name);
    entry.path = std::move(typed.path);
    entry.directory = typed.directory;
    entry.link = typed.link;
    entry.loops = typed.loops;
    entries.push_back(std::move(entry));
  }
  return std::unique_ptr<ListedFolder>(new ListedFolder(files, std::move(entries), std::move(budget)));
}

ListedFolder* ListedFolder::child(std::size_t index) {
  Child& child = children_[index];
  if (!child.tried) {
    child.tried = true;
    if (entries_[index].directory && *budget_ > 0)
      child.listing = open_within(files_, entries_[index].path, budget_);
  }
  return child.listing.get();
}

void ListedFolder::release(std::size_t index) { children_[index].listing.reset(); }

void find_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                      const ExeSearchRules& rules, std::vector<std::string>& names, std::size_t limit) {
  if (depth == 0) return;
  // A file, or nothing, cannot be listed: no folder, no executables.
  if (const auto listing = ListedFolder::open(files, folder)) {
    ExeFinder finder(rules, names, limit);
    finder.walk(*listing, depth);
    finder.finish();
  }
}

void collect_game_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                              std::vector<std::string>& names) {
  find_executables(files, folder, depth, ExeSearchRules{kExeSkipFolders, kExeSkipWords}, names);
}

bool has_game_engine_markers(const winside::FileSystem& files, std::string_view folder, unsigned depth) {
  if (depth == 0 || !files.is_directory(folder)) return false;
  const auto listing = ListedFolder::open(files, folder);
  return listing && MarkerSearch(files).search(*listing, depth);
}

bool has_game_engine_markers(ListedFolder& folder, unsigned depth) {
  return MarkerSearch(folder.files()).search(folder, depth);
}

}  // namespace quorlane::detection::providers
