#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/fd.hpp"
#include "platform/linux/child_spawn.hpp"
#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/proc_files.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/wait_check.hpp"

namespace quorlane::platform::linux_backend {
namespace {

// A straight system call: the glibc 2.36 wrapper lacks C linkage in C++.
int open_pidfd(std::uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// A process held by its pidfd; not necessarily our child, so it is never
// reaped here.
class HeldProcess final : public DetachedChild {
 public:
  HeldProcess(std::uint32_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  [[nodiscard]] std::uint32_t pid() const override { return pid_; }

  std::optional<ExitStatus> exit_status() override { return ended(0); }

  std::optional<ExitStatus> wait_for(std::chrono::milliseconds bound) override {
    about_to_wait("a process");
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto status = ended(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
      if (status || std::chrono::steady_clock::now() >= deadline) return status;
    }
  }

  Status terminate() override { return send(SIGTERM); }
  Status kill() override { return send(SIGKILL); }

 private:
  // The pidfd polls readable once the process has ended.
  std::optional<ExitStatus> ended(int wait_ms) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    std::lock_guard hold(mutex_);
    if (signal_ != 0) return ExitStatus{ExitStatus::Kind::signaled, signal_};
    return ExitStatus{};
  }

  Status send(int sig) {
    if (ended(0)) return {};
    std::lock_guard hold(mutex_);
    if (pidfd_send_signal(pidfd_.get(), sig) != 0) {
      if (errno == ESRCH) return {};
      return std::unexpected(last_os_error_text());
    }
    if (signal_ != SIGKILL) signal_ = sig;
    return {};
  }

  std::uint32_t pid_;
  Fd pidfd_;
  std::mutex mutex_;
  int signal_ = 0;
};

}  // namespace

std::optional<std::string> PosixChildRunner::process_start_mark(std::uint32_t pid) {
  const auto boot = read_small_file("/proc/sys/kernel/random/boot_id");
  const auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!boot || !text) return std::nullopt;
  const auto stat = parse_proc_stat(*text);
  if (!stat) return std::nullopt;
  std::string mark = *boot;
  while (!mark.empty() && (mark.back() == '\n' || mark.back() == ' ')) mark.pop_back();
  return mark + "/" + std::to_string(stat->start_ticks);
}

std::shared_ptr<DetachedChild> PosixChildRunner::hold_process(std::uint32_t pid,
                                                              std::string_view start_mark) {
  if (pid == 0 || start_mark.empty()) return nullptr;
  Fd pidfd(open_pidfd(pid));
  if (!pidfd.valid()) return nullptr;
  // The pidfd came first: when the process it names still has this mark,
  // it is the one the mark was taken of, and the pidfd holds it.
  if (process_start_mark(pid) != start_mark) return nullptr;
  auto held = std::make_shared<HeldProcess>(pid, std::move(pidfd));
  if (held->exit_status()) return nullptr;
  return held;
}

}  // namespace quorlane::platform::linux_backend
