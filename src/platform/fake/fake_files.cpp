/*
 * Keeps a tree of nodes for each drive letter and answers file system calls from it. walk_of()
 * splits a path into a drive and names. Calls that add or change entries go through make(), which
 * creates what is missing and does not follow links; path queries go through find(), which follows
 * them and collects the stored names on the way. Public methods take the non-recursive lock_,
 * while make(), find() and describe() expect it to be held already.
 */
#include "platform/fake/fake_files.hpp"

#include <cerrno>
#include <stdexcept>

#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::platform::winside {

// find() follows a link; a reparse node is a leaf that just carries its own tag.
enum class NodeKind { directory, file, link, reparse };

struct FakeFileSystem::Node {
  NodeKind kind = NodeKind::directory;
  std::string name;
  std::map<std::string, std::unique_ptr<Node>> children;  // by name_key
  std::string content;
  // Kept apart from content, so a file can report a size that its stored bytes do not have.
  std::uint64_t size = 0;
  std::int64_t last_write_ms = 0;
  std::string target;
  std::uint32_t tag = 0;
  // How many entries a listing gives before it fails, and the error text it then gives.
  std::optional<std::pair<std::size_t, std::string>> failure;
};

struct FakeFileSystem::Found {
  const Node* node = nullptr;
  std::string final_text;  // "C:\names\as\stored"
};

namespace {

// Stops links that lead back to themselves: the nested find() call with depth 33 ends in ELOOP
// instead of recursing further.
constexpr int max_link_depth = 32;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The names are views, so the path text given to walk_of() must outlive the Walk.
struct Walk {
  char drive = 0;
  std::vector<std::string_view> names;
};

// Resolves dots on the text alone, before any node is looked up: C:\a\..\b becomes the single name
// b, even if a is a link or does not exist. A ".." at the root is dropped.
Result<Walk> walk_of(std::string_view path) {
  const PathParts parts = split_path(path);
  const bool verbatim = parts.prefix.kind == PathPrefixKind::verbatim_drive;
  if (parts.prefix.kind != PathPrefixKind::drive && !verbatim) return std::unexpected(path_not_found_text());
  Walk walk;
  walk.drive = parts.prefix.drive;
  for (const PathComponent& c : parts.components) {
    if (c.text == "." || c.text == "..") {
      // In a verbatim path dots are literal names, and make() cannot create a node with such a
      // name, so nothing can match.
      if (verbatim) return std::unexpected(os_error_text(ENOENT));
      if (c.text == ".." && !walk.names.empty()) walk.names.pop_back();
      continue;
    }
    walk.names.push_back(c.text);
  }
  return walk;
}

// Owns a copy of the content, so an open file still reads the same bytes after its node is changed
// or removed.
class OwnedMemoryFile final : public RandomAccessFile {
 public:
  explicit OwnedMemoryFile(std::string content) : content_(std::move(content)) {}
  [[nodiscard]] std::uint64_t size() const override { return content_.size(); }
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset,
                                            std::span<std::uint8_t> buffer) const override {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content_.data());
    return MemoryFile(std::span(bytes, content_.size())).read_at(offset, buffer);
  }

 private:
  std::string content_;
};

}  // namespace

FakeFileSystem::FakeFileSystem() = default;
FakeFileSystem::~FakeFileSystem() = default;

void FakeFileSystem::add_drive(char letter, bool scannable) {
  std::lock_guard hold(lock_);
  letter = upper(letter);
  // A drive that exists keeps its tree; a repeated call changes just whether it is offered.
  if (!drives_.contains(letter)) {
    drives_[letter] = std::make_unique<Node>();
    drives_[letter]->name = std::string{letter, ':'};
  }
  scannable_[letter] = scannable;
}

// Returns the node at the path and creates the missing part of it. Nodes that exist keep their
// name and kind, so as_directory matters only when the last node is new. The caller holds lock_.
FakeFileSystem::Node& FakeFileSystem::make(std::string_view path, bool as_directory) {
  const auto walk = walk_of(path);
  if (!walk) throw std::invalid_argument("fake file system: not a drive path: " + std::string(path));
  auto& root = drives_[walk->drive];
  if (!root) {
    root = std::make_unique<Node>();
    root->name = std::string{walk->drive, ':'};
    scannable_.emplace(walk->drive, true);
  }
  Node* node = root.get();
  for (std::size_t i = 0; i < walk->names.size(); ++i) {
    const bool last = i + 1 == walk->names.size();
    // The key ignores case, so another spelling finds the same node, while the node's name keeps
    // the first one.
    auto& child = node->children[name_key(walk->names[i])];
    if (!child) {
      child = std::make_unique<Node>();
      child->name = std::string(walk->names[i]);
      child->kind = (last && !as_directory) ? NodeKind::file : NodeKind::directory;
    }
    node = child.get();
  }
  return *node;
}

