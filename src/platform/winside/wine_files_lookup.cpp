// WineFileSystem's lookups without regard to case: the name of a folder
// that matches a wanted one, remembered (and checked to be still there)
// outside a build, found in a table of each folder's names in a build's view.
#include "platform/winside/wine_files.hpp"

#include <sys/stat.h>

#include <memory>
#include <utility>

#include "platform/winside/unicode.hpp"
#include "platform/winside/wine_files_internal.hpp"

namespace quorlane::platform::winside {

using wine_files_detail::NameTable;
using wine_files_detail::open_dir;
using wine_files_detail::visit_entries;

namespace {

// The name in `folder` that matches `wanted` without regard to case (the
// least in byte order of those that match).
std::optional<std::string> find_name(const std::string& folder, std::string_view wanted) {
  const auto dir = open_dir(folder);
  if (!dir) return std::nullopt;
  const std::string key = name_key(wanted);
  std::optional<std::string> best;
  (void)visit_entries(*dir, [&](std::string_view name, unsigned char) {
    if (name_key(name) != key) return;
    if (!best || name < *best) best = std::string(name);
  });
  return best;
}

// Remembered case-insensitive lookups; the memory starts afresh when full.
constexpr std::size_t kFoundNamesMax = 4096;

// The most paths a build's view remembers as walked through.
constexpr std::size_t kBuildWalkedMax = std::size_t{1} << 16;

}  // namespace

std::shared_ptr<const FileSystem> WineFileSystem::for_one_build(std::shared_ptr<const FileSystem>) const {
  return std::shared_ptr<const FileSystem>(new WineFileSystem(drives_, std::make_shared<BuildMemory>()));
}

int WineFileSystem::look_at(const std::string& path) const {
  if (build_) {
    const std::lock_guard hold(build_->lock);
    if (build_->walked.contains(path)) return 0;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (build_) {
    const std::lock_guard hold(build_->lock);
    if (build_->walked.size() < kBuildWalkedMax) build_->walked.insert(path);
  }
  return 0;
}

std::optional<std::string> WineFileSystem::find_name_cached(const std::string& folder,
                                                            std::string_view wanted) const {
  if (build_) {
    const std::lock_guard hold(build_->lock);
    auto known = build_->folders.find(folder);
    if (known == build_->folders.end() && build_->names < wine_files_detail::kBuildNamesMax) {
      // A folder the build counted is not read again; one read here is
      // kept for the build's count of it.
      NameTable table;
      if (const auto kept = build_->listings.find(folder); kept != build_->listings.end()) {
        table = wine_files_detail::name_table_of(kept->second.names);
      } else if (const auto dir = open_dir(folder)) {
        wine_files_detail::FolderRead read = wine_files_detail::read_folder(*dir);
        table = wine_files_detail::name_table_of(read.names);
        build_->keep_listing(folder, read);
      }
      build_->names += table.size();
      known = build_->folders.emplace(folder, std::move(table)).first;
    }
    if (known != build_->folders.end()) {
      const auto found = known->second.find(name_key(wanted));
      if (found == known->second.end()) return std::nullopt;
      return found->second;
    }
  }
  std::string key = folder;
  key.push_back('\0');
  key += name_key(wanted);
  std::optional<std::string> remembered;
  {
    const std::lock_guard hold(found_lock_);
    if (const auto it = found_names_.find(key); it != found_names_.end()) remembered = it->second;
  }
  if (remembered) {
    struct stat st {};
    std::string path = folder;
    wine_files_detail::append_name(path, *remembered);
    if (::lstat(path.c_str(), &st) == 0) return remembered;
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

}  // namespace quorlane::platform::winside
