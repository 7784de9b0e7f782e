/*
 * Finds the version block inside a PE image and looks values up in such a block; the bytes that
 * the first public function returns are the input of the second. read_version_resource goes from
 * the headers to the section table, then down three levels of the resource tree to a data entry,
 * whose address it maps back to a file offset. query_version_value matches one path part per level
 * of nested nodes, which parse_node reads. Offsets and lengths taken from the input are checked
 * against what holds them before bytes are read there, an order that changes must keep.
 */
#include "platform/winside/pe_version.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/result.hpp"
#include "platform/winside/byte_order.hpp"
#include "platform/winside/unicode.hpp"

namespace quorlane::platform::winside {

namespace {

constexpr std::uint32_t rt_version = 16;
constexpr std::uint32_t resource_directory_index = 2;
constexpr std::size_t max_sections = 96;
constexpr std::size_t max_directory_entries = 4096;

// Reads exactly `count` bytes at `offset`, or fails.
Result<std::vector<std::uint8_t>> read_exact(const RandomAccessFile& file, std::uint64_t offset,
                                             std::size_t count) {
  // The test is split so that offset + count is never computed, as the sum could wrap for a huge
  // offset. It also stands before the allocation, so a bogus count cannot ask for more memory than
  // the file has bytes.
  if (offset > file.size() || count > file.size() - offset) {
    return std::unexpected(std::string("truncated image"));
  }
  std::vector<std::uint8_t> bytes(count);
  std::size_t done = 0;
  while (done < count) {
    QUORLANE_TRY(got, file.read_at(offset + done, std::span(bytes).subspan(done)));
    // A read may give fewer bytes than asked, hence the loop; one that gives none must fail here,
    // or the loop would never end.
    if (*got == 0) return std::unexpected(std::string("truncated image"));
    done += *got;
  }
  return bytes;
}

struct Section {
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
};

// The file offset of `size` bytes at `rva`, when one section holds them.
std::optional<std::uint64_t> file_offset(const std::vector<Section>& sections, std::uint32_t rva,
                                         std::uint32_t size) {
  for (const Section& s : sections) {
    // An address past the raw data can still belong to the section without having bytes in the
    // file. With a virtual size of 0x1000 and a raw size of 0x400, an address 0x500 into the
    // section matches here and then gives nothing at the raw size test.
    const std::uint64_t span = std::max(s.virtual_size, s.raw_size);
    if (rva < s.virtual_address || rva - s.virtual_address >= span) continue;
    const std::uint64_t within = rva - s.virtual_address;
    if (within + size > s.raw_size) return std::nullopt;
    return static_cast<std::uint64_t>(s.raw_offset) + within;
  }
  return std::nullopt;
}

// The resource directory inside the file: its root's file offset and how
// many bytes of the section follow it. Tables are read when needed, so a
// large resource section is never read whole.
struct ResourceTree {
  const RandomAccessFile* file = nullptr;
  std::uint64_t start = 0;
  std::uint64_t size = 0;

