#pragma once
// The host's shared async runtime:
// - workers: a pool of threads that run tasks (coroutines). A task that
//   waits (a timer, a peer, work handed elsewhere) is suspended and holds
//   no worker, so the workers only ever run, they never wait: each says so
//   (platform/wait_check.hpp), and a checked build stops at a wait there.
// - the pool for blocking work: grows with what is handed to it (up to a
//   cap) and shrinks when idle, so work that hangs never delays other work.
//   The synchronous command bodies that wait on another process run there
//   too, each on a thread of its own, never behind another one's wait.
// Every task and job runs inside a catch-all: an escaped exception becomes
// a log line, never a dead process.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace quorlane::framework {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t workers = 4, platform::BlockingPoolLimits blocking = {});
  // Queued tasks and jobs are dropped and running ones are waited for; so
  // it must never run on one of the runtime's own threads (that stops the
  // process with a line saying so). The program never destroys its
  // runtime: it ends the process once its stores are written.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Starts the task that `make` gives on the workers; `name` tags the log
  // line of a failure.
  void spawn_task(std::string name, std::function<platform::Task<void>()> make);
  // Runs `task` on a worker thread (a short one that never waits).
  void spawn(std::string name, std::function<void()> task);
  // Runs `task` on the pool for blocking work; fails, with the task
  // dropped, when the pool has no thread for it (BlockingPool::submit).
  [[nodiscard]] Status spawn_blocking(std::string name, std::function<void()> task);
  // The same, once `delay` has passed (a timer of the workers; dropped when
  // the runtime stops first). A task the pool then has no thread for is
  // logged with its name.
  void spawn_blocking_after(std::chrono::milliseconds delay, std::string name, std::function<void()> task);

  // Hands `work` to the pool for blocking work and suspends the calling
  // task until it has run, at most `bound` (none: however long it takes).
  // Fails with the runtime's texts: "task N panicked with message "..."" or
  // "task N panicked" when the work threw, "task N did not finish within S
  // s" when the bound ran out, the pool's text when it has no thread for
  // the work. With a bound, the work must own what it uses: the task may
  // have gone on when it runs.
  platform::Task<Status> run_blocking(std::function<void()> work,
                                      std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // run_blocking with `bound` for every closure, for domain code.
  [[nodiscard]] platform::BlockingRunner blocking_runner(
      std::optional<std::chrono::milliseconds> bound = std::nullopt);

  boost::asio::thread_pool::executor_type executor() { return workers_.get_executor(); }
  [[nodiscard]] platform::BlockingPool& blocking_pool() { return blocking_; }

 private:
  boost::asio::thread_pool workers_{0};
  std::vector<std::thread> worker_threads_;  // attached to workers_
  platform::BlockingPool blocking_;
};

}  // namespace quorlane::framework
