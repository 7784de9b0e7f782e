/*
 * Takes Windows path texts apart and puts them together without touching a file system.
 * parse_prefix classifies the start of a path, split_path builds on it to find the root and the
 * components, and most of the other functions answer from that split. The prefix kind decides
 * which characters separate, so it has to be known before the rest is read. Results returned as
 * string views point into the caller's text and are valid only as long as that text is.
 */
#include "platform/winside/win_path.hpp"

#include <algorithm>

namespace quorlane::platform::winside {

namespace {

// ASCII only and independent of the locale, so bytes of multi-byte UTF-8 characters never count as
// drive letters.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool is_verbatim_kind(PathPrefixKind kind) {
  return kind == PathPrefixKind::verbatim || kind == PathPrefixKind::verbatim_drive ||
         kind == PathPrefixKind::verbatim_unc;
}

// Length of the part of `text` before the first separator.
std::size_t until_separator(std::string_view text, bool verbatim) {
  std::size_t i = 0;
  while (i < text.size() && !(verbatim ? text[i] == '\\' : is_path_separator(text[i]))) ++i;
  return i;
}

// Reads "server\share" into the prefix; returns the length it covers.
std::size_t server_and_share(std::string_view text, bool verbatim, PathPrefix& prefix) {
  const std::size_t server_len = until_separator(text, verbatim);
  prefix.server = text.substr(0, server_len);
  // No separator follows the server, so the share stays empty and the prefix ends with the server.
  if (server_len >= text.size()) return server_len;
  const std::string_view share_part = text.substr(server_len + 1);
  prefix.share = share_part.substr(0, until_separator(share_part, verbatim));
  // The separator between the two counts as well: "srv\data\a" gives 3 + 1 + 4 = 8.
  return server_len + 1 + prefix.share.size();
}

PathPrefix parse_prefix(std::string_view path) {
  PathPrefix prefix;
  // Has to be tested before the general form with two separators, which would match this text too.
  // Only backslashes count here: "//?/C:/x" is read further down as unc with the server "?" and
  // the share "C:".
  if (path.starts_with("\\\\?\\")) {
    const std::string_view rest = path.substr(4);
    // The backslash after "UNC" is required; without it the text is a plain verbatim name such as
    // "\\?\UNCLE".
    if (rest.size() >= 4 && upper(rest[0]) == 'U' && upper(rest[1]) == 'N' && upper(rest[2]) == 'C' &&
        rest[3] == '\\') {
      prefix.kind = PathPrefixKind::verbatim_unc;
      // 8 covers "\\?\" and "UNC\"; "\\?\UNC\srv\data\a" thus has a prefix of 8 + 8 = 16
      // characters.
      prefix.text = path.substr(0, 8 + server_and_share(rest.substr(4), true, prefix));
      return prefix;
    }
    if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':') {
      prefix.kind = PathPrefixKind::verbatim_drive;
      prefix.drive = upper(rest[0]);
      // The prefix ends at the colon; a backslash after it is left for split_path to report as the
      // root.
      prefix.text = path.substr(0, 6);
      return prefix;
    }
    prefix.kind = PathPrefixKind::verbatim;
    prefix.share = rest.substr(0, until_separator(rest, true));
    prefix.text = path.substr(0, 4 + prefix.share.size());
    return prefix;
  }
  if (path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) {
    const std::string_view rest = path.substr(2);
    // The dot must stand alone, so "\\.\COM1" is a device but "\\.srv\data" is a unc path.
    if (rest.size() >= 1 && rest[0] == '.' && (rest.size() == 1 || is_path_separator(rest[1]))) {
      const std::string_view name = rest.size() > 1 ? rest.substr(2) : std::string_view{};
      prefix.kind = PathPrefixKind::device;
      prefix.share = name.substr(0, until_separator(name, false));
      // "\\.\" takes four characters and a bare "\\." three; "\\.\COM1" gives 4 + 4 = 8.
      prefix.text = path.substr(0, (rest.size() > 1 ? 4 : 3) + prefix.share.size());
      return prefix;
    }
    prefix.kind = PathPrefixKind::unc;
    prefix.text = path.substr(0, 2 + server_and_share(rest, false, prefix));
    return prefix;
  }
  if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') {
    prefix.kind = PathPrefixKind::drive;
    prefix.drive = upper(path[0]);
    prefix.text = path.substr(0, 2);
  }
  return prefix;
}

}  // namespace

PathPrefix path_prefix(std::string_view path) { return parse_prefix(path); }

