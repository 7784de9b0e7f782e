#pragma once
// How the program is installed here: the running executable and its
// version, the product's executables in its install folders, and the
// product's desktop entries with their targets. Gathered natively (no
// interpreter): the executable from /proc/self/exe, the folders it lies in
// and the usual Linux install locations, `Quorlane*.desktop` entries in the
// XDG application, autostart and desktop folders. A version text comes
// from the ".quorlane.version" section that the program's ELF file carries.
//
// When gathering fails the answer is a fallback built from the executable's
// path alone. Both package versions are always the host's own version.
// Every answer is logged on standard error, one "[install-diagnostics]"
// line per item.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::desktop {

struct InstallRegistryEntry {
  std::string registryPath;
  std::optional<std::string> displayName;
  std::optional<std::string> displayVersion;
  std::optional<std::string> installLocation;
  std::optional<std::string> displayIcon;
  std::optional<std::string> uninstallString;
  friend bool operator==(const InstallRegistryEntry&, const InstallRegistryEntry&) = default;
};

inline auto wire_record(wire::Tag<InstallRegistryEntry>) {
  using E = InstallRegistryEntry;
  return wire::record<E>("InstallRegistryEntry", wire::required("registryPath", &E::registryPath),
                         wire::defaulted("displayName", &E::displayName),
                         wire::defaulted("displayVersion", &E::displayVersion),
                         wire::defaulted("installLocation", &E::installLocation),
                         wire::defaulted("displayIcon", &E::displayIcon),
                         wire::defaulted("uninstallString", &E::uninstallString));
}

struct ExecutableEntry {
  std::string path;
  std::optional<std::string> productVersion;
  std::optional<std::string> fileVersion;
  friend bool operator==(const ExecutableEntry&, const ExecutableEntry&) = default;
};

inline auto wire_record(wire::Tag<ExecutableEntry>) {
  using E = ExecutableEntry;
  return wire::record<E>("ExecutableEntry", wire::required("path", &E::path),
                         wire::defaulted("productVersion", &E::productVersion),
                         wire::defaulted("fileVersion", &E::fileVersion));
}

struct ShortcutEntry {
  std::string path;
  std::optional<std::string> targetPath;
  std::optional<std::string> arguments;
  std::optional<std::string> targetVersion;
  friend bool operator==(const ShortcutEntry&, const ShortcutEntry&) = default;
};

inline auto wire_record(wire::Tag<ShortcutEntry>) {
  using E = ShortcutEntry;
  return wire::record<E>(
      "ShortcutEntry", wire::required("path", &E::path), wire::defaulted("targetPath", &E::targetPath),
      wire::defaulted("arguments", &E::arguments), wire::defaulted("targetVersion", &E::targetVersion));
}

struct InstallDiagnostics {
  std::string currentExePath;
  std::optional<std::string> currentExeProductVersion;
  std::optional<std::string> currentExeFileVersion;
  std::string hostPackageVersion;
  std::string frameworkPackageVersion;
  std::vector<InstallRegistryEntry> installRegistryEntries;
  std::vector<ExecutableEntry> discoveredExecutables;
  std::vector<ShortcutEntry> shortcuts;
  friend bool operator==(const InstallDiagnostics&, const InstallDiagnostics&) = default;
};

inline auto wire_record(wire::Tag<InstallDiagnostics>) {
  using D = InstallDiagnostics;
  return wire::record<D>("InstallDiagnostics", wire::required("currentExePath", &D::currentExePath),
                         wire::defaulted("currentExeProductVersion", &D::currentExeProductVersion),
                         wire::defaulted("currentExeFileVersion", &D::currentExeFileVersion),
                         wire::required("hostPackageVersion", &D::hostPackageVersion),
                         wire::required("frameworkPackageVersion", &D::frameworkPackageVersion),
                         wire::required("installRegistryEntries", &D::installRegistryEntries),
                         wire::required("discoveredExecutables", &D::discoveredExecutables),
                         wire::required("shortcuts", &D::shortcuts));
}

// The version texts an ELF file carries in its ".quorlane.version" section.
struct FileVersions {
  std::optional<std::string> product;
  std::optional<std::string> file;
};
[[nodiscard]] FileVersions read_file_versions(const std::filesystem::path& path);

// Where to look.
struct InstallProbe {
  // The running executable (the path it is known by, and a way to read it).
  std::optional<std::string> exe_path_text;
  std::filesystem::path exe_file;  // "/proc/self/exe" for the program
  std::vector<std::filesystem::path> install_folders;
  std::vector<std::filesystem::path> shortcut_folders;
  std::vector<std::filesystem::path> program_path;  // PATH, for bare program names in Exec=
};

// The probe of this process: /proc/self/exe, the usual install locations
// under /opt, /usr and the user's home, the XDG application and autostart
// folders and the desktop folder, from the environment.
[[nodiscard]] InstallProbe install_probe_from_environment();

// The text a path gives, "unknown" for none.
[[nodiscard]] std::string exe_path_text(const InstallProbe& probe);

// Walks the probe's folders.
[[nodiscard]] Result<InstallDiagnostics> gather_install_diagnostics(const InstallProbe& probe);

// The answer when gathering fails: the executable alone.
[[nodiscard]] InstallDiagnostics fallback_install_diagnostics(const std::string& exe_text);

// The "[install-diagnostics]" lines of an answer, each ending in a line feed.
[[nodiscard]] std::string install_diagnostics_log(const InstallDiagnostics& diagnostics);

// A text quoted as the log shows it: "...", with \\ \" \t \r \n \0 and
// \u{...} for what is not printable.
[[nodiscard]] std::string debug_quoted(std::string_view text);

using InstallGatherer = std::function<Result<InstallDiagnostics>()>;

// The body of `desktop_install_diagnostics`: the gathered record or the
// fallback, both package versions set to `version`, and its log lines.
[[nodiscard]] InstallDiagnostics desktop_install_diagnostics(const InstallGatherer& gather,
                                                             const std::string& exe_text,
                                                             std::string_view version);

// The parts of an Exec= value: the program and the rest of the line.
struct ExecLine {
  std::string program;
  std::string arguments;
};
[[nodiscard]] std::optional<ExecLine> split_exec_line(std::string_view exec);

}  // namespace quorlane::desktop
