/*
 * Decides which names from a manifest or an archive may become paths, working on the text alone
 * without touching the disk. Manifest paths are split at both kinds of slash and rebuilt from
 * their accepted components, and extractTo must also keep clear of the runtime folder's own names.
 * Archive entry names go through a separate function with its own messages, where an empty result
 * is allowed. The check of extractTo and the naming of the working folders share one extension
 * helper, so they agree on the names.
 */
#include "mobile/assets/path_rules.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::mobile::assets {
namespace {

bool is_control(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20, so UTF-8
  // names would be refused without the cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool has_control(std::string_view text) {
  for (const char c : text) {
    if (is_control(c)) return true;
  }
  return false;
}

bool is_drive_prefix(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The loop runs one past the end so that the last component is closed too. Empty parts are
// dropped: "a//b\" gives "a" and "b". The views point into `text`.
std::vector<std::string_view> components_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The component rules shared by extractTo and entryFile.
Result<std::filesystem::path> checked_relative(std::string_view what, std::string_view text) {
  if (has_control(text)) return std::unexpected(fmt::format("{} holds a NUL or control character", what));
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) {
    return std::unexpected(fmt::format("{} `{}` is not relative", what, platform::echo_text(text)));
  }
  if (is_drive_prefix(text))
    return std::unexpected(fmt::format("{} `{}` names a drive", what, platform::echo_text(text)));
  std::filesystem::path out;
  for (const std::string_view part : components_of(text)) {
    if (part == "..")
      return std::unexpected(fmt::format("{} `{}` climbs out with `..`", what, platform::echo_text(text)));
    if (part == ".") continue;
    // Rebuilding from components normalises the path: "a/./b\c" becomes a/b/c.
    out /= std::string(part);
  }
  // Empty text, "." and "./" end up here, so a successful result is never an empty path.
  if (out.empty())
    return std::unexpected(
        fmt::format("{} `{}` names no folder or file of its own", what, platform::echo_text(text)));
  return out;
}

std::string extension_replaced(std::string_view name, std::string_view extension) {
  // Only the last extension is replaced: "a.b.c" with "tmp" gives "a.b.tmp". A leading dot does
  // not start an extension, so ".cache" gives ".cache.tmp".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}.{}", name, extension);
  return fmt::format("{}.{}", name.substr(0, dot), extension);
}

}  // namespace

bool is_reserved_runtime_name(std::string_view name) {
  // installed.json is written through ".installed.json.tmp-<pid>-<n>".
  return name == "downloads" || name == "installed.json" || name == "installed.json.tmp" ||
         name.starts_with(".installed.json.tmp");
}

// The id becomes part of a file name in the download cache, so it must not be able to form a path
// of several components.
Status check_asset_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("asset id is empty"));
  if (has_control(id)) return std::unexpected(std::string("asset id holds a NUL or control character"));
  if (id.find_first_of("/\\:") != std::string_view::npos) {
    return std::unexpected(
        fmt::format("asset id `{}` holds a path separator or ':'", platform::echo_text(id)));
  }
  return {};
}

Result<std::filesystem::path> checked_extract_to(std::string_view extract_to) {
  auto relative = checked_relative("extractTo", extract_to);
  if (!relative) return relative;
  // There is a first component to read, because checked_relative refuses empty paths.
  const std::string first = relative->begin()->string();
  if (is_reserved_runtime_name(first)) {
    return std::unexpected(fmt::format("extractTo `{}` names the runtime folder's own `{}`",
                                       platform::echo_text(extract_to), platform::echo_text(first)));
  }
  const std::string last = relative->filename().string();
  for (const char* extension : {"tmp", "prev"}) {
    const std::string sibling = extension_replaced(last, extension);
    // For "foo.tmp" the staging folder would be the destination itself, and extraction clears
    // staging before it fills it.
    if (sibling == last) {
      return std::unexpected(fmt::format("extractTo `{}` ends in `.{}`, the name of its own working folder",
                                         platform::echo_text(extract_to), extension));
    }
    // Only a single-component path has its working folders directly in the runtime folder.
    // "installed.json.x" is not reserved itself, but its sibling "installed.json.tmp" is.
    if (std::next(relative->begin()) == relative->end() && is_reserved_runtime_name(sibling)) {
      return std::unexpected(fmt::format("extractTo `{}` would work in the runtime folder's own `{}`",
                                         platform::echo_text(extract_to), platform::echo_text(sibling)));
    }
  }
  return relative;
}

// No reserved names apply here, as the entry file lies inside the asset's own folder.
Result<std::filesystem::path> checked_entry_file(std::string_view entry_file) {
  return checked_relative("entryFile", entry_file);
}

// Repeats both checks on every call, so a record with a bad path gives no path at all; the reason
// is dropped.
std::optional<std::filesystem::path> asset_entry_path(const std::filesystem::path& root,
                                                      std::string_view extract_to,
                                                      std::string_view entry_file) {
  auto folder = checked_extract_to(extract_to);
  auto file = checked_entry_file(entry_file);
  if (!folder || !file) return std::nullopt;
  return root / *folder / *file;
}

// Nothing returned means the name is accepted. `out` is filled as the parts are read, so after a
// refusal it may hold the first few and must not be used. Accepted but empty means the folder
// itself, as for "./".
std::optional<std::string> refuse_entry_name(std::string_view name, std::filesystem::path& out) {
  out.clear();
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return std::string("its name holds a NUL character");
    if (byte < 0x20 || byte == 0x7f) return std::string("its name holds a control character");
  }
  if (!name.empty() && (name.front() == '/' || name.front() == '\\'))
    return std::string("its name is absolute");
  // Broader than is_drive_prefix: any character before the colon counts, so "1:x" is refused too.
  if (name.size() >= 2 && name[1] == ':') return std::string("its name starts with a drive");
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    const std::string_view part = name.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::string("its name climbs out of its folder with `..`");
    out /= std::string(part);
  }
  return std::nullopt;
}

// For "x/y.d/" the loop strips the trailing separator, and "tmp" then gives "x/y.tmp".
std::filesystem::path sibling_with_extension(const std::filesystem::path& destination,
                                             std::string_view extension) {
  std::filesystem::path base = destination;
  // A trailing separator or "." component does not count.
  while (!base.empty() && (base.filename().empty() || base.filename() == ".")) {
    std::filesystem::path parent = base.parent_path();
    // The parent of a root is the root itself, so without this stop the loop would not end.
    if (parent == base) break;
    base = std::move(parent);
  }
  return base.parent_path() / extension_replaced(base.filename().string(), extension);
}

}  // namespace quorlane::mobile::assets
