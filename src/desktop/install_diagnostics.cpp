#include "desktop/install_diagnostics.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionSection = ".quorlane.version";
constexpr std::string_view kProductName = "quorlane";
// A walk of one folder stops at this depth and after this many entries, so
// an executable started from a large folder (a home, a download folder)
// does not make the command walk all of it.
constexpr int kMaxDepth = 6;
constexpr std::size_t kMaxEntries = 50'000;

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string path_text(const fs::path& path) { return platform::utf8_lossy(path.native()); }

// ---------------------------------------------------------------- ELF

std::uint64_t field(const unsigned char* p, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = size; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Exactly `size` bytes at `offset` into `out`.
bool read_exactly(const platform::ReadableFile& file, std::uint64_t offset, void* out, std::size_t size) {
  const auto got = file.read_at(offset, {static_cast<std::uint8_t*>(out), size});
  return got && *got == size;
}

// The content of the named section of a little-endian ELF file.
std::optional<std::string> elf_section(const fs::path& path, std::string_view name) {
  const auto file = platform::open_readable_file(path.c_str(), platform::own_refused_files());
  if (!file) return std::nullopt;
  std::array<unsigned char, 64> header{};
  if (!read_exactly(*file, 0, header.data(), 52)) return std::nullopt;
  (void)read_exactly(*file, 52, header.data() + 52, 12);
  if (std::memcmp(header.data(),
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      header[5] != 1)
    return std::nullopt;
  const bool wide = header[4] == 2;
  if (!wide && header[4] != 1) return std::nullopt;
  const std::uint64_t shoff = wide ? field(&header[0x28], 8) : field(&header[0x20], 4);
  const std::size_t shentsize = field(&header[wide ? 0x3a : 0x2e], 2);
  const std::size_t shnum = field(&header[wide ? 0x3c : 0x30], 2);
  const std::size_t shstrndx = field(&header[wide ? 0x3e : 0x32], 2);
  if (shoff == 0 || shnum == 0 || shnum > 4096 || shstrndx >= shnum || shentsize < (wide ? 64u : 40u)) {
    return std::nullopt;
  }
  struct Section {
    std::uint32_t name;
    std::uint64_t offset, size;
  };
  auto section = [&](std::size_t index) -> std::optional<Section> {
    std::array<unsigned char, 64> raw{};
    if (!read_exactly(*file, shoff + index * shentsize, raw.data(), wide ? 64 : 40)) return std::nullopt;
    return Section{static_cast<std::uint32_t>(field(&raw[0], 4)),
                   wide ? field(&raw[0x18], 8) : field(&raw[0x10], 4),
                   wide ? field(&raw[0x20], 8) : field(&raw[0x14], 4)};
  };
  const auto strings = section(shstrndx);
  if (!strings || strings->size > (1u << 20)) return std::nullopt;
  std::string names(strings->size, '\0');
  if (!read_exactly(*file, strings->offset, names.data(), names.size())) return std::nullopt;
  for (std::size_t i = 0; i < shnum; ++i) {
    const auto s = section(i);
    if (!s || s->name >= names.size()) continue;
    if (std::string_view(names.c_str() + s->name) != name) continue;
    if (s->size > 4096) return std::nullopt;
    std::string content(s->size, '\0');
    if (!read_exactly(*file, s->offset, content.data(), content.size())) return std::nullopt;
    return content;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- walks

bool is_product_executable(const fs::directory_entry& entry) {
  std::error_code ec;
  return lowered(entry.path().filename().native()) == kProductName && entry.is_regular_file(ec);
}

bool is_product_shortcut(const fs::directory_entry& entry) {
  const std::string name = lowered(entry.path().filename().native());
  std::error_code ec;
  return name.starts_with(kProductName) && name.ends_with(".desktop") && entry.is_regular_file(ec);
}

template <class Visit>
void walk(const fs::path& root, Visit visit) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  std::size_t seen = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > kMaxEntries) break;
    if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
    visit(*it);
  }
}

std::vector<fs::path> sorted_unique(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// The value of `key` in the [Desktop Entry] group, string escapes decoded.
std::optional<std::string> desktop_entry_value(const fs::path& file, std::string_view key) {
  // A desktop entry is a few lines; a far larger file is not read.
  constexpr std::uint64_t kEntryLimit = 1 * platform::kMiB;
  const auto text = platform::read_whole_file(file, kEntryLimit);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(line.data(), eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != key) continue;
    std::string_view raw = std::string_view(line).substr(eq + 1);
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        value.push_back(raw[i]);
        continue;
      }
      switch (raw[++i]) {
        case 's':
          value.push_back(' ');
          break;
        case 'n':
          value.push_back('\n');
          break;
        case 't':
          value.push_back('\t');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case '\\':
          value.push_back('\\');
          break;
        default:  // an escape of the Exec quoting: kept for the next step
          value.push_back('\\');
          value.push_back(raw[i]);
      }
    }
    return value;
  }
  return std::nullopt;
}

