// The readers of /proc/<pid>/stat and its neighbours (cmdline, the exe
// and cwd links, /proc/stat's boot time, /proc/meminfo). Besides crashes,
// leaks and undefined behaviour it checks that
//   - parse_proc_stat gives what a plain split of the text after the last
//     ')' at blanks and line breaks gives;
//   - a process's name and path are UTF-8, and its name is never empty
//     while its kernel name is not;
//   - the process table of a /proc tree whose files hold the input lists
//     the process exactly when its stat file reads, with the figures it
//     gives, and the machine figures of such a tree stay in range.
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/linux_system.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/utf8.hpp"

namespace linux_backend = quorlane::platform::linux_backend;
namespace fs = std::filesystem;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<linux_backend::ProcStat> plain_stat(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is the state, field 3
  std::size_t start = close + 1;
  for (std::size_t i = close + 1; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ' && text[i] != '\n') continue;
    if (i > start) fields.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  if (fields.size() < 22) return std::nullopt;
  const auto utime = number(fields[14 - 3]);
  const auto stime = number(fields[15 - 3]);
  const auto start_ticks = number(fields[22 - 3]);
  if (!utime || !stime || !start_ticks) return std::nullopt;
  linux_backend::ProcStat stat;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  if (fields[0].size() == 1) stat.state = fields[0].front();
  stat.cpu_ticks = *utime + *stime;
  stat.start_ticks = *start_ticks;
  stat.rss_pages = number(fields[24 - 3]).value_or(0);
  return stat;
}

// The input cut at its first three 0xff bytes.
std::vector<std::string_view> parts_of(std::string_view text) {
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    const std::size_t cut = text.find('\xff');
    if (cut == std::string_view::npos) break;
    parts.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  parts.push_back(text);
  parts.resize(4);
  return parts;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  check(static_cast<bool>(out));
}

// A /proc tree of one process whose files (and the machine's) hold `text`.
const fs::path& proc_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz_proc_stat.XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    fs::create_directories(fs::path(pattern) / "7");
    return fs::path(pattern);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto stat = linux_backend::parse_proc_stat(text);
  const auto plain = plain_stat(text);
  check(stat.has_value() == plain.has_value());
  if (stat) {
    check(stat->comm == plain->comm && stat->state == plain->state && stat->cpu_ticks == plain->cpu_ticks &&
          stat->start_ticks == plain->start_ticks && stat->rss_pages == plain->rss_pages);
  }

  const auto parts = parts_of(text);
  const std::optional<std::string> exe =
      parts[0].empty() ? std::nullopt : std::optional<std::string>(parts[0]);
  const std::optional<std::string> cwd =
      parts[3].empty() ? std::nullopt : std::optional<std::string>(parts[3]);
  const auto identity = linux_backend::process_identity(exe, parts[1], parts[2], cwd);
  check(quorlane::platform::is_valid_utf8(identity.name));
  if (identity.exe_path) check(quorlane::platform::is_valid_utf8(*identity.exe_path));
  if (!exe && !parts[2].empty()) check(!identity.name.empty());

  const fs::path& root = proc_root();
  write_file(root / "stat", text);
  write_file(root / "meminfo", text);
  write_file(root / "7" / "stat", text);
  write_file(root / "7" / "cmdline", parts[1]);
  linux_backend::ProcProcessTable table({root, [] { return std::chrono::nanoseconds(0); }});
  table.refresh();
  table.refresh_process(7);
  // A process that has ended (a zombie, or dead) is not listed.
  const bool running = stat && stat->state != 'Z' && stat->state != 'X';
  check(table.processes().size() == (running ? 1u : 0u));
  if (const auto* info = table.find(7)) {
    check(stat && quorlane::platform::is_valid_utf8(info->name));
    check(info->cpu_percent == 0.0F);
  }

  linux_backend::ProcSystemStats machine(root);
  machine.refresh_cpu();
  machine.refresh_cpu();
  machine.refresh_memory();
  check(machine.cpu_usage_percent() >= 0.0F && machine.cpu_usage_percent() <= 100.0F);
  return 0;
}
