#pragma once
// Launch at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (else ~/.config/...).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/autostart.hpp"

namespace quorlane::platform::linux_backend {

class XdgAutostart final : public Autostart {
 public:
  // `program` is started with no arguments; `name` is the entry's Name.
  // Without `config_home` the configuration home is looked up on each call.
  XdgAutostart(std::string identifier, std::string name, std::filesystem::path program,
               std::optional<std::filesystem::path> config_home = std::nullopt);

  // The entry written with an atomic replace; the folder is made if needed.
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  // True when the entry exists and the session has not been told to skip
  // it (Hidden=true, or X-GNOME-Autostart-enabled=false, as the desktop's
  // own settings write it).
  std::expected<bool, std::string> is_enabled() override;

  // Where the entry lies now.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> entry_path() const;

 private:
  std::string identifier_;
  std::string name_;
  std::filesystem::path program_;
  std::optional<std::filesystem::path> config_home_;
};

// The text of the desktop entry that starts `program` with no arguments,
// or why that path cannot be written into one (not UTF-8, a control
// character).
[[nodiscard]] std::expected<std::string, std::string> autostart_entry_text(std::string_view name,
                                                                           const std::filesystem::path& program);

// The running program's own executable (/proc/self/exe); a file that was
// replaced while the program runs is named by its path, without the
// kernel's " (deleted)" mark.
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace quorlane::platform::linux_backend