void FakeFileSystem::add_directory(std::string_view path) {
  std::lock_guard hold(lock_);
  make(path, true);
}

void FakeFileSystem::add_file(std::string_view path, std::string_view content, std::int64_t last_write_ms) {
  std::lock_guard hold(lock_);
  Node& node = make(path, false);
  // make() may have returned an existing node of another kind, so the kind has to be set here too.
  node.kind = NodeKind::file;
  node.content = std::string(content);
  node.size = content.size();
  node.last_write_ms = last_write_ms;
}

void FakeFileSystem::add_link(std::string_view path, std::string_view target) {
  std::lock_guard hold(lock_);
  Node& node = make(path, false);
  node.kind = NodeKind::link;
  node.target = std::string(target);
}

void FakeFileSystem::add_reparse_file(std::string_view path, std::uint32_t tag, std::uint64_t size) {
  std::lock_guard hold(lock_);
  Node& node = make(path, false);
  node.kind = NodeKind::reparse;
  node.tag = tag;
  node.size = size;
}

void FakeFileSystem::set_size(std::string_view path, std::uint64_t size) {
  std::lock_guard hold(lock_);
  // Acts on the entry itself, not on a link's target, and creates an empty file if the path is
  // missing.
  make(path, false).size = size;
}

void FakeFileSystem::set_last_write(std::string_view path, std::int64_t last_write_ms) {
  std::lock_guard hold(lock_);
  make(path, false).last_write_ms = last_write_ms;
}

void FakeFileSystem::fail_listing_after(std::string_view folder, std::size_t entries, std::string error) {
  std::lock_guard hold(lock_);
  make(folder, true).failure = std::make_pair(entries, std::move(error));
}

// Creates nothing, unlike make(): a missing parent, a drive root or a path without a drive leaves
// the tree as it is. Removing a folder frees everything below it, and removing a link leaves its
// target alone.
void FakeFileSystem::remove(std::string_view path) {
  std::lock_guard hold(lock_);
  const auto walk = walk_of(path);
  if (!walk || walk->names.empty()) return;
  const auto root = drives_.find(walk->drive);
  if (root == drives_.end()) return;
  Node* node = root->second.get();
  for (std::size_t i = 0; i + 1 < walk->names.size(); ++i) {
    const auto it = node->children.find(name_key(walk->names[i]));
    if (it == node->children.end()) return;
    node = it->second.get();
  }
  node->children.erase(name_key(walk->names.back()));
}

// Walks down from the drive root. A link in the middle of the path is followed in any case, one in
// the last place only with follow_last. The node returned belongs to the tree, so use it only
// while lock_ is held.
Result<FakeFileSystem::Found> FakeFileSystem::find(std::string_view path, bool follow_last, int depth) const {
  if (depth > max_link_depth) return std::unexpected(os_error_text(ELOOP));
  QUORLANE_TRY(walk, walk_of(path));
  const auto root = drives_.find(walk->drive);
  if (root == drives_.end()) return std::unexpected(path_not_found_text());
  Found found{root->second.get(), std::string{walk->drive, ':', '\\'}};
  for (std::size_t i = 0; i < walk->names.size(); ++i) {
    // Checked before each step, so C:\a.txt\b fails with ENOTDIR when a.txt is a file, and not
    // with ENOENT.
    if (found.node->kind != NodeKind::directory) return std::unexpected(os_error_text(ENOTDIR));
    const auto it = found.node->children.find(name_key(walk->names[i]));
    if (it == found.node->children.end()) return std::unexpected(os_error_text(ENOENT));
    const Node* child = it->second.get();
    const bool last = i + 1 == walk->names.size();
    if (child->kind == NodeKind::link && (!last || follow_last)) {
      // The target is looked up as a full path from its own drive; one without a drive fails in
      // walk_of().
      auto target = find(child->target, true, depth + 1);
      if (!target) return target;
      // The walk goes on from the target and takes over its text: with C:\l linked to D:\data,
      // C:\l\x.txt ends as D:\data\x.txt.
      found = std::move(*target);
      continue;
    }
    // The root text already ends in a backslash, so the first name must not add another.
    if (found.final_text.back() != '\\') found.final_text.push_back('\\');
    found.final_text.append(child->name);
    found.node = child;
  }
  return found;
}

