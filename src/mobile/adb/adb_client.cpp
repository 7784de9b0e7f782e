/*
 * Runs adb as a child process, one command per run, and turns its text output into values. The
 * commands end in `run_bounded`, which sets the server port and the time limit and folds the ways
 * a run can fail into one error text. Those meant for the device's shell pass through `adb_shell`
 * first, which quotes their words. The parsers take only text and need no device. Nothing is kept
 * between calls: tool, serial and wait settings come from the caller.
 */
#include "mobile/adb/adb_client.hpp"

#include <fmt/format.h>

#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::mobile {

namespace {

// Plain comparisons do not depend on the locale, and a byte above 127, negative where char is
// signed, is simply no space.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into `text` and is valid only as long as that is.
std::string_view trim_output(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The white-space-separated tokens of a line.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !space(line[at])) ++at;
    // Trailing white space leads here with nothing read; the test keeps it from adding an empty
    // token.
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

// A failed run as its error text says it: what adb wrote to standard
// error, else to standard output (adb install reports there), trimmed and
// shown through the echo; its exit when it wrote nothing.
std::string failure_text(const platform::ChildOutput& ran) {
  std::string_view said = trim_output(ran.err);
  if (said.empty()) said = trim_output(ran.out);
  if (!said.empty()) return platform::echo_text(said);
  if (ran.status.kind == platform::ExitStatus::Kind::signaled) {
    return fmt::format("adb ended by signal {}", ran.status.value);
  }
  return fmt::format("adb exited with code {}", ran.status.value);
}

Result<std::string> run_bounded(const AdbTool& adb, std::vector<std::string> args,
                                std::chrono::milliseconds limit) {
  platform::ChildSpec spec;
  spec.program = adb.path.native();
  spec.args = std::move(args);
  // adb reads this variable to find its server, so the commands reach the server on the tool's own
  // port and not the one on the default port.
  spec.env = {{"ANDROID_ADB_SERVER_PORT", std::to_string(adb.server_port)}};
  spec.out = platform::Stdio::capture;
  spec.err = platform::Stdio::capture;
  spec.time_limit = limit;
  auto ran = adb.children->run(spec);
  if (!ran) return std::unexpected("adb spawn: " + ran.error());
  // Tested before the exit status, so that a run stopped at its limit is reported as a timeout and
  // not by the way it ended.
  if (ran->timed_out) return std::unexpected(fmt::format("adb timed out after {} ms", limit.count()));
  if (ran->status.success()) return platform::utf8_lossy(ran->out);
  return std::unexpected(failure_text(*ran));
}

Status drop_output(Result<std::string> ran) {
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

}  // namespace

Result<std::string> run_adb(const AdbTool& adb, std::vector<std::string> args) {
  return run_bounded(adb, std::move(args), adb.limit);
}

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      // A single-quoted shell string cannot hold a single quote, so it is closed, an escaped quote
      // added, and opened again: it's becomes 'it'\''s'. An empty word becomes '' and remains a
      // word.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// adb joins the words after "shell" with spaces and the device's shell splits them again, so each
// is quoted to arrive as one word. The serial goes to adb itself and must stay unquoted.
Result<std::string> adb_shell(const AdbTool& adb, std::string_view serial,
                              const std::vector<std::string>& words) {
  std::vector<std::string> args = {"-s", std::string(serial), "shell"};
  for (const std::string& word : words) args.push_back(shell_quote(word));
  return run_adb(adb, std::move(args));
}

// Success here means only that adb exited with success; `adb_wait_for_device` looks for the device
// in the listing instead.
Result<std::string> adb_connect_local(const AdbTool& adb, std::uint16_t port) {
  return run_adb(adb, {"connect", fmt::format("127.0.0.1:{}", port)});
}

// Blank lines are kept, but a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b". The
// views point into `output`.
std::vector<std::string_view> adb_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

bool device_listed(std::string_view devices_output, std::string_view serial) {
  const auto lines = adb_lines(devices_output);
  // Starts at 1 to pass over adb's heading line; empty output has no lines and gives false.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim_output(lines[i]);
    // The state stands last on the line, so a device that is "offline" or "unauthorized" does not
    // count as present.
    if (!line.ends_with("device")) continue;
    const auto words = tokens(line);
    if (!words.empty() && words.front() == serial) return true;
  }
  return false;
}

