#pragma once
// Where an asset may put its files: every path an asset names stays inside
// its own folder below the runtime folder.
//
//   id         used inside file names ("<id>.bin"): not empty, none of '/',
//              '\', ':', no NUL or other control character
//   extractTo  a folder strictly inside the runtime folder: relative (no root
//              separator, no drive, UNC or device prefix), components split
//              at '/' and '\', none of them "..", at least one that is not
//              ".", no NUL or control character; its first component is
//              none of the runtime folder's own entries ("downloads",
//              "installed.json" and its temporaries); its staging and
//              previous-copy folders (the last name with the extension
//              "tmp" / "prev") are neither itself nor such an entry
//   entryFile  a file inside extractTo under the same component rules
//
// A value that breaks a rule is answered with a text saying which and why.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::mobile::assets {

[[nodiscard]] Status check_asset_id(std::string_view id);

// The relative path of an extractTo value (components joined with '/',
// "." components dropped), or why it is refused.
[[nodiscard]] Result<std::filesystem::path> checked_extract_to(std::string_view extract_to);
[[nodiscard]] Result<std::filesystem::path> checked_entry_file(std::string_view entry_file);

// root / extractTo / entryFile, or nothing when either breaks the rules.
[[nodiscard]] std::optional<std::filesystem::path> asset_entry_path(const std::filesystem::path& root,
                                                                    std::string_view extract_to,
                                                                    std::string_view entry_file);

// The staging and previous-copy folders of a destination: its last plain
// name with the extension replaced by "tmp" / "prev" (".tmp" / ".prev"
// appended when it has none), beside it.
[[nodiscard]] std::filesystem::path sibling_with_extension(const std::filesystem::path& destination,
                                                           std::string_view extension);

// An archive entry's name: the reason it is refused (a NUL or control
// character, a root separator, a drive, a ".." component), or nothing when
// it may be written; then `out` holds it relative to the asset's folder
// (components split at '/' and '\', "." dropped; empty for a name such as
// "./" that names the folder itself).
[[nodiscard]] std::optional<std::string> refuse_entry_name(std::string_view name, std::filesystem::path& out);

// The runtime folder's own entries, which no asset may name.
[[nodiscard]] bool is_reserved_runtime_name(std::string_view name);

}  // namespace quorlane::mobile::assets