  // `at` counts from the root of the tree, not from the section or the file. A range that leaves
  // the tree and a failed read both give nothing.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> read(std::uint32_t at, std::size_t count) const {
    if (at > size || size - at < count) return std::nullopt;
    auto bytes = read_exact(*file, start + at, count);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
};

struct DirectoryEntry {
  std::uint32_t name = 0;  // an id, or a name offset with the high bit
  std::uint32_t offset = 0;
};

std::optional<std::vector<DirectoryEntry>> directory_entries(const ResourceTree& tree, std::uint32_t at) {
  const auto header = tree.read(at, 16);
  if (!header) return std::nullopt;
  // Named entries and id entries are counted apart but share one table behind the 16-byte header.
  // One named and two id entries make 3 entries, so 24 bytes are read at at + 16.
  const std::size_t count = static_cast<std::size_t>(read_u16_le(*header, 12)) + read_u16_le(*header, 14);
  if (count > max_directory_entries) return std::nullopt;
  const auto table = tree.read(at + 16, count * 8);
  if (!table) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    entries.push_back({read_u32_le(*table, i * 8), read_u32_le(*table, i * 8 + 4)});
  return entries;
}

constexpr std::uint32_t subdirectory_bit = 0x80000000;
constexpr std::uint32_t name_bit = 0x80000000;

// The entry for `id` among id entries, else the first entry.
std::optional<DirectoryEntry> pick(const std::vector<DirectoryEntry>& entries,
                                   std::optional<std::uint32_t> id) {
  if (entries.empty()) return std::nullopt;
  if (id) {
    for (const DirectoryEntry& e : entries) {
      if ((e.name & name_bit) == 0 && e.name == *id) return e;
    }
  }
  return entries.front();
}

}  // namespace

Result<std::vector<std::uint8_t>> read_version_resource(const RandomAccessFile& file) {
  QUORLANE_TRY(dos, read_exact(file, 0, 64));
  if ((*dos)[0] != 'M' || (*dos)[1] != 'Z') return std::unexpected(std::string("not an executable (no MZ)"));
  const std::uint32_t pe_offset = read_u32_le(*dos, 0x3C);
  QUORLANE_TRY(header, read_exact(file, pe_offset, 24));
  if (read_u32_le(*header, 0) != 0x00004550) return std::unexpected(std::string("not a PE image"));
  // Offsets in `header` include the 4-byte signature, so the file header's fields at 2 and 16 are
  // read at 6 and 20.
  const std::size_t section_count = read_u16_le(*header, 6);
  const std::size_t optional_size = read_u16_le(*header, 20);
  if (section_count > max_sections) return std::unexpected(std::string("too many sections"));

  const std::uint64_t optional_offset = static_cast<std::uint64_t>(pe_offset) + 24;
  QUORLANE_TRY(optional, read_exact(file, optional_offset, optional_size));
  if (optional_size < 2) return std::unexpected(std::string("no optional header"));
  const std::uint16_t magic = read_u16_le(*optional, 0);
  std::size_t directory_count_at = 0;
  if (magic == 0x10B) {
    directory_count_at = 92;
  } else if (magic == 0x20B) {
    directory_count_at = 108;
  } else {
    return std::unexpected(fmt::format("unknown optional header magic {:#x}", magic));
  }
  if (optional_size < directory_count_at + 4)
    return std::unexpected(std::string("optional header too short"));
  const std::uint32_t directory_count = read_u32_le(*optional, directory_count_at);
  // Directory entries take 8 bytes each and start after the 4-byte count, which puts the resource
  // entry at 92 + 4 + 16 = 112 for PE32 and at 128 for PE32+.
  const std::size_t resource_at = directory_count_at + 4 + resource_directory_index * 8;
  if (directory_count <= resource_directory_index || optional_size < resource_at + 8) {
    return std::unexpected(std::string("no resources"));
  }
  const std::uint32_t resource_rva = read_u32_le(*optional, resource_at);
  if (resource_rva == 0 || read_u32_le(*optional, resource_at + 4) == 0)
    return std::unexpected(std::string("no resources"));

  QUORLANE_TRY(table, read_exact(file, optional_offset + optional_size, section_count * 40));
  std::vector<Section> sections;
  for (std::size_t i = 0; i < section_count; ++i) {
    const std::size_t s = i * 40;
    sections.push_back({read_u32_le(*table, s + 12), read_u32_le(*table, s + 8), read_u32_le(*table, s + 16),
                        read_u32_le(*table, s + 20)});
  }

  // The resource tree lies in the section that holds its root.
  ResourceTree tree;
  tree.file = &file;
  for (const Section& s : sections) {
    // Unlike file_offset, this tests the raw size alone, because the root must have bytes in the
    // file. For a section at 0x3000 with raw offset 0x1200 and raw size 0x400, a root at 0x3100
    // gives start 0x1300 and size 0x300, or less if the file ends sooner.
    if (resource_rva < s.virtual_address || resource_rva - s.virtual_address >= s.raw_size) continue;
    const std::uint32_t within = resource_rva - s.virtual_address;
    tree.start = static_cast<std::uint64_t>(s.raw_offset) + within;
    tree.size =
        tree.start < file.size() ? std::min<std::uint64_t>(s.raw_size - within, file.size() - tree.start) : 0;
    break;
  }
  if (tree.size == 0) return std::unexpected(std::string("resource directory outside the sections"));

  // Three levels: type, name, language. RT_VERSION, then the resource with
  // id 1 (or the first), then its first language.
  std::uint32_t at = 0;
  std::optional<std::uint32_t> wanted = rt_version;
  for (int level = 0; level < 3; ++level) {
    const auto entries = directory_entries(tree, at);
    if (!entries) return std::unexpected(std::string("malformed resource directory"));
    std::optional<DirectoryEntry> entry;
    // The type must match exactly, since the first entry of another type would be an unrelated
    // resource. The two lower levels may fall back to their first entry through pick.
    if (level == 0) {
      for (const DirectoryEntry& e : *entries) {
        if ((e.name & name_bit) == 0 && e.name == rt_version) entry = e;
      }
    } else {
      entry = pick(*entries, wanted);
    }
    if (!entry) return std::unexpected(std::string("no version resource"));
    const bool subdirectory = (entry->offset & subdirectory_bit) != 0;
    if (level < 2 && !subdirectory) return std::unexpected(std::string("malformed resource directory"));
    if (level == 2 && subdirectory) return std::unexpected(std::string("malformed resource directory"));
    at = entry->offset & ~subdirectory_bit;
    wanted = level == 0 ? std::optional<std::uint32_t>(1) : std::nullopt;
  }
  const auto data_entry = tree.read(at, 16);
  if (!data_entry) return std::unexpected(std::string("malformed resource data entry"));
  // This field is an image address, not an offset from the tree's root like those followed so far,
  // so it goes through the section table and may lie in another section than the tree.
  const std::uint32_t data_rva = read_u32_le(*data_entry, 0);
  const std::uint32_t data_size = std::min<std::uint32_t>(read_u32_le(*data_entry, 4), max_version_block);
  const auto data_offset = file_offset(sections, data_rva, data_size);
  if (!data_offset) return std::unexpected(std::string("version resource outside the sections"));
  return read_exact(file, *data_offset, data_size);
}

namespace {

// One node of a version block: wLength, wValueLength, wType, the key as
// NUL-terminated UTF-16, padding to 32 bits, the value, padding, children.
struct VersionNode {
  std::size_t start = 0;
  std::size_t end = 0;  // start + wLength, within the block
  std::u16string_view key;
  std::uint16_t value_length = 0;
  bool text = false;
  std::size_t value_start = 0;
  std::size_t value_end = 0;  // as far as the node holds the value
  std::size_t children_start = 0;
};

// Rounds up to the next multiple of 4 counted from `base`: with base 0, 38 becomes 40 and 40
// stays. The callers here pass 0, so padding is counted from the start of the block, not of the
// node.
std::size_t align4(std::size_t offset, std::size_t base) {
  return base + ((offset - base + 3) & ~std::size_t{3});
}

// Parses the node at `start`, which must end by `limit`; for a child that is its parent's end. The
// key is a view into `key_storage` and lasts only until that string is changed or used for another
// node.
std::optional<VersionNode> parse_node(std::span<const std::uint8_t> block, std::size_t start,
                                      std::size_t limit, std::u16string& key_storage) {
  if (start > limit || limit - start < 6) return std::nullopt;
  VersionNode node;
  node.start = start;
  const std::size_t length = read_u16_le(block, start);
  // A length under 6 would not even cover the three header fields. Refusing it also guarantees
  // that a caller stepping from sibling to sibling moves forward.
  if (length < 6 || length > limit - start) return std::nullopt;
  node.end = start + length;
  node.value_length = read_u16_le(block, start + 2);
  node.text = read_u16_le(block, start + 4) == 1;
  std::size_t pos = start + 6;
  key_storage.clear();
  while (true) {
    if (node.end - pos < 2) return std::nullopt;
    const char16_t unit = read_u16_le(block, pos);
    pos += 2;
    if (unit == 0) break;
    key_storage.push_back(unit);
  }
  node.key = key_storage;
  // For a root at 0 with the 15-unit key VS_VERSION_INFO and a 52-byte value, the key ends at 6 +
  // 32 = 38, the value runs from 40 to 92 and the children start at 92. Clamping to node.end cuts
  // off a value length that claims too much.
  node.value_start = std::min(align4(pos, 0), node.end);
  const std::size_t value_bytes =
      node.text ? static_cast<std::size_t>(node.value_length) * 2 : node.value_length;
  node.value_end = std::min(node.value_start + value_bytes, node.end);
  node.children_start = std::min(align4(node.value_start + value_bytes, 0), node.end);
  return node;
}

}  // namespace

std::optional<VersionValue> query_version_value(std::span<const std::uint8_t> block,
                                                std::u16string_view sub_block) {
  std::u16string key;
  auto node = parse_node(block, 0, block.size(), key);
  if (!node) return std::nullopt;
  std::size_t pos = 0;
  while (pos < sub_block.size()) {
    while (pos < sub_block.size() && sub_block[pos] == u'\\') ++pos;
    // Extra separators are skipped, so "\" and an empty path both leave the root selected.
    if (pos >= sub_block.size()) break;
    std::size_t end = sub_block.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = sub_block.size();
    const std::u16string_view wanted = sub_block.substr(pos, end - pos);
    pos = end;
    std::optional<VersionNode> found;
    std::size_t child = node->children_start;
    std::u16string child_key;
    while (child < node->end) {
      auto candidate = parse_node(block, child, node->end, child_key);
      // Bytes that do not parse end the search at this level, since without a length the next
      // sibling cannot be found.
      if (!candidate) break;
      if (compare_names(candidate->key, wanted) == 0) {
        found = candidate;
        // child_key dies with this pass of the outer loop, so the name is copied to `key` and the
        // view pointed at the copy.
        key = child_key;
        found->key = key;
        break;
      }
      child = align4(candidate->end, 0);
    }
    if (!found) return std::nullopt;
    node = found;
  }
  VersionValue value;
  // The result is a view into the caller's block, which must outlive it.
  value.data = block.subspan(node->value_start, node->value_end - node->value_start);
  value.length = node->value_length;
  value.text = node->text;
  return value;
}

}  // namespace quorlane::platform::winside
