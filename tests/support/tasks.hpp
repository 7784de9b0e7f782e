#pragma once
// Tasks in tests. A TaskRunner is a pool of its own on which a test runs
// tasks one by one and takes their results; what the tasks leave running
// (a connection's receive loop) ends there too, and the runner waits for
// it when it goes, so declare it before what those tasks use.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <utility>

#include "platform/task.hpp"

namespace quorlane::testing {

class TaskRunner {
 public:
  explicit TaskRunner(std::size_t threads = 2) : pool_(threads) {}
  ~TaskRunner() { pool_.join(); }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs the task to its end and gives its result (or throws what it threw).
  template <class T>
  T run(platform::Task<T> task) {
    return boost::asio::co_spawn(pool_, std::move(task), boost::asio::use_future).get();
  }

  [[nodiscard]] boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

// One task on a runner of its own.
template <class T>
T run_task(platform::Task<T> task) {
  TaskRunner runner;
  return runner.run(std::move(task));
}

}  // namespace quorlane::testing
