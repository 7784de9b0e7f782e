#pragma once
// Tasks of the async runtime: coroutines on Boost.Asio. A task that waits
// (for a timer, for a peer, for work handed to the pool for blocking work)
// is suspended and holds no thread; it resumes on its own executor.
//
//   platform::Task<int> answer() { co_await platform::sleep_for(10ms); co_return 42; }
//
// `Handoff<T>` is how a thread that is no task (a receive loop, a thread
// of the blocking pool) gives a waiting task its value.
//
// g++ 12 destroys a lambda that captures by value twice when the lambda is
// written inside a co_await expression (`co_await run(pool, [p] {...})`):
// give such a closure a name in a statement of its own first. Lambdas that
// capture only references are not touched by this.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorlane::platform {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// Suspends the calling task for `delay`: a timer of the task's executor.
Task<void> sleep_for(std::chrono::nanoseconds delay);

// One value handed from anywhere to one waiting task. The first fill
// counts; the task takes the value (at once when it came first), or none
// when its bound ran out. Copies share the one slot.
template <class T>
class Handoff {
 public:
  // Gives the value; false when the slot had one already or its waiter
  // gave up. Any thread; never blocks.
  bool fill(T value) const {
    Resume resume;
    std::shared_ptr<Timer> timer;
    {
      std::lock_guard hold(state_->mutex);
      if (state_->value || state_->done) return false;
      if (!state_->resume) {
        state_->value.emplace(std::move(value));
        return true;
      }
      resume = std::move(state_->resume);
      timer = std::move(state_->timer);
      state_->done = true;
    }
    if (timer) boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    resume(std::move(value));
    return true;
  }

  // Suspends the calling task until the value comes, or at most `bound`.
  // One waiter per slot.
  Task<std::optional<T>> wait(std::optional<std::chrono::nanoseconds> bound = std::nullopt) const {
    auto executor = co_await boost::asio::this_coro::executor;
    auto initiation = [state = state_, bound, executor](auto handler) {
      arm(state, bound, executor, std::move(handler));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::optional<T>)>(std::move(initiation),
                                                                           boost::asio::use_awaitable);
  }

 private:
  using Resume = std::move_only_function<void(std::optional<T>)>;
  using Timer = boost::asio::steady_timer;

  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool done = false;  // the waiter has had its answer
    Resume resume;
    std::shared_ptr<Timer> timer;
  };

  template <class Executor, class Handler>
  static void arm(const std::shared_ptr<State>& state, std::optional<std::chrono::nanoseconds> bound,
                  const Executor& executor, Handler handler) {
    // The task resumes through its own executor, which counts the wait as
    // work (so a context that runs only this task keeps running).
    auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    Resume resume = [handler = std::move(handler), work](std::optional<T> value) mutable {
      boost::asio::post(work, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    };
    std::unique_lock hold(state->mutex);
    if (state->value) {
      std::optional<T> value = std::move(state->value);
      state->value.reset();
      state->done = true;
      hold.unlock();
      resume(std::move(value));
      return;
    }
    state->resume = std::move(resume);
    if (!bound) return;
    // The timer lives on a strand: its wait and a fill's cancel are run
    // there, one after the other.
    auto timer = std::make_shared<Timer>(boost::asio::make_strand(executor), *bound);
    state->timer = timer;
    boost::asio::post(timer->get_executor(), [timer, weak = std::weak_ptr<State>(state)] {
      timer->async_wait([weak](const boost::system::error_code& error) {
        if (error) return;
        auto alive = weak.lock();
        if (!alive) return;
        Resume expired;
        {
          std::lock_guard again(alive->mutex);
          if (alive->done || !alive->resume) return;
          expired = std::move(alive->resume);
          alive->timer.reset();
          alive->done = true;
        }
        expired(std::nullopt);
      });
    });
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorlane::platform
