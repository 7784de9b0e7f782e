/*
 * Starts children that nobody has to wait for and collects their exit status in the background.
 * spawn_detached() spawns the child, wraps its pidfd in a DetachedState and gives it to the
 * Reaper, whose single thread sleeps in epoll on the pidfds. When one becomes readable, the thread
 * reaps the child, forgets it and calls set_exited(), which wakes waiters and runs the exit
 * callback. The caller and the reaper share the state, so a child is still collected after the
 * caller drops its handle.
 */
#include "platform/linux/posix_child_runner.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/fd.hpp"
#include "platform/linux/child_spawn.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/thread_name.hpp"
#include "platform/wait_check.hpp"

namespace quorlane::platform::linux_backend {
namespace {

bool valid_stream(Stdio mode) { return mode == Stdio::null || mode == Stdio::inherit || mode == Stdio::file; }

class DetachedState final : public DetachedChild {
 public:
  DetachedState(pid_t pid, Fd pidfd, std::function<void(const ExitStatus&)> on_exit)
      : pid_(pid), pidfd_(std::move(pidfd)), on_exit_(std::move(on_exit)) {}

  [[nodiscard]] std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }

  std::optional<ExitStatus> exit_status() override {
    std::lock_guard hold(mutex_);
    return status_;
  }

  // The predicate is tested before sleeping, so a child that has already ended returns at once. An
  // empty result means it was still running when the bound ran out.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds bound) override {
    about_to_wait("a child process");
    std::unique_lock hold(mutex_);
    changed_.wait_for(hold, bound, [&] { return status_.has_value(); });
    return status_;
  }

  Status terminate() override { return send(SIGTERM); }
  Status kill() override { return send(SIGKILL); }

  // Runs on the reaper's thread. The status is stored before the callback, which is called without
  // the lock and so may ask for it; a slow callback holds up the collection of other children.
  void set_exited(ExitStatus status) {
    {
      std::lock_guard hold(mutex_);
      status_ = status;
    }
    changed_.notify_all();
    if (!on_exit_) return;
    try {
      on_exit_(status);
    } catch (...) {
      // The reaper goes on for the other children.
    }
  }

 private:
  Status send(int sig) {
    std::lock_guard hold(mutex_);
    // A child that has ended counts as success. So does ESRCH below, which covers a child that is
    // gone but whose status is not stored yet.
    if (status_) return {};
    // The pidfd names this process and no other, even once its id is free.
    if (pidfd_send_signal(pidfd_.get(), sig) != 0 && errno != ESRCH) {
      return std::unexpected(last_os_error_text());
    }
    return {};
  }

  pid_t pid_;
  Fd pidfd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ExitStatus> status_;
  std::function<void(const ExitStatus&)> on_exit_;
};

// One thread for the whole process that waits on the pidfds of detached
// children and collects each one's status when it ends.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }

  Status adopt(std::shared_ptr<DetachedState> child) {
    // Held over both the epoll registration and the map insert: a child may end in between, and
    // the loop, which takes the same lock, must then find its entry.
    std::lock_guard hold(mutex_);
    // The thread starts with the first child. After a failed start started_ stays false, so the
    // next child tries again.
    if (!started_) {
      if (auto started = start(); !started) return started;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    // The descriptor number is the key in epoll and in children_; it stays unique as long as the
    // DetachedState keeps the pidfd open.
    event.data.fd = child->pidfd();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, child->pidfd(), &event) != 0) {
      return std::unexpected(last_os_error_text());
    }
    children_.emplace(child->pidfd(), std::move(child));
    return {};
  }

  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Wakes the loop and joins it before the members it uses are destroyed. Children still running
  // are not signalled; they are only no longer watched.
  ~Reaper() {
    if (!started_) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  Reaper() = default;

  Status start() {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.valid() || !wake_.valid()) return std::unexpected(last_os_error_text());
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
      return std::unexpected(last_os_error_text());
    }
    // Started last, as the loop uses both descriptors from its first step.
    thread_ = std::thread([this] { loop(); });
    started_ = true;
    return {};
  }

  void loop() {
    set_current_thread_name("quorlane-reaper");
    std::array<epoll_event, 16> events{};
    for (;;) {
      const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        // Ends the loop at once, leaving any other events of this batch unhandled.
        if (fd == wake_.get()) return;
        std::shared_ptr<DetachedState> child;
        {
          std::lock_guard hold(mutex_);
          const auto found = children_.find(fd);
          if (found == children_.end()) continue;
          child = found->second;
        }
        const auto status = reap(fd, false);
        if (!status) continue;  // woken early; still running
        {
          // The entry goes while child still holds the pidfd open; once it is closed, a new child
          // could get the same number and clash with the old entry. The lock is dropped before
          // set_exited(), so a callback may itself start a detached child.
          std::lock_guard hold(mutex_);
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
          children_.erase(fd);
        }
        child->set_exited(*status);
      }
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  Fd epoll_;
  Fd wake_;
  std::thread thread_;
  std::unordered_map<int, std::shared_ptr<DetachedState>> children_;
};

}  // namespace

Result<std::shared_ptr<DetachedChild>> PosixChildRunner::spawn_detached(const ChildSpec& spec) {
  // Refused before anything is spawned, so this failure leaves no process behind.
  if (spec.input || !valid_stream(spec.out) || !valid_stream(spec.err)) {
    return std::unexpected(std::string("a detached child's streams must be null, inherited or a file"));
  }
  // Standard input is always null; only output and error follow the spec.
  const std::array<StreamPlan, 3> plan{{{0, Stdio::null, -1}, {1, spec.out, -1}, {2, spec.err, -1}}};
  QUORLANE_TRY(spawned, spawn(spec, plan, true));
  auto child = std::make_shared<DetachedState>(spawned->pid, std::move(spawned->pidfd), spec.on_exit);
  // Without the reaper nobody would collect this child, so it is killed and waited for here. Its
  // exit callback does not run, and the caller gets only the error.
  if (auto adopted = Reaper::instance().adopt(child); !adopted) {
    (void)child->kill();
    (void)reap(child->pidfd(), true);
    return std::unexpected(adopted.error());
  }
  return child;
}

}  // namespace quorlane::platform::linux_backend
