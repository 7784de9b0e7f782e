#include "platform/linux/quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/thread_name.hpp"

namespace quorlane::platform::linux_backend {

namespace {

std::atomic<int> signal_pipe{-1};

// Async-signal-safe: one byte, the signal's number, to the watching thread.
void on_signal(int number) {
  const int saved = errno;
  const int fd = signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(number);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

Status watch_quit_signals(std::function<void(int signal)> asked) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("the signal pipe: " + last_os_error_text());
  int expected = -1;
  if (!signal_pipe.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("the quit signals are watched already"));
  }
  // The handler never blocks: a full pipe drops the byte, and a request to
  // end is on its way already.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread([read_end = fds[0], asked = std::move(asked)] {
      set_current_thread_name("quorlane-signals");
      while (true) {
        unsigned char byte = 0;
        const ssize_t got = ::read(read_end, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return;
        try {
          asked(byte);
        } catch (...) {
          log_line("[end] the request to end on a signal failed");
        }
      }
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the signal thread: ") + e.what());
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(number, &action, nullptr) != 0)
      return std::unexpected("sigaction: " + last_os_error_text());
  }
  return {};
}

}  // namespace quorlane::platform::linux_backend