// The first round only lists; later ones connect again before listing, and a failed connect or
// listing just leads to the next round. The deadline is tested after the listing, so even a zero
// timeout gets one look, and the wait can outlast its timeout by a poll and the last round's adb
// runs.
Result<std::string> adb_wait_for_device(const AdbTool& adb, const DeviceWait& wait) {
  const std::string serial = fmt::format("127.0.0.1:{}", wait.port);
  const auto deadline = wait.clock->monotonic_now() + wait.timeout;
  for (bool first = true;; first = false) {
    if (wait.go_on && !wait.go_on()) return std::unexpected(std::string("adb: device wait abandoned"));
    if (!first) (void)adb_connect_local(adb, wait.port);
    const auto listed = run_adb(adb, {"devices"});
    if (listed && device_listed(*listed, serial)) return serial;
    if (wait.clock->monotonic_now() >= deadline) {
      return std::unexpected(std::string("adb: device did not appear before timeout"));
    }
    wait.sleep(wait.poll);
  }
}

std::vector<std::string> packages_from_listing(std::string_view output) {
  std::vector<std::string> names;
  for (const std::string_view line : adb_lines(output)) {
    // 8 is the length of "package:"; lines without that prefix are skipped.
    if (line.starts_with("package:")) names.emplace_back(trim_output(line.substr(8)));
  }
  return names;
}

Result<std::vector<std::string>> adb_list_packages(const AdbTool& adb, std::string_view serial) {
  QUORLANE_TRY(listed, adb_shell(adb, serial, {"pm", "list", "packages", "-3"}));
  return packages_from_listing(*listed);
}

// False means either not booted yet or that the device could not be asked, so a caller can poll
// it.
bool adb_boot_completed(const AdbTool& adb, std::string_view serial) {
  const auto read = adb_shell(adb, serial, {"getprop", "sys.boot_completed"});
  return read && trim_output(*read) == "1";
}

std::optional<std::string> foreground_from_listing(std::string_view output) {
  for (const std::string_view raw : adb_lines(output)) {
    const std::string_view line = trim_output(raw);
    if (line.find("ResumedActivity") == std::string_view::npos) continue;
    const auto words = tokens(line);
    if (words.size() < 4) continue;
    // In "ResumedActivity: ActivityRecord{1a2b u0 com.example.app/.Main t7}" the fourth token is
    // "com.example.app/.Main", and the part before the slash is the package. A token without a
    // slash is returned whole.
    const std::string_view component = words[3];
    return std::string(component.substr(0, component.find('/')));
  }
  return std::nullopt;
}

std::optional<std::string> adb_foreground_package(const AdbTool& adb, std::string_view serial) {
  const auto listed = adb_shell(adb, serial, {"dumpsys", "activity", "activities"});
  if (!listed) return std::nullopt;
  return foreground_from_listing(*listed);
}

Status adb_force_stop(const AdbTool& adb, std::string_view serial, std::string_view package) {
  return drop_output(adb_shell(adb, serial, {"am", "force-stop", std::string(package)}));
}

// monkey sends one event to the package's launcher activity, which starts the app without its
// activity's name being known.
Status adb_launch_package(const AdbTool& adb, std::string_view serial, std::string_view package) {
  return drop_output(adb_shell(
      adb, serial, {"monkey", "-p", std::string(package), "-c", "android.intent.category.LAUNCHER", "1"}));
}

// -r replaces an installed app and keeps its data, -g grants its runtime permissions. The path is
// an argument of the local adb, not of the device's shell, so it is not quoted. An install has its
// own time limit.
Status adb_install_apk(const AdbTool& adb, std::string_view serial, const std::filesystem::path& apk) {
  return drop_output(
      run_bounded(adb, {"-s", std::string(serial), "install", "-r", "-g", platform::utf8_lossy(apk.native())},
                  adb.install_limit));
}

Status adb_uninstall(const AdbTool& adb, std::string_view serial, std::string_view package) {
  return drop_output(run_adb(adb, {"-s", std::string(serial), "uninstall", std::string(package)}));
}

}  // namespace quorlane::mobile
