/*
 * Keeps thread handles in two lists: a worker's handle sits in running_ while it serves queue_,
 * and the worker itself moves it to finished_ as its last step. Whoever submits next, or the
 * destructor, joins the handles found there. One mutex guards the queue, both lists and the
 * counters, and it is released while jobs run and threads are joined. Workers and the destructor
 * wait on the same condition variable.
 */
#include "platform/blocking_pool.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/thread_name.hpp"

namespace quorlane::platform {

namespace {
// The pool whose job the calling thread runs, if any.
thread_local const BlockingPool* own_pool = nullptr;
}  // namespace

BlockingPool::BlockingPool(BlockingPoolLimits limits) : limits_(limits) {
  if (limits_.max_threads == 0) limits_.max_threads = 1;
}

BlockingPool::~BlockingPool() {
  if (runs_this_thread()) {
    log_line("[blocking] the pool for blocking work is being destroyed by one of its own jobs");
    std::abort();
  }
  std::list<std::thread> all;
  {
    // Waiting releases the mutex, so each worker can finish its job, see stopping_ and move its
    // handle over. The list is empty only once every handle is in finished_.
    std::unique_lock hold(mutex_);
    stopping_ = true;
    queue_.clear();
    wake_.notify_all();
    wake_.wait(hold, [this] { return running_.empty(); });
    all.splice(all.end(), finished_);
  }
  for (auto& thread : all) thread.join();
}

Status BlockingPool::submit(std::function<void()> job) {
  // Comes before the lock below because it takes the same mutex. A job may call this too: its own
  // handle is still in running_, so it never joins itself.
  join_finished();
  std::lock_guard hold(mutex_);
  if (stopping_) return std::unexpected(std::string("the pool for blocking work has stopped"));
  queue_.push_back(std::move(job));
  // idle_ still counts a thread that was notified but has not woken. With one idle thread and one
  // job already queued, a second job makes the queue 2 and gets a new thread.
  if (idle_ >= queue_.size() || running_.size() >= limits_.max_threads) {
    wake_.notify_one();
    return {};
  }
  running_.emplace_back();
  const auto self = std::prev(running_.end());
  try {
    // The new thread must take the mutex held here before it touches the list, so its handle is
    // stored before it can be moved.
    std::function<void()> body = [this, self] { run_thread(self); };
    *self = limits_.start_thread ? limits_.start_thread(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    // No thread to be had, and none idle: the busy ones may never be free.
    running_.erase(self);
    // The lock was never released, so the last entry is still this job.
    queue_.pop_back();
    return std::unexpected(
        fmt::format("no thread could be started for the blocking work: {}", e.code().message()));
  }
  return {};
}

std::size_t BlockingPool::threads() const {
  std::lock_guard hold(mutex_);
  return running_.size();
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard hold(mutex_);
  return idle_;
}

bool BlockingPool::runs_this_thread() const { return own_pool == this; }

void BlockingPool::run_thread(std::list<std::thread>::iterator self) {
  set_current_thread_name("quorlane-blocking");
  own_pool = this;
  std::unique_lock hold(mutex_);
  while (true) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      // On a timeout the condition is checked once more, so a job that arrives at the last moment
      // is still taken.
      const bool woken = wake_.wait_for(hold, limits_.idle, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle for long enough
    }
    if (stopping_) break;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    hold.unlock();
    try {
      job();
    } catch (...) {
      // A job that escapes its own handling ends there; the thread goes on.
    }
    // Destroys what the job captured while the mutex is free, since those destructors may call
    // back into the pool.
    job = nullptr;
    hold.lock();
  }
  // The thread's own handle moves to the finished ones; whoever comes next
  // joins it.
  finished_.splice(finished_.end(), running_, self);
  wake_.notify_all();
}

void BlockingPool::join_finished() {
  std::list<std::thread> done;
  {
    std::lock_guard hold(mutex_);
    done.splice(done.end(), finished_);
  }
  for (auto& thread : done) thread.join();
}

namespace {
// Taken by value, so that the coroutine's frame owns the closure until it has run.
Task<Status> run_here(std::function<void()> work) {
  work();
  co_return Status{};
}
}  // namespace

BlockingRunner inline_runner() {
  return [](std::function<void()> work) { return run_here(std::move(work)); };
}

}  // namespace quorlane::platform
