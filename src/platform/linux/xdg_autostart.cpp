/*
 * Writes, removes and reads back the desktop entry that makes the session start a program at
 * login. enable() first puts the icon file in place when it is missing, builds the entry's text
 * from the paths and variables, and replaces the entry; disable() deletes it; is_enabled() reads
 * it and looks for the keys that switch it off. These three take the location from entry_path(),
 * and whether the entry is on is kept nowhere but in that file, so a change made by the desktop's
 * settings shows at the next call.
 */
#include "platform/linux/xdg_autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <sstream>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::platform::linux_backend {
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

// One Exec argument: always quoted; inside the quotes '"', '`', '$' and '\'
// are escaped, and '%' (a field code otherwise) is doubled. The value as a
// whole is a desktop-entry string, whose own escape doubles every '\'.
std::string exec_argument(std::string_view arg) {
  // The argument's own quoting comes first and the string escape second, because a reader undoes
  // them in the opposite order. For a$b the first pass gives "a\$b" and the second "a\\$b"; a
  // single backslash in the argument ends up as four.
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A carriage return is cut only at the end, so a line from a file with CRLF line ends still
  // matches the group header and the key values.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Whether the entry's main group tells the session to skip it.
bool entry_skipped(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool in_group = false;
  // Stays false unless a key says otherwise, so an entry with neither key, or an empty file, is
  // not skipped.
  bool skipped = false;
  while (std::getline(lines, line)) {
    const std::string_view l = trim(line);
    if (l.starts_with('[')) {
      // Set anew at each header, so the same keys in another group of the file do not count.
      in_group = l == kGroup;
      continue;
    }
    if (!in_group) continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(l.substr(0, eq));
    const std::string_view value = trim(l.substr(eq + 1));
    if (key == "Hidden") skipped = value == "true";
    if (key == "X-GNOME-Autostart-enabled" && value == "false") skipped = true;
  }
  return skipped;
}

}  // namespace

namespace {

// Why `text` cannot stand in an entry: a control character, or not UTF-8.
std::optional<std::string> unfit_text(std::string_view what, std::string_view text) {
  // The bytes must be unsigned: where char is signed, each byte of a non-ASCII letter would be
  // negative, fall below 0x20 and be refused. A line feed is among the refused characters, since
  // it would end the value and begin another line of the entry.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return fmt::format("{} {} holds a control character", what, utf8_lossy(text, true));
  }
  // The text passes only if the lossy conversion gives it back unchanged.
  if (utf8_lossy(text) != text) return fmt::format("{} {} is not UTF-8", what, utf8_lossy(text));
  return std::nullopt;
}

std::optional<std::string> unfit_path(std::string_view what, const std::filesystem::path& path) {
  // The text check comes first, so the message below quotes only a path already known to be
  // printable UTF-8.
  if (auto unfit = unfit_text(what, path.native())) return unfit;
  if (!path.is_absolute()) return fmt::format("{} {} is not absolute", what, path.native());
  return std::nullopt;
}

