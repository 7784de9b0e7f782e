#pragma once
// Launch at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (else ~/.config/...),
// with the program's icon in the user's icon theme folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// What the entry starts the program with, and the icon it names.
struct AutostartOptions {
  // Variables set for the program (name, value), in this order; the entry
  // then runs it through env ("env NAME=value /path/to/program").
  std::vector<std::pair<std::string, std::string>> env;
  // The bytes of the program's icon, a PNG. The entry names it as
  // <data home>/icons/hicolor/256x256/apps/<identifier>.png, which is
  // written with these bytes when an entry is written and it is not there
  // yet. Unset, or when the icon cannot be written: no Icon key.
  std::function<Result<std::string>()> icon_png;
  // The XDG data home; without it, looked up on each call ($XDG_DATA_HOME,
  // else ~/.local/share).
  std::optional<std::filesystem::path> data_home;
};

class XdgAutostart final : public Autostart {
 public:
  // `program` is started with no arguments; `name` is the entry's Name.
  // Without `config_home` the configuration home is looked up on each call.
  XdgAutostart(std::string identifier, std::string name, std::filesystem::path program,
               std::optional<std::filesystem::path> config_home = std::nullopt,
               AutostartOptions options = {});

  // The entry written with an atomic replace; the folder is made if needed.
  Status enable() override;
  Status disable() override;
  // True when the entry exists and the session has not been told to skip
  // it (Hidden=true, or X-GNOME-Autostart-enabled=false, as the desktop's
  // own settings write it).
  Result<bool> is_enabled() override;

  // Where the entry lies now.
  [[nodiscard]] Result<std::filesystem::path> entry_path() const;
  // Where the icon the entry names lies now.
  [[nodiscard]] Result<std::filesystem::path> icon_path() const;

 private:
  // The icon file, written when it is missing; none when there is none.
  std::optional<std::filesystem::path> installed_icon() const;

  std::string identifier_;
  std::string name_;
  std::filesystem::path program_;
  std::optional<std::filesystem::path> config_home_;
  AutostartOptions options_;
};

// The text of the desktop entry that starts `program` with no arguments,
// with `env` set for it and naming `icon`, or why a path or value cannot
// be written into one (not UTF-8, a control character, a path that is not
// absolute, a variable name that is not one).
[[nodiscard]] Result<std::string> autostart_entry_text(
    std::string_view name, const std::filesystem::path& program,
    const std::vector<std::pair<std::string, std::string>>& env = {},
    const std::optional<std::filesystem::path>& icon = std::nullopt);

// The running program's own executable (/proc/self/exe); a file that was
// replaced while the program runs is named by its path, without the
// kernel's " (deleted)" mark.
[[nodiscard]] Result<std::filesystem::path> current_executable();

}  // namespace quorlane::platform::linux_backend
