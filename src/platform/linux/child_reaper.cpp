#include "platform/linux/posix_child_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/thread_name.hpp"

extern char** environ;

namespace quorlane::platform::linux_backend {
namespace {

using Clock = std::chrono::steady_clock;

// Straight system calls: the pidfd wrappers of glibc 2.36 lack C linkage
// in C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::string> make_pipe(bool parent_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error_text());
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  const int parent_end = parent_reads ? fds[0] : fds[1];
  ::fcntl(parent_end, F_SETFL, ::fcntl(parent_end, F_GETFL) | O_NONBLOCK);
  return pipe;
}

ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {ExitStatus::Kind::exited, info.si_status};
  return {ExitStatus::Kind::signaled, info.si_status};
}

// Collects the exit status of an ended child through its pidfd.
std::optional<ExitStatus> reap(int pidfd, bool block) {
  siginfo_t info{};
  for (;;) {
    const int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG));
    if (rc == 0) break;
    if (errno == EINTR) continue;
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;  // WNOHANG and still running
  return status_from(info);
}

struct Spawned {
  pid_t pid = 0;
  Fd pidfd;
};

// The child's stream setup: the null device, one end of a pipe, or ours.
struct StreamPlan {
  int target = 0;  // 0, 1 or 2
  Stdio mode = Stdio::null;
  int pipe_end = -1;  // the child's end when mode is capture
};

std::expected<Spawned, std::string> spawn(const ChildSpec& spec, const std::array<StreamPlan, 3>& plan,
                                          bool new_session) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  for (const StreamPlan& stream : plan) {
    switch (stream.mode) {
      case Stdio::null:
        posix_spawn_file_actions_addopen(&actions, stream.target, "/dev/null",
                                         stream.target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::capture:
        posix_spawn_file_actions_adddup2(&actions, stream.pipe_end, stream.target);
        break;
      case Stdio::inherit:
        break;
    }
  }
  // Nothing else of ours reaches the child, whatever its close-on-exec flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Signal dispositions and the mask start at their defaults, whatever this
  // thread has blocked or ignored.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // This process's environment with the child's own variables in place.
  std::vector<std::string> own_env;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!spec.env.empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto& [key, value] : spec.env) replaced = replaced || key == name;
      if (!replaced) own_env.emplace_back(text);
    }
    for (std::size_t i = 0; i < spec.env.size(); ++i) {
      bool later = false;
      for (std::size_t j = i + 1; j < spec.env.size(); ++j)
        later = later || spec.env[j].first == spec.env[i].first;
      if (!later) own_env.push_back(spec.env[i].first + "=" + spec.env[i].second);
    }
    for (std::string& entry : own_env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  pid_t pid = 0;
  const bool search_path = spec.program.find('/') == std::string::npos;
  const int rc = search_path
                     ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), child_env)
                     : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), child_env);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  // Our unreaped child cannot vanish or be replaced before this call.
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    const std::string text = last_os_error_text();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(text);
  }
  return Spawned{pid, Fd(pidfd)};
}

bool valid_stream(Stdio mode) { return mode == Stdio::null || mode == Stdio::inherit; }

// ---- detached children ----------------------------------------------------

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

  std::optional<ExitStatus> wait_for(std::chrono::milliseconds bound) override {
    std::unique_lock hold(mutex_);
    changed_.wait_for(hold, bound, [&] { return status_.has_value(); });
    return status_;
  }

  std::expected<void, std::string> terminate() override { return send(SIGTERM); }
  std::expected<void, std::string> kill() override { return send(SIGKILL); }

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
  std::expected<void, std::string> send(int sig) {
    std::lock_guard hold(mutex_);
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

  std::expected<void, std::string> adopt(std::shared_ptr<DetachedState> child) {
    std::lock_guard hold(mutex_);
    if (!started_) {
      if (auto started = start(); !started) return started;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = child->pidfd();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, child->pidfd(), &event) != 0) {
      return std::unexpected(last_os_error_text());
    }
    children_.emplace(child->pidfd(), std::move(child));
    return {};
  }

  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  ~Reaper() {
    if (!started_) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  Reaper() = default;

  std::expected<void, std::string> start() {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.valid() || !wake_.valid()) return std::unexpected(last_os_error_text());
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
      return std::unexpected(last_os_error_text());
    }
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

