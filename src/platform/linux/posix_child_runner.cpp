#include "platform/linux/posix_child_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/fd.hpp"
#include "platform/linux/child_spawn.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/wait_check.hpp"

namespace quorlane::platform::linux_backend {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe(bool parent_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error_text());
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  const int parent_end = parent_reads ? fds[0] : fds[1];
  ::fcntl(parent_end, F_SETFL, ::fcntl(parent_end, F_GETFL) | O_NONBLOCK);
  return pipe;
}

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

// A captured stream within its limit: the first half of the limit as it
// came, then the last half; what fell between is only counted.
class Capture {
 public:
  explicit Capture(std::size_t limit) : head_limit_(limit - limit / 2), tail_limit_(limit / 2) {}

  void append(const char* data, std::size_t n) {
    const std::size_t to_head = std::min(n, head_limit_ - head_.size());
    head_.append(data, to_head);
    data += to_head;
    n -= to_head;
    if (n == 0) return;
    if (tail_limit_ == 0) {
      dropped_ += n;
      return;
    }
    tail_.append(data, n);
    // The tail is cut back to its limit once it holds twice that, so that
    // each byte is moved a bounded number of times.
    if (tail_.size() >= 2 * tail_limit_) cut_tail();
  }

  // The bytes kept, head then tail; `dropped` gets the count left out.
  std::string take(std::uint64_t& dropped) {
    cut_tail();
    dropped = dropped_;
    head_ += tail_;
    return std::move(head_);
  }

 private:
  void cut_tail() {
    if (tail_.size() <= tail_limit_) return;
    const std::size_t cut = tail_.size() - tail_limit_;
    tail_.erase(0, cut);
    dropped_ += cut;
  }

  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  std::string tail_;
  std::uint64_t dropped_ = 0;
};

// Reads what is there; false at end of stream or on an error.
bool drain(Fd& fd, Capture& sink) {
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

Result<ChildOutput> PosixChildRunner::run(const ChildSpec& spec) {
  about_to_wait(spec.program);
  std::optional<Pipe> in;
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  std::array<StreamPlan, 3> plan{{{0, Stdio::null, -1}, {1, spec.out, -1}, {2, spec.err, -1}}};
  if (spec.input) {
    QUORLANE_TRY(made, make_pipe(false));
    in = std::move(*made);
    plan[0] = {0, Stdio::capture, in->read.get()};
  }
  if (spec.out == Stdio::capture) {
    QUORLANE_TRY(made, make_pipe(true));
    out = std::move(*made);
    plan[1].pipe_end = out->write.get();
  }
  if (spec.err == Stdio::capture) {
    QUORLANE_TRY(made, make_pipe(true));
    err = std::move(*made);
    plan[2].pipe_end = err->write.get();
  }

  SigpipeBlock sigpipe;
  QUORLANE_TRY(spawned, spawn(spec, plan, false));
  // The child holds its own ends now.
  if (in) in->read.reset();
  if (out) out->write.reset();
  if (err) err->write.reset();

  ChildOutput result;
  Capture captured_out(spec.capture_limit);
  Capture captured_err(spec.capture_limit);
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
        drain(out->read, captured_out);
      } else if (err && fd == err->read.get()) {
        drain(err->read, captured_err);
      } else if (in && fd == in->write.get()) {
        const std::string& data = *spec.input;
        const ssize_t n =
            ::write(fd, data.data() + written, std::min<std::size_t>(data.size() - written, 65536));
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == data.size()) in->write.reset();
      }
    }
  }
  if (!exited) {
    // The child's group goes with it: what it started and left there would
    // hold on past the bound. The group keeps its id while the unreaped
    // child has it, so no other group is reached.
    ::kill(-spawned->pid, SIGKILL);
    pidfd_send_signal(spawned->pidfd.get(), SIGKILL);
  }
  const auto status = reap(spawned->pidfd.get(), true);
  if (!status) return std::unexpected(last_os_error_text());
  result.status = *status;
  // What the child wrote before it ended is in the pipes; a descendant
  // that still holds them is not waited for.
  if (out && out->read.valid()) drain(out->read, captured_out);
  if (err && err->read.valid()) drain(err->read, captured_err);
  result.out = captured_out.take(result.out_dropped);
  result.err = captured_err.take(result.err_dropped);
  return result;
}

}  // namespace quorlane::platform::linux_backend
