#pragma once
// A call into a library that waits on a peer with no bound of its own (the
// Secret Service's synchronous calls wait as long as a keyring prompt
// stays open), bounded and shared: it runs on a thread of its own, and each
// caller waits for it at most as long as it may. A caller that comes while
// such a call is in flight waits for that one instead of starting another,
// so a prompt left open holds one thread however many callers come and go.
// A call that outlives every caller's bound finishes on its thread, owning
// what it captured; the first caller after its end starts the next one.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_name.hpp"

namespace quorlane::platform {

template <class T>
class SharedCall {
 public:
  // The calls run on threads named `thread_name`.
  explicit SharedCall(std::string thread_name) : shared_(std::make_shared<Shared>(std::move(thread_name))) {}

  // The result of the call in flight, or of `call` started now when none
  // is; none when `bound` ran out first (or no thread could be had). What
  // the call throws is rethrown here, to each caller that waited for it.
  std::optional<T> within(std::chrono::milliseconds bound, std::function<T()> call) {
    std::unique_lock hold(shared_->mutex);
    std::shared_ptr<Flight> flight = shared_->in_flight;
    if (!flight) {
      flight = std::make_shared<Flight>();
      try {
        std::thread([shared = shared_, flight, call = std::move(call)] {
          run(*shared, *flight, call);
        }).detach();
      } catch (const std::system_error&) {
        return std::nullopt;
      }
      shared_->in_flight = flight;
    }
    if (!shared_->done.wait_for(hold, bound, [&] { return flight->finished; })) return std::nullopt;
    if (flight->failure) std::rethrow_exception(flight->failure);
    return flight->value;
  }

 private:
  struct Flight {
    std::optional<T> value;
    std::exception_ptr failure;
    bool finished = false;
  };
  struct Shared {
    explicit Shared(std::string name) : thread_name(std::move(name)) {}
    const std::string thread_name;
    std::mutex mutex;
    std::condition_variable done;
    std::shared_ptr<Flight> in_flight;
  };

  static void run(Shared& shared, Flight& flight, const std::function<T()>& call) {
    set_current_thread_name(shared.thread_name);
    std::optional<T> value;
    std::exception_ptr failure;
    try {
      value.emplace(call());
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard hold(shared.mutex);
    flight.value = std::move(value);
    flight.failure = failure;
    flight.finished = true;
    shared.in_flight.reset();
    shared.done.notify_all();
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace quorlane::platform