// ---- waiting for a child while draining its streams ------------------------

// SIGPIPE from writing to a child that closed its input is a plain EPIPE
// here: the signal is blocked on this thread while the child runs and any
// that became pending is taken back before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!was_blocked_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_blocked_ = false;
};

// Reads what is there; false at end of stream or on an error.
bool drain(Fd& fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

}  // namespace

std::expected<ChildOutput, std::string> PosixChildRunner::run(const ChildSpec& spec) {
  std::optional<Pipe> in;
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  std::array<StreamPlan, 3> plan{{{0, Stdio::null, -1}, {1, spec.out, -1}, {2, spec.err, -1}}};
  if (spec.input) {
    auto made = make_pipe(false);
    if (!made) return std::unexpected(made.error());
    in = std::move(*made);
    plan[0] = {0, Stdio::capture, in->read.get()};
  }
  if (spec.out == Stdio::capture) {
    auto made = make_pipe(true);
    if (!made) return std::unexpected(made.error());
    out = std::move(*made);
    plan[1].pipe_end = out->write.get();
  }
  if (spec.err == Stdio::capture) {
    auto made = make_pipe(true);
    if (!made) return std::unexpected(made.error());
    err = std::move(*made);
    plan[2].pipe_end = err->write.get();
  }

  SigpipeBlock sigpipe;
  auto spawned = spawn(spec, plan, false);
  if (!spawned) return std::unexpected(spawned.error());
  // The child holds its own ends now.
  if (in) in->read.reset();
  if (out) out->write.reset();
  if (err) err->write.reset();

  ChildOutput result;
  std::size_t written = 0;
  const bool bounded = spec.time_limit.has_value();
  const Clock::time_point deadline = bounded ? Clock::now() + *spec.time_limit : Clock::time_point::max();
  if (in && spec.input->empty()) in->write.reset();

  bool exited = false;
  while (!exited) {
    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    fds[count++] = {spawned->pidfd.get(), POLLIN, 0};
    const auto add = [&](Fd* fd, short events) {
      if (fd != nullptr && fd->valid()) fds[count++] = {fd->get(), events, 0};
    };
    add(out ? &out->read : nullptr, POLLIN);
    add(err ? &err->read : nullptr, POLLIN);
    add(in ? &in->write : nullptr, POLLOUT);

    int wait_ms = -1;
    if (bounded) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    const int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any more: kill and reap below
    }
    if (ready == 0 && bounded && Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == spawned->pidfd.get()) {
        exited = true;
      } else if (out && fd == out->read.get()) {
        drain(out->read, result.out);
      } else if (err && fd == err->read.get()) {
        drain(err->read, result.err);
      } else if (in && fd == in->write.get()) {
        const std::string& data = *spec.input;
        const ssize_t n =
            ::write(fd, data.data() + written, std::min<std::size_t>(data.size() - written, 65536));
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == data.size()) in->write.reset();
      }
    }
  }
  if (!exited) pidfd_send_signal(spawned->pidfd.get(), SIGKILL);
  const auto status = reap(spawned->pidfd.get(), true);
  if (!status) return std::unexpected(last_os_error_text());
  result.status = *status;
  // What the child wrote before it ended is in the pipes; a descendant
  // that still holds them is not waited for.
  if (out && out->read.valid()) drain(out->read, result.out);
  if (err && err->read.valid()) drain(err->read, result.err);
  return result;
}

std::expected<std::shared_ptr<DetachedChild>, std::string> PosixChildRunner::spawn_detached(
    const ChildSpec& spec) {
  if (spec.input || !valid_stream(spec.out) || !valid_stream(spec.err)) {
    return std::unexpected(std::string("a detached child's streams must be null or inherited"));
  }
  const std::array<StreamPlan, 3> plan{{{0, Stdio::null, -1}, {1, spec.out, -1}, {2, spec.err, -1}}};
  auto spawned = spawn(spec, plan, true);
  if (!spawned) return std::unexpected(spawned.error());
  auto child = std::make_shared<DetachedState>(spawned->pid, std::move(spawned->pidfd), spec.on_exit);
  if (auto adopted = Reaper::instance().adopt(child); !adopted) {
    (void)child->kill();
    (void)reap(child->pidfd(), true);
    return std::unexpected(adopted.error());
  }
  return child;
}

}  // namespace quorlane::platform::linux_backend
