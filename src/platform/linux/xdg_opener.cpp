#include "platform/linux/xdg_opener.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::platform::linux_backend {
namespace {

// scheme ":" ... with the scheme of RFC 3986: a letter, then letters,
// digits, '+', '-' or '.'. Such a text can never be taken for an option.
bool has_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto alpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  if (!alpha(url[0])) return false;
  for (const char ch : url.substr(1, colon - 1)) {
    if (!alpha(ch) && !(ch >= '0' && ch <= '9') && ch != '+' && ch != '-' && ch != '.') return false;
  }
  return true;
}

}  // namespace

XdgOpener::XdgOpener(ChildRunner& runner, std::chrono::milliseconds settle, std::string program)
    : runner_(runner), settle_(settle), program_(std::move(program)) {}

Status XdgOpener::open_url(std::string_view url) {
  if (!has_scheme(url) || url.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format("not a URL: {}", echo_text(url)));
  }
  return open(std::string(url));
}

Status XdgOpener::open_path(const std::filesystem::path& path) {
  std::error_code ec;
  // Absolute, so that the argument never starts with '-'.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) return std::unexpected(last_os_error_text());
  return open(absolute.string());
}

namespace {

// Whether the opener's answer has been given: a child that fails after it
// is only logged.
struct Settle {
  std::mutex mutex;
  bool answered = false;
};

// What xdg-open's status means, as the text of a failure.
std::string failure_text(const ExitStatus& status, const std::string& target) {
  // xdg-open's exit codes: 1 bad arguments, 2 no such file, 3 no method or
  // handler found, 4 the handler failed, 5 no permission to read.
  if (status.kind == ExitStatus::Kind::exited) {
    switch (status.value) {
      case 1:
        return os_error_text(EINVAL);
      case 2:
        return os_error_text(ENOENT);
      case 5:
        return os_error_text(EACCES);
      case 3:
        return fmt::format("no application is set to open {}", echo_text(target));
      default:
        return fmt::format("the application for {} failed (xdg-open exit code {})", echo_text(target),
                           status.value);
    }
  }
  return fmt::format("xdg-open ended by signal {}", status.value);
}

}  // namespace

Status XdgOpener::open(const std::string& target) {
  auto settle = std::make_shared<Settle>();
  ChildSpec spec;
  spec.program = program_;
  spec.args = {target};
  // A failure after the settle wait has no call left to answer; it is
  // logged, so that it is never silent.
  spec.on_exit = [settle, program = program_,
                  shown = echo_text(shown_url(target))](const ExitStatus& status) {
    std::lock_guard hold(settle->mutex);
    if (!settle->answered || status.success()) return;
    log_line(status.kind == ExitStatus::Kind::exited
                 ? fmt::format("[opener] {} {} ended with exit code {}", program, shown, status.value)
                 : fmt::format("[opener] {} {} ended by signal {}", program, shown, status.value));
  };
  QUORLANE_TRY(child, runner_.spawn_detached(spec));
  auto status = (*child)->wait_for(settle_);
  if (!status) {
    std::lock_guard hold(settle->mutex);
    settle->answered = true;
    // It may have ended between the wait and now, before its end could be
    // logged: then its status is this call's answer.
    status = (*child)->exit_status();
  }
  if (!status || status->success()) return {};
  return std::unexpected(failure_text(*status, target));
}

}  // namespace quorlane::platform::linux_backend
