/*
 * Pauses a task with a timer kept in its coroutine frame; a cancelled wait throws.
 */
#include "platform/task.hpp"

namespace quorlane::platform {

Task<void> sleep_for(std::chrono::nanoseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quorlane::platform
