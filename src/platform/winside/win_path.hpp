#pragma once
// Windows path texts as pure text functions.
//
// The domain keeps paths as Windows texts ("C:\Program Files (x86)\Steam"),
// UTF-8 encoded. std::filesystem must never see them: on Linux it takes '\'
// for an ordinary character. These functions apply the Windows rules:
// '\' and '/' both separate components (only '\' after a verbatim "\\?\"
// prefix), a drive prefix "C:" compares without regard to letter case, a
// server-and-share prefix and every other component compare exactly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::platform::winside {

enum class PathPrefixKind {
  none,            // relative, or rooted without a drive ("\Games")
  drive,           // C:
  unc,             // \\server\share
  device,          // \\.\name
  verbatim,        // \\?\name
  verbatim_drive,  // \\?\C:
  verbatim_unc,    // \\?\UNC\server\share
};

struct PathPrefix {
  PathPrefixKind kind = PathPrefixKind::none;
  std::string_view text;    // the prefix as written
  char drive = 0;           // upper-case letter for drive kinds
  std::string_view server;  // unc kinds
  std::string_view share;   // unc kinds; verbatim and device: the name
};

struct PathComponent {
  std::string_view text;
  std::size_t end = 0;  // offset just past the component in the path text
};

// A path split the Windows way. `components` holds the named parts in
// order, ".." included; "." is dropped except as the first component of a
// path without root (and kept everywhere in a verbatim path); empty parts
// from repeated or trailing separators are dropped.
struct PathParts {
  PathPrefix prefix;
  bool has_root = false;     // a separator after the prefix (always for unc kinds)
  std::size_t root_end = 0;  // offset just past prefix and root separator
  std::vector<PathComponent> components;
};

[[nodiscard]] inline bool is_path_separator(char c) { return c == '\\' || c == '/'; }

[[nodiscard]] PathParts split_path(std::string_view path);

// The prefix alone, as split_path reads it.
[[nodiscard]] PathPrefix path_prefix(std::string_view path);

// Where a rooted drive path ("X:\...") splits into the folder that holds
// its last component and that component, read from the end without
// splitting the whole path. `folder` ends where split_path's component
// before the last one ends (the root, when there is none); nothing for
// other forms and for a path without components.
struct FolderAndLast {
  std::string_view folder;
  std::string_view last;
};
[[nodiscard]] std::optional<FolderAndLast> split_drive_folder(std::string_view path);

// True for a path that names one place whatever the current folder is:
// a drive with root, a UNC, device or verbatim path.
[[nodiscard]] bool is_absolute_path(std::string_view path);

[[nodiscard]] bool is_verbatim_path(std::string_view path);

// \\server\share and \\?\UNC\server\share.
[[nodiscard]] bool is_unc_path(std::string_view path);

// The drive letter (upper case) of "C:..." and "\\?\C:...".
[[nodiscard]] std::optional<char> drive_letter(std::string_view path);

// Joins `sub` onto `base` as Windows does:
//  - no '\' is added when `base` is empty, already ends in '\' or '/', or is
//    a bare drive such as "C:"; otherwise one '\' goes between them, and
//    `sub` is appended exactly as written (its '/' stay);
//  - after a verbatim base ("\\?\...") the components of `sub` are joined
//    with '\', "." components are dropped and ".." removes the last named
//    component;
//  - a `sub` with a drive or UNC prefix replaces `base`; a `sub` that starts
//    with a separator keeps only the prefix of `base`.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view sub);

// join_path of one folder and many names, the folder split once: a name
// that is one plain component (no separator, no ':', not "." or "..") is
// appended to what the folder joins to; any other goes through join_path.
class ChildPaths {
 public:
  explicit ChildPaths(std::string_view folder);
  [[nodiscard]] std::string of(std::string_view name) const;

 private:
  std::string folder_;
  std::string stem_;  // the folder joined with a plain name, without the name
};

// The last named component: trailing separators and "." are ignored; a
// drive prefix and the root are not named components; a path whose last
// component is ".." has none.
[[nodiscard]] std::optional<std::string_view> last_named_component(std::string_view path);

// The text after the last '.' of the last named component; none when the
// name has no '.', when its only '.' is its first character, or when there
// is no named component. "a." has the empty extension.
[[nodiscard]] std::optional<std::string_view> path_extension(std::string_view path);

// The path without its last component (a separator at the end does not
// count as one): "D:\Games\Racer\" gives "D:\Games", "D:\Games" gives "D:\";
// a drive root "D:\" and a bare drive "D:" have no parent.
[[nodiscard]] std::optional<std::string_view> parent_path(std::string_view path);

// Equality component by component (see split_path): both separators, runs
// of separators count as one, a trailing separator adds nothing, drive
// letters compare without regard to case, everything else exactly.
[[nodiscard]] bool paths_equal(std::string_view a, std::string_view b);

// The text without every '\' at its end ('/' stays).
[[nodiscard]] std::string_view trim_trailing_backslashes(std::string_view path);

}  // namespace quorlane::platform::winside