std::optional<FolderAndLast> split_drive_folder(std::string_view path) {
  constexpr std::size_t root_end = 3;  // "X:" and one separator
  // "C:a" is refused because it has no root, and so are verbatim paths, whose second character is
  // not a colon.
  if (path.size() < root_end || !is_letter(path[0]) || path[1] != ':' || !is_path_separator(path[2])) {
    return std::nullopt;
  }
  // The component that ends at or before `end`, passing over the empty
  // ones and ".", which split_path drops after a root; its start and end.
  const auto component_before =
      [path](std::size_t end) -> std::optional<std::pair<std::size_t, std::size_t>> {
    while (true) {
      while (end > root_end && is_path_separator(path[end - 1])) --end;
      if (end <= root_end) return std::nullopt;
      std::size_t start = end;
      while (start > root_end && !is_path_separator(path[start - 1])) --start;
      // Only a lone "." is passed over; ".." is returned like a name, as split_path does.
      if (path.substr(start, end - start) != ".") return std::pair{start, end};
      end = start;
    }
  };
  const auto last = component_before(path.size());
  if (!last) return std::nullopt;
  // Continues where the last component starts. In "C:\a\.\b\" the last one is "b" at 7 to 8; the
  // search then goes on from 7, skips "." and finds "a" at 3 to 4, so the folder is "C:\a".
  const auto before = component_before(last->first);
  // Without an earlier component the folder is the root with its separator, "C:\" and not "C:".
  const std::size_t folder_end = before ? before->second : root_end;
  return FolderAndLast{path.substr(0, folder_end), path.substr(last->first, last->second - last->first)};
}

PathParts split_path(std::string_view path) {
  PathParts parts;
  parts.prefix = parse_prefix(path);
  const bool verbatim = is_verbatim_kind(parts.prefix.kind);
  auto separator = [verbatim](char c) { return verbatim ? c == '\\' : is_path_separator(c); };
  std::size_t pos = parts.prefix.text.size();
  if (pos < path.size() && separator(path[pos])) {
    parts.has_root = true;
    ++pos;
  }
  if (parts.prefix.kind == PathPrefixKind::unc || parts.prefix.kind == PathPrefixKind::verbatim_unc ||
      parts.prefix.kind == PathPrefixKind::device || parts.prefix.kind == PathPrefixKind::verbatim) {
    // These kinds are rooted even when the text stops at the prefix, so "\\srv\data" and
    // "\\srv\data\" compare equal. root_end still marks what was really written.
    parts.has_root = true;
  }
  parts.root_end = pos;
  // A leading "." is also kept after a drive without root, as in "C:.\a".
  const bool keeps_leading_dot = !parts.has_root;
  // Room for the components of almost every path in one allocation.
  parts.components.reserve(16);
  bool first = true;
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !separator(path[end])) ++end;
    const std::string_view text = path.substr(pos, end - pos);
    if (!text.empty()) {
      if (text != "." || verbatim || (first && keeps_leading_dot)) {
        // The end offset lets parent_path cut the original text without rebuilding it.
        parts.components.push_back({text, end});
      }
      // Set after any non-empty part, so in ".\.\a" the first dot is kept and the second dropped.
      first = false;
    }
    // May step one past the end of the text, which ends the loop.
    pos = end + 1;
  }
  return parts;
}

bool is_absolute_path(std::string_view path) {
  const PathParts parts = split_path(path);
  switch (parts.prefix.kind) {
    case PathPrefixKind::none:
      return false;
    case PathPrefixKind::drive:
      // "C:a" depends on the current folder of drive C, so the letter alone is not enough.
      return parts.has_root;
    default:
      return true;
  }
}

bool is_verbatim_path(std::string_view path) { return path.starts_with("\\\\?\\"); }

bool is_unc_path(std::string_view path) {
  const PathPrefixKind kind = parse_prefix(path).kind;
  return kind == PathPrefixKind::unc || kind == PathPrefixKind::verbatim_unc;
}

std::optional<char> drive_letter(std::string_view path) {
  const PathPrefix prefix = parse_prefix(path);
  if (prefix.kind == PathPrefixKind::drive || prefix.kind == PathPrefixKind::verbatim_drive)
    return prefix.drive;
  return std::nullopt;
}

