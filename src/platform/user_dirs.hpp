#pragma once
// The per-user data directory (every file the program writes lies under
// it), the user's configuration home and the user's desktop folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::platform {

// The XDG data home ($XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share) joined with `identifier`, e.g. "com.quorlane.pc".
// Fails with "unknown path" when neither variable gives a base.
[[nodiscard]] Result<std::filesystem::path> per_user_data_dir(std::string_view identifier);

// The same rule on given values of XDG_DATA_HOME and HOME (none: unset).
[[nodiscard]] Result<std::filesystem::path> per_user_data_dir(std::string_view identifier,
                                                              std::optional<std::string_view> xdg_data_home,
                                                              std::optional<std::string_view> home);

// The XDG configuration home: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config; "unknown path" without either.
[[nodiscard]] Result<std::filesystem::path> user_config_dir();
[[nodiscard]] Result<std::filesystem::path> user_config_dir(std::optional<std::string_view> xdg_config_home,
                                                            std::optional<std::string_view> home);

// Makes `folder` and gives it mode 0700, also when it was there with
// another mode: a folder only its user may enter. Missing parents are made
// 0700 as well. Answers the failing step and the OS error.
[[nodiscard]] Status make_private_folder(const std::filesystem::path& folder);

// The user's desktop folder: XDG_DESKTOP_DIR of `config_home`/user-dirs.dirs
// ("$HOME/..." or an absolute path), else `home`/Desktop.
[[nodiscard]] std::filesystem::path desktop_dir(const std::filesystem::path& home,
                                                const std::filesystem::path& config_home);

}  // namespace quorlane::platform
