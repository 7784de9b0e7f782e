/*
 * Runs background work on two sets of threads: workers, which drive coroutines and short tasks and
 * are forbidden to wait, and a pool for work that blocks. Tasks started without a waiting caller
 * go through guards that log what escapes them, while run_blocking hands a failure back to the
 * awaiting coroutine as error text. Delayed work sits on a timer of the workers and takes a
 * blocking thread only once it is due.
 */
#include "framework/async_runtime.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <exception>
#include <memory>

#include "platform/thread_name.hpp"
#include "platform/wait_check.hpp"
#include "wire/writer.hpp"

#include "platform/log.hpp"
#include "platform/result.hpp"

namespace quorlane::framework {

namespace {

void log_failure(const std::string& name, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    platform::log_line(fmt::format("[async] task {} failed: {}", name, e.what()));
  } catch (...) {
    platform::log_line(fmt::format("[async] task {} failed with an unknown exception", name));
  }
}

void run_guarded(const std::string& name, const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    log_failure(name, std::current_exception());
  }
}

// The task `make` gives, run to its end; what escapes it is logged.
platform::Task<void> guarded_task(std::string name, std::function<platform::Task<void>()> make) {
  try {
    // `make` is a parameter held in this coroutine's frame, so the captures of a lambda coroutine
    // stay alive until the task it returned has ended.
    co_await make();
  } catch (...) {
    log_failure(name, std::current_exception());
  }
}

// Destroying the runtime waits for its threads; on one of them it would
// wait for itself.
[[noreturn]] void fatal_on_own_thread() {
  platform::log_line("[async] the runtime is being destroyed on one of its own threads");
  std::abort();
}

}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t workers, platform::BlockingPoolLimits blocking) : blocking_(blocking) {
  // A count of 0 still gives one worker, as without a thread nothing posted here would run.
  worker_threads_.reserve(std::max<std::size_t>(workers, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    worker_threads_.emplace_back([this] {
      platform::set_current_thread_name("quorlane-worker");
      platform::forbid_waits_on_this_thread("a task worker");
      // Lends this thread to the pool and returns only after the pool stops, so the name and the
      // ban on waits are set first.
      workers_.attach();
    });
  }
}

AsyncRuntime::~AsyncRuntime() {
  const auto self = std::this_thread::get_id();
  for (const auto& thread : worker_threads_) {
    if (thread.get_id() == self) fatal_on_own_thread();
  }
  if (blocking_.runs_this_thread()) fatal_on_own_thread();
  // Stopping comes before the joins: it is what makes attach() return in each worker. A handler
  // already running finishes first; queued ones are dropped.
  workers_.stop();
  for (auto& thread : worker_threads_) thread.join();
  workers_.join();
}

void AsyncRuntime::spawn_task(std::string name, std::function<platform::Task<void>()> make) {
  // The completion handler is empty because guarded_task has already logged the exception.
  boost::asio::co_spawn(workers_, guarded_task(std::move(name), std::move(make)),
                        [](const std::exception_ptr&) {});
}

void AsyncRuntime::spawn(std::string name, std::function<void()> task) {
  boost::asio::post(workers_, [name = std::move(name), task = std::move(task)] { run_guarded(name, task); });
}

Status AsyncRuntime::spawn_blocking(std::string name, std::function<void()> task) {
  // The returned status tells only whether the pool took the task; a later failure of the task
  // goes to the log.
  return blocking_.submit([name = std::move(name), task = std::move(task)] { run_guarded(name, task); });
}

void AsyncRuntime::spawn_blocking_after(std::chrono::milliseconds delay, std::string name,
                                        std::function<void()> task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(workers_, delay);
  // The handler holds the timer itself, since destroying the last reference would cancel the wait.
  timer->async_wait(
      [this, timer, name = std::move(name), task = std::move(task)](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto submitted = spawn_blocking(name, task); !submitted) {
          platform::log_line(fmt::format("[async] task {} did not run: {}", name, submitted.error()));
        }
      });
}

platform::Task<Status> AsyncRuntime::run_blocking(std::function<void()> work,
                                                  std::optional<std::chrono::milliseconds> bound) {
  static std::atomic<std::uint64_t> tasks{0};
  const std::uint64_t number = ++tasks;
  platform::Handoff<std::optional<std::string>> done;
  auto submitted = blocking_.submit([work = std::move(work), done, number] {
    // Stays empty on success. The waiter thus tells three results apart: nothing at all (the bound
    // passed), an empty optional (done) and a text (failed).
    std::optional<std::string> panic;
    try {
      work();
    } catch (const std::exception& e) {
      std::string message;
      // Quoted and escaped as JSON: an exception saying disk full in task 3 gives: task 3 panicked
      // with message "disk full".
      wire::append_json_string(message, e.what());
      panic = fmt::format("task {} panicked with message {}", number, message);
    } catch (...) {
      panic = fmt::format("task {} panicked", number);
    }
    (void)done.fill(std::move(panic));
  });
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  auto finished = co_await done.wait(bound);
  // The bound ends only the wait. The work keeps its pool thread and may still be running, so it
  // must not refer to locals of the caller.
  if (!finished) {
    co_return std::unexpected(fmt::format("task {} did not finish within {} s", number,
                                          std::chrono::duration_cast<std::chrono::seconds>(*bound).count()));
  }
  if (*finished) co_return std::unexpected(std::move(**finished));
  co_return Status{};
}

platform::BlockingRunner AsyncRuntime::blocking_runner(std::optional<std::chrono::milliseconds> bound) {
  // The runner holds a plain pointer to this runtime and must not be called after its destruction.
  return [this, bound](std::function<void()> work) { return run_blocking(std::move(work), bound); };
}

}  // namespace quorlane::framework