// A name as the shell and env take one: a letter or '_', then letters,
// digits and '_'.
bool variable_name(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // The empty name is refused before front() is called, which needs at least one character. A1 and
  // _x pass, 1A does not.
  if (name.empty() || !letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// A desktop-entry string value: its one escape doubles every '\'.
std::string string_value(std::string_view text) {
  std::string value;
  for (const char c : text) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

Result<std::string> autostart_entry_text(std::string_view name, const std::filesystem::path& program,
                                         const std::vector<std::pair<std::string, std::string>>& env,
                                         const std::optional<std::filesystem::path>& icon) {
  if (auto unfit = unfit_path("the program path", program)) return std::unexpected(std::move(*unfit));
  std::string exec;
  if (!env.empty()) {
    exec = "env ";
    for (const auto& [variable, value] : env) {
      // env splits its argument at the first '=', so a name holding one would set another variable
      // than the one meant.
      if (!variable_name(variable)) {
        return std::unexpected(
            fmt::format("{} is not the name of an environment variable", utf8_lossy(variable, true)));
      }
      if (auto unfit = unfit_text("the value of " + variable, value))
        return std::unexpected(std::move(*unfit));
      // Name and value share one quoted argument, so a value with spaces stays whole: X set to "a
      // b" for /opt/p gives env "X=a b" "/opt/p".
      exec += exec_argument(variable + "=" + value) + " ";
    }
  }
  exec += exec_argument(program.native());
  std::string icon_line;
  if (icon) {
    // An unfit icon path fails the whole entry; only an absent icon leaves the key out.
    if (auto unfit = unfit_path("the icon path", *icon)) return std::unexpected(std::move(*unfit));
    icon_line = "Icon=" + string_value(icon->native()) + "\n";
  }
  // icon_line carries its own line feed, so without an icon its place leaves no blank line.
  return fmt::format(
      "{}\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "{}"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      kGroup, name, exec, icon_line);
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("the program's own path: {}", os_error_text(ec)));
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = exe.native();
  // The mark is dropped only if a file exists at the shorter path: "/opt/p (deleted)" becomes
  // /opt/p when a new /opt/p is there. Otherwise the link's text is returned as read.
  if (text.ends_with(kDeleted)) {
    std::filesystem::path named(text.substr(0, text.size() - kDeleted.size()));
    if (std::filesystem::exists(named, ec)) return named;
  }
  return exe;
}

XdgAutostart::XdgAutostart(std::string identifier, std::string name, std::filesystem::path program,
                           std::optional<std::filesystem::path> config_home, AutostartOptions options)
    : identifier_(std::move(identifier)),
      name_(std::move(name)),
      program_(std::move(program)),
      config_home_(std::move(config_home)),
      options_(std::move(options)) {}

Result<std::filesystem::path> XdgAutostart::icon_path() const {
  // Both branches must have one type, hence the explicit Result around the given folder.
  auto icons = options_.data_home ? Result<std::filesystem::path>(*options_.data_home / "icons")
                                  : per_user_data_dir("icons");
  if (!icons) return std::unexpected(fmt::format("the icon folder: the data home: {}", icons.error()));
  return *icons / "hicolor" / "256x256" / "apps" / (identifier_ + ".png");
}

// Each failure here is logged and gives no icon instead of an error, so a missing picture never
// keeps enable() from writing the entry.
std::optional<std::filesystem::path> XdgAutostart::installed_icon() const {
  if (!options_.icon_png) return std::nullopt;
  auto path = icon_path();
  if (!path) {
    log_line("[autostart] " + path.error());
    return std::nullopt;
  }
  struct stat info {};
  // A regular file already there is used as it is, without asking for the icon's bytes; new bytes
  // therefore do not replace an icon installed earlier.
  if (::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode)) return *path;
  auto png = options_.icon_png();
  if (!png) {
    log_line(fmt::format("[autostart] the icon {}: {}", path->string(), png.error()));
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) {
    log_line(fmt::format("[autostart] create {}: {}", path->parent_path().string(), os_error_text(ec)));
    return std::nullopt;
  }
  remove_stale_temporaries(*path);
  if (auto written = write_file_atomically(*path, *png); !written) {
    log_line(fmt::format("[autostart] the icon {}: {}", path->string(), written.error()));
    return std::nullopt;
  }
  return *path;
}

// The file name depends on the identifier alone, so two objects with the same identifier and
// configuration home manage the same entry.
Result<std::filesystem::path> XdgAutostart::entry_path() const {
  auto home = config_home_ ? Result<std::filesystem::path>(*config_home_) : user_config_dir();
  if (!home)
    return std::unexpected(fmt::format("the autostart folder: the configuration home: {}", home.error()));
  return *home / "autostart" / (identifier_ + ".desktop");
}

// Writes the entry afresh even if one exists. The new text has no Hidden key and sets
// X-GNOME-Autostart-enabled=true, so an entry that the desktop's settings had switched off is on
// again.
Status XdgAutostart::enable() {
  QUORLANE_TRY(path, entry_path());
  auto text = autostart_entry_text(name_, program_, options_.env, installed_icon());
  if (!text) return std::unexpected(fmt::format("cannot start the program at login: {}", text.error()));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec)
    return std::unexpected(fmt::format("create {}: {}", path->parent_path().string(), os_error_text(ec)));
  remove_stale_temporaries(*path);
  // The entry lies in the desktop's folder, not the data folder: readable
  // as desktop entries are.
  return write_file_atomically(*path, *text, 0644);
}

Status XdgAutostart::disable() {
  QUORLANE_TRY(path, entry_path());
  remove_stale_temporaries(*path);
  // A file that is already gone counts as success, so disabling twice is no error. The icon file
  // stays.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("remove {}: {}", path->string(), last_os_error_text()));
  }
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  QUORLANE_TRY(path, entry_path());
  // A desktop entry is a few lines; far more is no entry of ours.
  constexpr std::uint64_t kEntryLimit = 1 * kMiB;
  auto text = read_whole_file(*path, kEntryLimit);
  if (!text) {
    // Only a missing file means "off"; other read errors go to the caller, who could otherwise
    // take an unreadable entry for a disabled one.
    if (text.error() == ENOENT) return false;
    return std::unexpected(fmt::format("read {}: {}", path->string(), os_error_text(text.error())));
  }
  return !entry_skipped(*text);
}

}  // namespace quorlane::platform::linux_backend
