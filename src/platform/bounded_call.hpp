#pragma once
// A call into a library that waits on a peer with no bound of its own (the
// Secret Service's synchronous calls wait as long as a keyring prompt
// stays open), bounded: it runs on a thread of its own, and the caller
// waits for it at most as long as it may. A call that outlives its bound
// finishes on its thread, owning what it captured.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quorlane::platform {

// The call's result, or none when `bound` ran out first (or no thread
// could be had). What the call throws is rethrown here.
template <class T>
std::optional<T> call_within(std::chrono::milliseconds bound, std::function<T()> call) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
    std::exception_ptr failure;
    bool finished = false;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, call = std::move(call)] {
      std::optional<T> value;
      std::exception_ptr failure;
      try {
        value.emplace(call());
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard hold(shared->mutex);
      shared->value = std::move(value);
      shared->failure = failure;
      shared->finished = true;
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock hold(shared->mutex);
  if (!shared->done.wait_for(hold, bound, [&] { return shared->finished; })) return std::nullopt;
  if (shared->failure) std::rethrow_exception(shared->failure);
  return std::move(shared->value);
}

}  // namespace quorlane::platform