fs::path resolve_program(const std::string& program, const std::vector<fs::path>& search) {
  if (program.find('/') != std::string::npos) return program;
  for (const fs::path& dir : search) {
    std::error_code ec;
    const fs::path candidate = dir / program;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return false;
  if (c == 0xad || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
      (c >= 0x2060 && c <= 0x2064) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb)) {
    return false;
  }
  if ((c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000) return false;  // private use
  return true;
}

std::string optional_form(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

}  // namespace

// ---------------------------------------------------------------- public

FileVersions read_file_versions(const fs::path& path) {
  const auto content = elf_section(path, kVersionSection);
  if (!content) return {};
  const std::string text(content->c_str());  // up to the first NUL
  if (text.empty()) return {};
  return {text, text};
}

std::optional<ExecLine> split_exec_line(std::string_view exec) {
  std::size_t i = 0;
  while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
  if (i == exec.size()) return std::nullopt;
  ExecLine out;
  if (exec[i] == '"') {
    ++i;
    for (; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      out.program.push_back(exec[i]);
    }
    if (i == exec.size()) return std::nullopt;  // unclosed quote
    ++i;
  } else {
    for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) out.program.push_back(exec[i]);
  }
  std::string_view rest = exec.substr(i);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  out.arguments = std::string(rest);
  return out;
}

InstallProbe install_probe_from_environment() {
  InstallProbe probe;
  probe.exe_file = "/proc/self/exe";
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n > 0 && static_cast<std::size_t>(n) < buffer.size()) {
    probe.exe_path_text = platform::utf8_lossy(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  const std::string home = env("HOME");
  for (const char* dir : {"/opt/quorlane", "/opt/Quorlane", "/usr/lib/quorlane", "/usr/local/lib/quorlane"}) {
    probe.install_folders.emplace_back(dir);
  }
  if (!home.empty()) {
    probe.install_folders.push_back(fs::path(home) / ".local/lib/quorlane");
    probe.install_folders.push_back(fs::path(home) / ".local/opt/quorlane");
  }
  const std::string data_home = !env("XDG_DATA_HOME").empty() ? env("XDG_DATA_HOME")
                                : home.empty()                ? std::string()
                                                              : home + "/.local/share";
  const std::string config_home = platform::user_config_dir().value_or(fs::path()).string();
  if (!data_home.empty()) probe.shortcut_folders.push_back(fs::path(data_home) / "applications");
  std::string data_dirs = env("XDG_DATA_DIRS");
  if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
  std::stringstream dirs(data_dirs);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty()) probe.shortcut_folders.push_back(fs::path(dir) / "applications");
  }
  if (!config_home.empty()) probe.shortcut_folders.push_back(fs::path(config_home) / "autostart");
  probe.shortcut_folders.emplace_back("/etc/xdg/autostart");
  if (!home.empty()) probe.shortcut_folders.push_back(platform::desktop_dir(home, config_home));
  std::stringstream path(env("PATH"));
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty()) probe.program_path.emplace_back(dir);
  }
  return probe;
}

std::string exe_path_text(const InstallProbe& probe) { return probe.exe_path_text.value_or("unknown"); }

