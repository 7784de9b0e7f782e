#pragma once
// The pool for blocking work (file moves and copies, screen capture and
// PNG encoding, downloads, child processes): a thread is started whenever
// a job finds none idle, up to a cap, and a thread idle for a while ends.
// So a few jobs that hang (a stalled download, an adb that never returns)
// never delay the next one. Tasks hand work to it with run_blocking and
// wait suspended, holding no worker (framework::AsyncRuntime::run_blocking).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace quorlane::platform {

struct BlockingPoolLimits {
  std::size_t max_threads = 512;
  std::chrono::milliseconds idle{10'000};  // an idle thread ends after this
  // How a thread of the pool is started (none: std::thread). Tests give
  // one that fails, as the system does when it has no thread to give.
  std::function<std::thread(std::function<void()>)> start_thread{};
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolLimits limits = {});
  // Queued jobs are dropped; running ones are waited for (so never from a
  // job of the pool: that stops the process with a line saying so).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a thread of the pool (a new one when none is idle and the
  // cap allows; at the cap it waits for one of them). A job that throws
  // ends itself, not the pool. When no thread is idle and none can be
  // started, or the pool is stopping, the job is dropped and the failure
  // says why: nothing waits on a job that nothing would run.
  [[nodiscard]] Status submit(std::function<void()> job);

  // Threads alive now, and those among them that wait for work.
  [[nodiscard]] std::size_t threads() const;
  [[nodiscard]] std::size_t idle_threads() const;
  // Whether the calling thread is one of this pool's.
  [[nodiscard]] bool runs_this_thread() const;

 private:
  void run_thread(std::list<std::thread>::iterator self);
  void join_finished();

  BlockingPoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> running_;
  std::list<std::thread> finished_;  // ended threads, joined by the next submit or the destructor
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// A closure run on the pool for blocking work while the calling task waits
// suspended; the failure is the runtime's text. How domain code takes the
// program's pool (framework::AsyncRuntime::blocking_runner); tests pass one
// that runs the closure where it is awaited.
using BlockingRunner = std::function<Task<Status>(std::function<void()>)>;

// Runs the closure where it is awaited; what it throws comes out of the await.
[[nodiscard]] BlockingRunner inline_runner();

// The closure's result through `runner`, or the runner's failure text. The
// closure is kept (with what it captured) until it has run.
template <class F>
Task<Result<std::invoke_result_t<F&>>> run_for_result(const BlockingRunner& runner, F work) {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<std::optional<R>>();
  std::function<void()> job = [result, work = std::move(work)]() mutable { result->emplace(work()); };
  auto ran = co_await runner(std::move(job));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (!*result) co_return std::unexpected(std::string("the task gave no result"));
  co_return std::move(**result);
}

}  // namespace quorlane::platform
