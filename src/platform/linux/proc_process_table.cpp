/*
 * Keeps a table of running processes in pid order, built from the entries under the proc root.
 * refresh lists the numeric directories and rebuilds the table, while refresh_process patches a
 * single entry. Both go through read_process, which compares the new reading with the stored
 * sample: a process that is still the same keeps its name, path and start time and gets a CPU
 * share, and another one is identified afresh. infos_ and samples_ must stay equal in length and
 * order, since an index found in one is used in the other. Pointers from find and the span from
 * processes point into infos_, so a refresh can invalidate them.
 */
#include "platform/linux/proc_process_table.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "platform/linux/proc_files.hpp"
#include "platform/utf8.hpp"

namespace quorlane::platform::linux_backend {
namespace {

// Succeeds only when the whole text is one decimal number that fits 64 bits: "12a", "-5" and an
// empty text are refused. After a failure out may already hold a partial value (12 for "12a"), so
// callers must not use it then.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Sorts the process directories from the other entries of the proc root, such as "self" or "stat",
// which do not parse as numbers.
std::optional<std::uint32_t> pid_from_name(std::string_view name) {
  std::uint64_t value = 0;
  if (!parse_number(name, value) || value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Without a separator the whole text is the name; a path that ends in one gives an empty name.
std::string_view last_component(std::string_view path, bool windows) {
  const std::size_t cut = windows ? path.find_last_of("\\/") : path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// "C:\...", "c:/...", or a UNC path "\\server\...".
bool looks_like_windows_path(std::string_view text) {
  if (text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
      text[1] == ':' && (text[2] == '\\' || text[2] == '/')) {
    return true;
  }
  return text.starts_with("\\\\");
}

bool is_wine_loader(std::string_view exe_name) {
  static constexpr std::array<std::string_view, 4> kLoaders = {"wine", "wine64", "wine-preloader",
                                                               "wine64-preloader"};
  return std::ranges::find(kLoaders, exe_name) != kLoaders.end();
}

// The program a Wine loader runs, from its command line; none while the
// command line names none (empty, or nothing after the loader).
std::optional<ProcessIdentity> wine_program(std::string_view cmdline, std::string_view argv0,
                                            const std::optional<std::string>& cwd_link) {
  std::string_view program = argv0;
  if (is_wine_loader(last_component(argv0, false))) {
    // The extra 1 steps over the NUL after the first argument. For "wine64", NUL, "C:\a\b.exe",
    // NUL, argv0 is 6 long and the program starts at 7. With nothing after that NUL, next equals
    // the size and the program stays empty.
    const std::size_t next = argv0.size() + 1;
    program = next < cmdline.size() ? cmdline.substr(next) : std::string_view();
    program = program.substr(0, program.find('\0'));
  }
  if (program.empty()) return std::nullopt;
  const std::string name = utf8_lossy(last_component(program, true));
  if (looks_like_windows_path(program) || program.starts_with('/'))
    return ProcessIdentity{name, utf8_lossy(program)};
  if (!cwd_link || !cwd_link->starts_with('/')) return ProcessIdentity{name, std::nullopt};
  std::string relative(program);
  std::ranges::replace(relative, '\\', '/');
  // Backslashes were turned into slashes first, because the host path type splits on '/' alone. A
  // folder "/home/u/game" and the program "..\bin\a.exe" give "/home/u/bin/a.exe". The normalising
  // is purely textual and does not look at the disk.
  const std::filesystem::path joined = (std::filesystem::path(*cwd_link) / relative).lexically_normal();
  return ProcessIdentity{name, utf8_lossy(joined.string())};
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // "pid (comm) state ppid ..."; comm may hold blanks and parentheses, so
  // it ends at the last ')'.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcStat stat;
  // For "7 (a) b) S 1 ..." this yields "a) b", and the fields are counted from the blank after the
  // last parenthesis.
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields after comm, numbered as in proc(5): 3 is the state.
  std::array<std::string_view, 25> fields{};
  // Starting at 3 makes an index in the array equal to the field's number; entries 0 to 2 stay
  // empty. The array's size of 25 ends the loop once field 24, the last one used, is stored.
  std::size_t field = 3;
  std::size_t at = close + 1;
  while (at < text.size() && field < fields.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    const std::size_t end = text.find_first_of(" \n", at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    // Trailing blanks leave stop equal to at, and no empty field is counted for them.
    if (stop > at) fields[field++] = text.substr(at, stop - at);
    at = stop;
  }
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // field is one past the last field stored, so 24 or less means that field 24 is absent and the
  // text was cut short. The times and the start are required, because read_process tells processes
  // apart by them.
  if (field <= 24 || !parse_number(fields[14], utime) || !parse_number(fields[15], stime) ||
      !parse_number(fields[22], stat.start_ticks)) {
    return std::nullopt;
  }
  if (fields[3].size() == 1) stat.state = fields[3].front();
  stat.cpu_ticks = utime + stime;
  // rss is signed in the kernel's format; a negative value reads as none.
  if (!parse_number(fields[24], stat.rss_pages)) stat.rss_pages = 0;
  return stat;
}

ProcessIdentity process_identity(const std::optional<std::string>& exe_link, std::string_view cmdline,
                                 std::string_view comm, const std::optional<std::string>& cwd_link) {
  const std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (exe_link) {
    std::string_view exe = *exe_link;
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux appends this mark to the link's target once the running file has been unlinked, for
    // instance when an upgrade replaced it. Left in place, it would become part of the name and
    // would hide a Wine loader from the check below.
    if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
    if (is_wine_loader(last_component(exe, false))) {
      // While the command line names no program yet, the loader itself is reported through the
      // return below.
      if (auto program = wine_program(cmdline, argv0, cwd_link)) return std::move(*program);
    }
    return {utf8_lossy(last_component(exe, false)), utf8_lossy(exe)};
  }
  // The executable cannot be read. The kernel's comm is the executable's
  // name cut to 15 bytes, so the command line's program name can stand in
  // for it when it agrees: equal to comm, or starting with a comm that was
  // cut. Anything else (a process that retitled itself, an empty command
  // line) leaves comm.
  constexpr std::size_t kCommMax = 15;
  const std::string_view from_cmdline = last_component(argv0, looks_like_windows_path(argv0));
  // A process "gnome-terminal-server" has the comm "gnome-terminal-", exactly 15 bytes, so the
  // longer name from the command line is taken. A shorter comm was not cut and has to match in
  // full.
  const bool agrees =
      !comm.empty() && (from_cmdline == comm || (comm.size() == kCommMax && from_cmdline.starts_with(comm)));
  return {utf8_lossy(agrees ? from_cmdline : comm), std::nullopt};
}

ProcProcessTable::ProcProcessTable(ProcTableOptions options)
    : options_(std::move(options)),
      ticks_per_second_(::sysconf(_SC_CLK_TCK)),
      page_size_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {
  // sysconf returns -1 on failure, and this value is a divisor in ticks_time and read_process, so
  // it must be positive.
  if (ticks_per_second_ <= 0) ticks_per_second_ = 100;
}

// Whole seconds and the remainder are converted apart, so that the multiplication by a billion
// only sees a number below per_second. At 100 ticks a second, 250 ticks become 2 s plus 50 *
// 1'000'000'000 / 100 = 500'000'000 ns.
std::chrono::nanoseconds ProcProcessTable::ticks_time(std::uint64_t ticks) const {
  const auto per_second = static_cast<std::uint64_t>(ticks_per_second_);
  // A figure past what nanoseconds hold (292 years) reads as the most they hold.
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  // The last whole second is given up as well, since adding the remainder to it could pass the
  // maximum.
  if (ticks / per_second >= kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(ticks / per_second) +
         std::chrono::nanoseconds((ticks % per_second) * 1'000'000'000 / per_second);
}

std::chrono::nanoseconds ProcProcessTable::now() const {
  if (options_.monotonic_clock) return options_.monotonic_clock();
  return std::chrono::steady_clock::now().time_since_epoch();
}

// On any failure boot_time_s_ keeps what it held, so an earlier good value survives a bad read.
void ProcProcessTable::read_boot_time() {
  const auto stat = read_small_file(options_.proc_root / "stat");
  if (!stat) return;
  // The leading newline ties the match to the start of a line; the 7 added below is the length of
  // this pattern.
  const std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return;
  const std::size_t begin = at + 7;
  // Without a closing newline end is npos, and substr then limits the oversized count to the rest
  // of the text.
  const std::size_t end = stat->find('\n', begin);
  std::uint64_t value = 0;
  if (parse_number(std::string_view(*stat).substr(begin, end - begin), value) &&
      value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    boot_time_s_ = static_cast<std::int64_t>(value);
  }
}

// Gives the index of pid or, when it is not in the table, the place where it has to be inserted to
// keep the order; that may be infos_.size(). Callers must compare the pid before they use the
// entry.
std::size_t ProcProcessTable::lower_bound(std::uint32_t pid) const {
  return static_cast<std::size_t>(std::ranges::lower_bound(infos_, pid, {}, &ProcessInfo::pid) -
                                  infos_.begin());
}

const ProcessInfo* ProcProcessTable::find(std::uint32_t pid) const {
  const std::size_t at = lower_bound(pid);
  return at < infos_.size() && infos_[at].pid == pid ? &infos_[at] : nullptr;
}

// Fills info and sample but leaves storing them to the caller. On false they may be partly filled
// and are to be dropped.
bool ProcProcessTable::read_process(std::uint32_t pid, const ProcessInfo* previous_info,
                                    const Sample* previous_sample, ProcessInfo& info, Sample& sample) {
  const std::filesystem::path dir = options_.proc_root / std::to_string(pid);
  const auto stat_text = read_small_file(dir / "stat");
  if (!stat_text) return false;
  const auto stat = parse_proc_stat(*stat_text);
  if (!stat) return false;
  // A process that has ended keeps its entry until its parent reaps it; a
  // parent that never does (a script launcher) leaves it so for good.
  if (stat->state == 'Z' || stat->state == 'X') return false;

  sample.start_ticks = stat->start_ticks;
  sample.cpu_ticks = stat->cpu_ticks;
  sample.comm = stat->comm;
  sample.taken_at = now();
  // The start time guards against a pid that was given to a new process, comm against an exec. An
  // unsettled identity also counts as a different process, which sends it through the full reading
  // again.
  const bool same_process = previous_info != nullptr && previous_sample != nullptr &&
                            previous_sample->start_ticks == stat->start_ticks &&
                            previous_sample->comm == stat->comm && previous_sample->identity_settled;
  if (same_process) {
    info = *previous_info;
    sample.identity_settled = true;
    // The counters are unsigned, so a reading lower than the last one would wrap to a huge figure;
    // it counts as no use instead.
    const std::uint64_t used =
        stat->cpu_ticks >= previous_sample->cpu_ticks ? stat->cpu_ticks - previous_sample->cpu_ticks : 0;
    info.cpu_percent = cpu_share_percent(ticks_time(used), sample.taken_at - previous_sample->taken_at);
  } else {
    info = ProcessInfo{};
    info.pid = pid;
    const auto cmdline = read_small_file(dir / "cmdline").value_or(std::string());
    sample.identity_settled = !cmdline.empty();
    const auto exe = read_link(dir / "exe");
    // Only a Wine loader's program may be named relative to its folder.
    const auto cwd =
        exe && is_wine_loader(last_component(*exe, false)) ? read_link(dir / "cwd") : std::nullopt;
    auto identity = process_identity(exe, cmdline, stat->comm, cwd);
    info.name = std::move(identity.name);
    info.exe_path = std::move(identity.exe_path);
    // This serves a refresh_process that comes before a boot time was read. If none can be had,
    // the start time counts from boot instead of from the epoch.
    if (!boot_time_s_) read_boot_time();
    // Both parts are at most INT64_MAX; a sum past it reads as that.
    const auto after_boot =
        static_cast<std::int64_t>(stat->start_ticks / static_cast<std::uint64_t>(ticks_per_second_));
    if (__builtin_add_overflow(boot_time_s_.value_or(0), after_boot, &info.start_time_s)) {
      info.start_time_s = std::numeric_limits<std::int64_t>::max();
    }
  }
  // Set on both paths, because the copy of the previous entry still carries its old figures.
  info.cpu_time = ticks_time(stat->cpu_ticks);
  info.memory_bytes = stat->rss_pages * page_size_;
  return true;
}

void ProcProcessTable::refresh() {
  std::vector<std::uint32_t> pids;
  if (DIR* dir = ::opendir(options_.proc_root.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (const auto pid = pid_from_name(entry->d_name)) pids.push_back(*pid);
    }
    ::closedir(dir);
  }
  // readdir promises no order, and lower_bound does a binary search in infos_, which is filled in
  // this order.
  std::ranges::sort(pids);
  read_boot_time();

  std::vector<ProcessInfo> infos;
  std::vector<Sample> samples;
  infos.reserve(pids.size());
  samples.reserve(pids.size());
  // The old vectors stay untouched during the loop, since each pid is looked up in them for its
  // previous entry. A process that ended after the listing fails to read and is left out. When the
  // proc root could not be opened, the loop has nothing to do and the table ends up empty.
  for (const std::uint32_t pid : pids) {
    const std::size_t at = lower_bound(pid);
    const bool known = at < infos_.size() && infos_[at].pid == pid;
    ProcessInfo info;
    Sample sample;
    if (read_process(pid, known ? &infos_[at] : nullptr, known ? &samples_[at] : nullptr, info, sample)) {
      infos.push_back(std::move(info));
      samples.push_back(sample);
    }
  }
  infos_ = std::move(infos);
  samples_ = std::move(samples);
}

void ProcProcessTable::refresh_process(std::uint32_t pid) {
  const std::size_t at = lower_bound(pid);
  const bool known = at < infos_.size() && infos_[at].pid == pid;
  ProcessInfo info;
  Sample sample;
  const bool alive =
      read_process(pid, known ? &infos_[at] : nullptr, known ? &samples_[at] : nullptr, info, sample);
  // The same offset serves both vectors, and each branch changes them alike. A pid that is neither
  // alive nor known changes nothing.
  const auto offset = static_cast<std::ptrdiff_t>(at);
  if (alive && known) {
    infos_[at] = std::move(info);
    samples_[at] = sample;
  } else if (alive) {
    infos_.insert(infos_.begin() + offset, std::move(info));
    samples_.insert(samples_.begin() + offset, sample);
  } else if (known) {
    infos_.erase(infos_.begin() + offset);
    samples_.erase(samples_.begin() + offset);
  }
}

}  // namespace quorlane::platform::linux_backend