FileMetadata FakeFileSystem::describe(const Node& node) const {
  FileMetadata m;
  m.last_write_ms = node.last_write_ms;
  switch (node.kind) {
    case NodeKind::directory:
      m.attributes = file_attribute_directory;
      break;
    case NodeKind::file:
      m.size = node.size;
      break;
    case NodeKind::link: {
      // A link counts as a directory only if its target resolves to one; a broken link still gets
      // metadata, with the reparse attribute alone.
      const auto target = find(node.target, true, 0);
      m.attributes = file_attribute_reparse_point |
                     ((target && target->node->kind == NodeKind::directory) ? file_attribute_directory : 0);
      m.reparse_tag = io_reparse_tag_symlink;
      break;
    }
    case NodeKind::reparse:
      m.attributes = file_attribute_reparse_point;
      m.reparse_tag = node.tag;
      m.size = node.size;
      break;
  }
  return m;
}

std::vector<char> FakeFileSystem::drive_letters() const {
  std::lock_guard hold(lock_);
  std::vector<char> letters;
  for (const auto& [letter, scannable] : scannable_) {
    if (scannable) letters.push_back(letter);
  }
  return letters;
}

Result<FileMetadata> FakeFileSystem::metadata(std::string_view path) const {
  std::lock_guard hold(lock_);
  QUORLANE_TRY(found, find(path, true, 0));
  return describe(*found->node);
}

Result<FileMetadata> FakeFileSystem::link_metadata(std::string_view path) const {
  std::lock_guard hold(lock_);
  // Describes a link in the last place itself; links earlier in the path are still followed.
  QUORLANE_TRY(found, find(path, false, 0));
  return describe(*found->node);
}

Result<std::unique_ptr<DirListing>> FakeFileSystem::list_directory(std::string_view path) const {
  std::lock_guard hold(lock_);
  QUORLANE_TRY(found, find(path, true, 0));
  if (found->node->kind != NodeKind::directory) return std::unexpected(os_error_text(ENOTDIR));
  std::vector<Result<DirEntry>> entries;
  for (const auto& [key, child] : found->node->children) {
    // With a failure after 2 entries and 5 children, the listing is two entries, then the error,
    // and ends there.
    if (found->node->failure && entries.size() == found->node->failure->first) {
      entries.emplace_back(std::unexpected(found->node->failure->second));
      break;
    }
    // The entry's path builds on the path as asked, even when that led through a link, and a child
    // that is a link is described as a link.
    entries.push_back(DirEntry{child->name, join_path(path, child->name), describe(*child)});
  }
  // Covers a count equal to the number of children, where the loop ends before its own check: 2
  // children and a count of 2 still give the error last. After the break above, the size is one
  // past the count, so the error is not added twice. A count beyond the children gives no error.
  if (found->node->failure && entries.size() == found->node->failure->first &&
      (entries.empty() || entries.back().has_value())) {
    entries.emplace_back(std::unexpected(found->node->failure->second));
  }
  return std::make_unique<EntryListing>(std::move(entries));
}

Result<std::string> FakeFileSystem::read_file(std::string_view path, std::uint64_t limit) const {
  std::lock_guard hold(lock_);
  QUORLANE_TRY(found, find(path, true, 0));
  if (found->node->kind == NodeKind::directory) return std::unexpected(os_error_text(EISDIR));
  // Compares the stored bytes, not the reported size; content of exactly limit bytes is still
  // returned.
  if (found->node->content.size() > limit) return std::unexpected(os_error_text(EFBIG));
  return found->node->content;
}

Result<std::unique_ptr<RandomAccessFile>> FakeFileSystem::open_file(std::string_view path) const {
  // read_file() takes lock_ itself, so this method must not hold it.
  QUORLANE_TRY(content, read_file(path, UINT64_MAX));
  return std::make_unique<OwnedMemoryFile>(std::move(*content));
}

Result<std::string> FakeFileSystem::final_path(std::string_view path) const {
  std::lock_guard hold(lock_);
  QUORLANE_TRY(found, find(path, true, 0));
  // Gives the verbatim form with names as stored, such as \\?\C:\Dir\File.txt.
  return "\\\\?\\" + found->final_text;
}

}  // namespace quorlane::platform::winside
