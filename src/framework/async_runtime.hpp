#pragma once
// The host's shared async runtime: a pool of worker threads for detached
// tasks and a separate pool for blocking work. Every task runs inside a
// catch-all, so an escaped exception becomes a log line, never a dead process.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace quorlane::framework {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t workers = 4, std::size_t blocking = 4);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs `task` on a worker thread; `name` tags the log line of a failure.
  void spawn(std::string name, std::function<void()> task);
  // Runs `task` on the pool for blocking work.
  void spawn_blocking(std::string name, std::function<void()> task);
  // The same, once `delay` has passed (dropped when the runtime stops first).
  void spawn_blocking_after(std::chrono::milliseconds delay, std::string name, std::function<void()> task);

  boost::asio::thread_pool::executor_type executor() { return workers_.get_executor(); }

 private:
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
};

}  // namespace quorlane::framework
