#pragma once
// A short private folder for a Unix socket. A socket's path holds at most
// 107 bytes, so a socket whose natural place lies too deep (a long runtime
// or data folder) gets a folder of its own with a short name:
//   <runtime folder>/<stem>-<hash>      when that folder is fit for it
//   /tmp/<stem>-<uid>-<hash>            otherwise
// <hash>: 16 hex digits of the FNV-1a 64 hash of a key that tells the
// sockets of one kind apart (the path the socket stands for).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::platform {

// The longest path a Unix socket can be bound to or reached by.
inline constexpr std::size_t kMaxSocketPath = 107;

// The folder for the socket `socket_name` of `key`: in `runtime_dir` when
// that names an absolute folder (links followed) of this user that nobody
// else may enter and the socket's path fits there, else in /tmp.
[[nodiscard]] std::filesystem::path short_socket_folder(const std::optional<std::string>& runtime_dir,
                                                        std::string_view stem, std::string_view key,
                                                        std::string_view socket_name);

// Makes `folder` (its parent must be there) a folder only this user may
// enter: made with mode 0700, or found as a folder of this user, never a
// link, and given that mode. Answers the OS error's text, or
// "<folder> is not a folder of this user".
[[nodiscard]] Status make_socket_folder(const std::filesystem::path& folder);

}  // namespace quorlane::platform