Result<InstallDiagnostics> gather_install_diagnostics(const InstallProbe& probe) {
  try {
    InstallDiagnostics out;
    out.currentExePath = exe_path_text(probe);
    if (probe.exe_path_text) {
      const FileVersions versions = read_file_versions(probe.exe_file);
      out.currentExeProductVersion = versions.product;
      out.currentExeFileVersion = versions.file;
    }

    std::vector<fs::path> folders;
    if (probe.exe_path_text) {
      std::error_code ec;
      const fs::path resolved = fs::canonical(fs::path(*probe.exe_path_text), ec);
      if (!ec) folders.push_back(resolved.parent_path());
    }
    for (const fs::path& dir : probe.install_folders) {
      std::error_code ec;
      if (fs::is_directory(dir, ec)) folders.push_back(fs::weakly_canonical(dir, ec));
    }
    std::set<std::string> executables;
    for (const fs::path& folder : sorted_unique(std::move(folders))) {
      walk(folder, [&](const fs::directory_entry& entry) {
        if (is_product_executable(entry)) executables.insert(path_text(entry.path()));
      });
    }
    for (const std::string& path : executables) {
      const FileVersions v = read_file_versions(path);
      out.discoveredExecutables.push_back({path, v.product, v.file});
    }

    std::vector<fs::path> roots;
    for (const fs::path& dir : probe.shortcut_folders) {
      std::error_code ec;
      if (!dir.empty() && fs::is_directory(dir, ec)) roots.push_back(dir);
    }
    std::set<std::string> seen;
    for (const fs::path& root : sorted_unique(std::move(roots))) {
      walk(root, [&](const fs::directory_entry& entry) {
        if (!is_product_shortcut(entry)) return;
        const std::string path = path_text(entry.path());
        if (!seen.insert(path).second) return;
        ShortcutEntry shortcut{path, std::nullopt, std::nullopt, std::nullopt};
        if (const auto exec = desktop_entry_value(entry.path(), "Exec")) {
          if (const auto split = split_exec_line(*exec)) {
            const fs::path target = resolve_program(split->program, probe.program_path);
            shortcut.targetPath = path_text(target);
            shortcut.arguments = platform::utf8_lossy(split->arguments);
            shortcut.targetVersion = read_file_versions(target).product;
          }
        }
        out.shortcuts.push_back(std::move(shortcut));
      });
    }
    std::sort(out.shortcuts.begin(), out.shortcuts.end(),
              [](const ShortcutEntry& a, const ShortcutEntry& b) { return a.path < b.path; });
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

InstallDiagnostics fallback_install_diagnostics(const std::string& exe_text) {
  InstallDiagnostics out;
  out.currentExePath = exe_text;
  out.discoveredExecutables.push_back({exe_text, std::nullopt, std::nullopt});
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t c = len == 1 ? lead : lead & (0xff >> (len + 1));
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    const std::string_view bytes = text.substr(i, len);
    i += len;
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (printable(c)) {
      out += bytes;
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  return out + "\"";
}

std::string install_diagnostics_log(const InstallDiagnostics& d) {
  std::string out;
  auto line = [&](std::string_view text) { out += fmt::format("[install-diagnostics] {}\n", text); };
  line("current_exe_path=" + d.currentExePath);
  line("current_exe_product_version=" + optional_form(d.currentExeProductVersion));
  line("current_exe_file_version=" + optional_form(d.currentExeFileVersion));
  line("host_package_version=" + d.hostPackageVersion);
  line("framework_package_version=" + d.frameworkPackageVersion);
  for (const auto& e : d.installRegistryEntries) {
    line(fmt::format(
        "registry_entry=InstallRegistryEntry {{ registry_path: {}, display_name: {}, display_version: {}, "
        "install_location: {}, display_icon: {}, uninstall_string: {} }}",
        debug_quoted(e.registryPath), optional_form(e.displayName), optional_form(e.displayVersion),
        optional_form(e.installLocation), optional_form(e.displayIcon), optional_form(e.uninstallString)));
  }
  for (const auto& e : d.discoveredExecutables) {
    line(fmt::format(
        "discovered_executable=ExecutableEntry {{ path: {}, product_version: {}, file_version: {} }}",
        debug_quoted(e.path), optional_form(e.productVersion), optional_form(e.fileVersion)));
  }
  for (const auto& e : d.shortcuts) {
    line(fmt::format(
        "shortcut=ShortcutEntry {{ path: {}, target_path: {}, arguments: {}, target_version: {} }}",
        debug_quoted(e.path), optional_form(e.targetPath), optional_form(e.arguments),
        optional_form(e.targetVersion)));
  }
  return out;
}

InstallDiagnostics desktop_install_diagnostics(const InstallGatherer& gather, const std::string& exe_text,
                                               std::string_view version) {
  auto gathered = gather();
  InstallDiagnostics out = gathered ? std::move(*gathered) : fallback_install_diagnostics(exe_text);
  out.hostPackageVersion = std::string(version);
  out.frameworkPackageVersion = std::string(version);
  platform::log_line(install_diagnostics_log(out));
  return out;
}

}  // namespace quorlane::desktop
