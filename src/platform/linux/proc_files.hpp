#pragma once
// Small readers for /proc-style files, shared by the Linux backends.

#include <filesystem>
#include <optional>
#include <string>

namespace quorlane::platform::linux_backend {

// The whole file, or none when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_small_file(const std::filesystem::path& path);

// The target of a symbolic link, or none.
[[nodiscard]] std::optional<std::string> read_link(const std::filesystem::path& path);

}  // namespace quorlane::platform::linux_backend
