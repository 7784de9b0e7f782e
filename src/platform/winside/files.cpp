/*
 * Supplies the parts of file access that need no particular backend: reads from memory, listings
 * over gathered entries, and FileSystem's default folder queries. Those queries pull the steps of
 * list_directory one at a time, and a step that fails ends the gathering without turning the whole
 * answer into an error.
 */
#include "platform/winside/files.hpp"

#include <algorithm>
#include <cstring>

#include "platform/result.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::platform::winside {

Result<std::size_t> MemoryFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  // Leaving here also keeps the subtraction below from wrapping around. With 10 bytes, offset 8
  // and a buffer of 4, the count is 2.
  if (offset >= bytes_.size()) return std::size_t{0};
  const std::size_t count = std::min<std::uint64_t>(buffer.size(), bytes_.size() - offset);
  std::memcpy(buffer.data(), bytes_.data() + offset, count);
  return count;
}

std::optional<Result<DirEntry>> EntryListing::next() {
  if (index_ >= entries_.size()) return std::nullopt;
  auto entry = std::move(entries_[index_++]);
  // Jumps to the end, so that entries gathered behind the error are not answered.
  if (!entry) index_ = entries_.size();
  return entry;
}

namespace {

// Whether the final path of `link` names `folder` or a folder above it.
bool leads_round(const FileSystem& files, std::string_view folder, std::string_view link) {
  const auto target = files.final_path(link);
  auto at = files.final_path(folder);
  if (!target || !at) return false;
  // Starts at the folder itself, then climbs: for a link in C:\a\b that leads to C:\a, the second
  // candidate matches.
  for (std::optional<std::string_view> candidate = *at; candidate; candidate = parent_path(*candidate)) {
    if (paths_equal(*candidate, *target)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<TypedEntry>> FileSystem::list_entry_types(std::string_view path) const {
  QUORLANE_TRY(listing, list_directory(path));
  std::vector<TypedEntry> entries;
  while (auto step = (*listing)->next()) {
    if (!*step) break;
    DirEntry& entry = **step;
    const bool link = entry.metadata.is_name_surrogate();
    // The listing's own metadata never calls a link a directory, so a link is looked up again with
    // links followed.
    const bool directory = link ? is_directory(entry.path) : entry.metadata.is_directory();
    const bool loops = link && directory && leads_round(*this, path, entry.path);
    // The name and path are moved out only now, because the checks above still read entry.path.
    entries.push_back(TypedEntry{std::move(entry.name), std::move(entry.path), directory, link, loops});
  }
  return entries;
}

Result<std::vector<NamedLink>> FileSystem::list_names(std::string_view path) const {
  QUORLANE_TRY(listing, list_directory(path));
  std::vector<NamedLink> names;
  while (auto step = (*listing)->next()) {
    if (!*step) break;
    names.push_back(NamedLink{std::move((*step)->name), (*step)->metadata.is_name_surrogate()});
  }
  return names;
}

bool FileSystem::lists_same_names(std::string_view path, const Result<std::vector<NamedLink>>& names) const {
  return list_names(path) == names;
}

Result<std::uint64_t> FileSystem::count_entries(std::string_view path) const {
  QUORLANE_TRY(listing, list_directory(path));
  std::uint64_t count = 0;
  while (auto step = (*listing)->next()) {
    // Counted before the check, so two entries followed by a failed step make 3.
    ++count;
    if (!*step) break;
  }
  return count;
}

std::string path_not_found_text() { return "The system cannot find the path specified. (os error 3)"; }

}  // namespace quorlane::platform::winside
