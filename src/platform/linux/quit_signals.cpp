/*
 * Turns the three quit signals into calls on one dedicated thread. take_quit_signals blocks them,
 * saves their old dispositions, starts the thread and then installs hand_on for threads that still
 * have them unblocked. The thread waits in sigwaitinfo and runs the callback that
 * watch_quit_signals stored in the shared Taker; while there is none, it replays the signal under
 * its old disposition.
 */
#include "platform/linux/quit_signals.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/thread_name.hpp"

namespace quorlane::platform::linux_backend {

namespace {

constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

sigset_t quit_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : kQuitSignals) sigaddset(&set, number);
  return set;
}

// What the taking thread shares with the callers; it lives as long as the
// process.
struct Taker {
  std::atomic<bool> taken{false};
  std::atomic<pid_t> thread{0};
  std::mutex mutex;
  std::function<void(int)> asked;
  std::array<struct sigaction, kQuitSignals.size()> before{};  // the dispositions before they were taken
};

// Never deleted, because the detached thread and the signal handler may still use it while static
// objects are destroyed at exit. take_quit_signals calls this before it installs the handler, so
// the handler never runs the first construction.
Taker& taker() {
  static auto* shared = new Taker();
  return *shared;
}

// A thread that has the signals unblocked after all hands them on to the
// taking thread, where they are pending until taken. Async-signal-safe.
void hand_on(int number) {
  // The handler can interrupt code that is about to read errno, and syscall may change it.
  const int saved = errno;
  const pid_t thread = taker().thread.load(std::memory_order_relaxed);
  if (thread > 0) (void)::syscall(SYS_tgkill, ::getpid(), thread, number);
  errno = saved;
}

// Before the program watches them, the signal does here what it did before
// they were taken (the default action ends the process), then the taking
// goes on as it was.
void act_as_before(int number) {
  Taker& t = taker();
  // The search needs no bound: number comes from sigwaitinfo on a set built from the same array.
  std::size_t at = 0;
  while (kQuitSignals[at] != number) ++at;
  struct sigaction ours {};
  (void)::sigaction(number, &t.before[at], &ours);
  // The signal is sent to this thread while still blocked, so it stays pending until the
  // unblocking delivers it under the old disposition. If the process survives that, the signal is
  // blocked again for sigwaitinfo and our handler is put back.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  (void)::syscall(SYS_tgkill, ::getpid(), t.thread.load(), number);
  (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)::pthread_sigmask(SIG_BLOCK, &one, nullptr);
  (void)::sigaction(number, &ours, nullptr);
}

void take_them(std::promise<void> started) {
  set_current_thread_name("quorlane-signals");
  Taker& t = taker();
  // Stored before the promise is fulfilled, so hand_on, installed after that, finds a valid thread
  // id.
  t.thread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  started.set_value();
  const sigset_t set = quit_set();
  while (true) {
    siginfo_t info{};
    const int number = ::sigwaitinfo(&set, &info);
    if (number < 0) {
      if (errno == EINTR) continue;
      log_line("[end] the quit signals can no longer be taken: " + last_os_error_text());
      return;
    }
    std::function<void(int)> asked;
    {
      // The callback is copied so that it runs without the mutex held.
      std::lock_guard hold(t.mutex);
      asked = t.asked;
    }
    if (!asked) {
      act_as_before(number);
      continue;
    }
    // An exception leaving the thread's function would end the whole process through
    // std::terminate.
    try {
      asked(number);
    } catch (...) {
      log_line("[end] the request to end on a signal failed");
    }
  }
}

}  // namespace

Status take_quit_signals() {
  Taker& t = taker();
  if (t.taken.exchange(true)) return std::unexpected(std::string("the quit signals are taken already"));
  const sigset_t set = quit_set();
  // Blocking comes before the thread starts because a new thread inherits the mask, and
  // sigwaitinfo needs the signals blocked in its own thread.
  if (const int failed = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); failed != 0)
    return std::unexpected("blocking the quit signals: " + os_error_text(failed));
  for (std::size_t at = 0; at < kQuitSignals.size(); ++at) {
    // Saved before hand_on is installed; otherwise act_as_before would restore hand_on, which
    // sends the signal back to the same thread without end.
    if (::sigaction(kQuitSignals[at], nullptr, &t.before[at]) != 0)
      return std::unexpected("sigaction: " + last_os_error_text());
  }
  try {
    std::promise<void> started;
    auto running = started.get_future();
    std::thread([started = std::move(started)]() mutable { take_them(std::move(started)); }).detach();
    running.wait();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the signal thread: ") + e.what());
  }
  struct sigaction action {};
  action.sa_handler = hand_on;
  sigfillset(&action.sa_mask);
  // Lets many system calls resume after the handler instead of failing with EINTR in the
  // interrupted thread.
  action.sa_flags = SA_RESTART;
  for (const int number : kQuitSignals) {
    if (::sigaction(number, &action, nullptr) != 0)
      return std::unexpected("sigaction: " + last_os_error_text());
  }
  return {};
}

Status watch_quit_signals(std::function<void(int signal)> asked) {
  Taker& t = taker();
  if (!t.taken.load()) return std::unexpected(std::string("the quit signals were not taken at the start"));
  std::lock_guard hold(t.mutex);
  if (t.asked) return std::unexpected(std::string("the quit signals are watched already"));
  t.asked = std::move(asked);
  return {};
}

}  // namespace quorlane::platform::linux_backend