std::string join_path(std::string_view base, std::string_view sub) {
  const PathParts sub_parts = split_path(sub);
  // Even a prefix without root replaces the base: joining "D:b" to "C:\a" gives "D:b".
  if (sub_parts.prefix.kind != PathPrefixKind::none) return std::string(sub);

  const PathParts base_parts = split_path(base);
  // An empty sub skips the normalising and takes the plain path below, which only adds a backslash
  // when the base does not end in a separator.
  if (is_verbatim_kind(base_parts.prefix.kind) && !sub.empty()) {
    // Verbatim paths are taken as they are by the system, so the join
    // itself does the normalising.
    std::vector<std::string_view> names;
    for (const PathComponent& c : base_parts.components) names.push_back(c.text);
    if (sub_parts.has_root) names.clear();
    // sub is split by the ordinary rules, so its "/" separates too: "\\?\C:\a\b" joined with
    // "..\c/d" gives "\\?\C:\a\c\d".
    for (const PathComponent& c : sub_parts.components) {
      if (c.text == ".") continue;
      if (c.text == "..") {
        // A ".." with nothing left to remove is ignored, so the result cannot climb above the
        // prefix. Dots that the base itself contains are literal names there and are not removed.
        if (!names.empty() && names.back() != "." && names.back() != "..") names.pop_back();
        continue;
      }
      names.push_back(c.text);
    }
    std::string out(base_parts.prefix.text);
    const bool drive_only = base_parts.prefix.kind == PathPrefixKind::verbatim_drive;
    // A verbatim drive gets its root only if one side had it; the other verbatim kinds need the
    // backslash between prefix and names.
    if (!drive_only || base_parts.has_root || sub_parts.has_root) out.push_back('\\');
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out.push_back('\\');
      out.append(names[i]);
    }
    return out;
  }

  // The components of the base are dropped: "C:\a" joined with "\b" gives "C:\b".
  if (sub_parts.has_root) {
    std::string out(base_parts.prefix.text);
    out.append(sub);
    return out;
  }

  std::string out(base);
  // "C:" joined with "a" must stay "C:a"; a backslash would turn a path relative to the drive's
  // current folder into a rooted one.
  const bool bare_drive = base_parts.prefix.kind == PathPrefixKind::drive && base.size() == 2;
  if (!base.empty() && !is_path_separator(base.back()) && !bare_drive) out.push_back('\\');
  out.append(sub);
  return out;
}

// Joining a one-letter name and removing it again leaves the choice of separator to join_path:
// "C:\Games" gives the stem "C:\Games\", while "C:" stays "C:".
ChildPaths::ChildPaths(std::string_view folder) : folder_(folder), stem_(join_path(folder, "x")) {
  stem_.pop_back();
}

std::string ChildPaths::of(std::string_view name) const {
  // These names could change the join instead of just extending it: "D:" is read as a prefix, and
  // a verbatim folder resolves ".." and turns "/" into a backslash.
  const bool plain =
      !name.empty() && name != "." && name != ".." &&
      std::none_of(name.begin(), name.end(), [](char c) { return c == '\\' || c == '/' || c == ':'; });
  if (!plain) return join_path(folder_, name);
  std::string path;
  path.reserve(stem_.size() + name.size());
  path = stem_;
  path.append(name);
  return path;
}

std::optional<std::string_view> last_named_component(std::string_view path) {
  const PathParts parts = split_path(path);
  if (parts.components.empty()) return std::nullopt;
  const std::string_view last = parts.components.back().text;
  // A "." can be last only where split_path keeps it, as the first part of a path without root or
  // in a verbatim path.
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  const auto name = last_named_component(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // "a.tar.gz" gives "gz", while ".profile" has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string_view> parent_path(std::string_view path) {
  const PathParts parts = split_path(path);
  if (parts.components.empty()) return std::nullopt;
  // A single component leaves the prefix and root; for a relative "Games" that is an empty text,
  // not nothing.
  if (parts.components.size() == 1) return path.substr(0, parts.root_end);
  // Cutting at the end of the component before the last also drops the separators between them:
  // "D:\Games\Racer\" is cut at 8, giving "D:\Games".
  return path.substr(0, parts.components[parts.components.size() - 2].end);
}

bool paths_equal(std::string_view a, std::string_view b) {
  const PathParts x = split_path(a);
  const PathParts y = split_path(b);
  // Different spellings of one place are not equal: "C:\a" differs from "\\?\C:\a", and "C:a" from
  // "C:\a".
  if (x.prefix.kind != y.prefix.kind || x.has_root != y.has_root) return false;
  switch (x.prefix.kind) {
    case PathPrefixKind::none:
      break;
    case PathPrefixKind::drive:
    case PathPrefixKind::verbatim_drive:
      // parse_prefix has already upper-cased both letters, so a plain comparison ignores case.
      if (x.prefix.drive != y.prefix.drive) return false;
      break;
    case PathPrefixKind::unc:
    case PathPrefixKind::verbatim_unc:
      if (x.prefix.server != y.prefix.server || x.prefix.share != y.prefix.share) return false;
      break;
    case PathPrefixKind::device:
    case PathPrefixKind::verbatim:
      if (x.prefix.share != y.prefix.share) return false;
      break;
  }
  if (x.components.size() != y.components.size()) return false;
  for (std::size_t i = 0; i < x.components.size(); ++i) {
    if (x.components[i].text != y.components[i].text) return false;
  }
  return true;
}

// Removes the root's backslash as well: "C:\" becomes "C:", which is no longer an absolute path.
std::string_view trim_trailing_backslashes(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

}  // namespace quorlane::platform::winside
