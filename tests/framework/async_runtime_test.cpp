// The host's async runtime on its own threads: the workers never wait on
// another process, tasks on them hand work to the blocking pool and get its
// result, its failure text or the bound's, what throws anywhere ends only
// itself, and the runtime is never torn down from one of its own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/async_runtime.hpp"
#include "platform/wait_check.hpp"

namespace quorlane::framework {
namespace {

using namespace std::chrono_literals;

// The result of a task run on the runtime's workers.
template <class T>
T run_on(AsyncRuntime& runtime, std::function<platform::Task<T>()> make) {
  auto promise = std::make_shared<std::promise<T>>();
  auto result = promise->get_future();
  runtime.spawn_task("test", [make = std::move(make), promise]() -> platform::Task<void> {
    promise->set_value(co_await make());
  });
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  return result.get();
}

// The workers say they never wait on another process, the pool's threads
// may; a checked build stops at a wait reached on a worker.
TEST(AsyncRuntime, TheWorkersNeverWaitOnAnotherProcessAndThePoolMay) {
  AsyncRuntime runtime(2);
  std::promise<std::string> on_worker;
  std::promise<bool> on_pool;
  runtime.spawn("worker", [&] {
    const char* role = platform::waits_forbidden_here();
    on_worker.set_value(role == nullptr ? "" : role);
  });
  ASSERT_TRUE(runtime.spawn_blocking(
      "pool", [&] { on_pool.set_value(platform::waits_forbidden_here() == nullptr); }));
  auto worker = on_worker.get_future();
  auto pool = on_pool.get_future();
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(pool.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(worker.get(), "a task worker");
  EXPECT_TRUE(pool.get());
  if (!platform::waits_checked()) GTEST_SKIP() << "this build does not stop at a forbidden wait";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AsyncRuntime inner(1);
        std::promise<void> never;
        inner.spawn("waits", [] { platform::about_to_wait("xdg-open"); });
        (void)never.get_future().wait_for(10s);
      },
      "a wait on xdg-open was reached on a task worker, which must never wait");
}

// Destroying the runtime waits for its threads: on one of its own it says
// so and stops, where it would hang or free what it still runs on.
TEST(AsyncRuntime, DestroyedOnOneOfItsOwnThreadsItSaysSoAndStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool on_pool : {false, true}) {
    SCOPED_TRACE(on_pool ? "a job of the pool" : "a worker");
    EXPECT_DEATH(
        {
          auto* runtime = new AsyncRuntime(1);
          auto drop = [runtime] { delete runtime; };
          if (on_pool) {
            (void)runtime->spawn_blocking("drop", drop);
          } else {
            runtime->spawn("drop", drop);
          }
          std::this_thread::sleep_for(10s);
        },
        on_pool ? "destroyed by one of its own jobs|destroyed on one of its own threads"
                : "destroyed on one of its own threads");
  }
}

TEST(AsyncRuntime, ATaskGetsItsBlockingWorkDoneOrItsFailureText) {
  AsyncRuntime runtime(2);
  struct Case {
    std::function<void()> work;
    std::optional<std::chrono::milliseconds> bound;
    std::string pattern;  // the failure text; empty when the work succeeds
  };
  auto ran = std::make_shared<std::atomic<int>>(0);
  const std::vector<Case> cases = {
      {[ran] { ++*ran; }, std::nullopt, ""},
      {[ran] { ++*ran; }, 5000ms, ""},
      {[] { throw std::runtime_error("disk \"gone\""); }, std::nullopt,
       R"(task \d+ panicked with message "disk \\"gone\\"")"},
      {[] { throw 42; }, std::nullopt, R"(task \d+ panicked)"},
      {[ran] {
         std::this_thread::sleep_for(300ms);
         ++*ran;
       },
       20ms, R"(task \d+ did not finish within 0 s)"},
  };
  for (const Case& c : cases) {
    auto result = run_on<std::expected<void, std::string>>(
        runtime, [&runtime, c] { return runtime.run_blocking(c.work, c.bound); });
    if (c.pattern.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.pattern;
      EXPECT_TRUE(std::regex_match(result.error(), std::regex(c.pattern))) << result.error();
    }
  }
  // The work that outlived its bound still runs to its end on the pool.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ran->load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran->load(), 3);
}

TEST(AsyncRuntime, ManyTasksShareTheWorkersAndThePoolWhileTheyWait) {
  AsyncRuntime runtime(2, platform::BlockingPoolLimits{64, 1000ms});
  constexpr int kTasks = 40;
  std::atomic<int> done{0};
  std::promise<void> all;
  std::mutex mutex;
  std::vector<int> seen;
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn_task("many", [&, i]() -> platform::Task<void> {
      // Blocking work that waits longer than a worker may: with two
      // workers, forty of them finish together only if no task holds one.
      auto ran = co_await runtime.run_blocking([&, i] {
        std::this_thread::sleep_for(50ms);
        std::lock_guard hold(mutex);
        seen.push_back(i);
      });
      EXPECT_TRUE(ran.has_value());
      if (done.fetch_add(1) + 1 == kTasks) all.set_value();
    });
  }
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  std::lock_guard hold(mutex);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTasks));
}

TEST(AsyncRuntime, JobsRunOnceTheirDelayHasPassedAndFailuresEndOnlyThemselves) {
  std::atomic<int> ran{0};
  std::promise<void> last;
  {
    AsyncRuntime runtime(2);
    runtime.spawn("fails", [] { throw std::runtime_error("a worker job that fails"); });
    ASSERT_TRUE(runtime.spawn_blocking("fails", [] { throw 7; }));
    const auto asked = std::chrono::steady_clock::now();
    std::promise<std::chrono::steady_clock::duration> delayed;
    runtime.spawn_blocking_after(80ms, "delayed",
                                 [&] { delayed.set_value(std::chrono::steady_clock::now() - asked); });
    runtime.spawn("worker", [&] { ++ran; });
    ASSERT_TRUE(runtime.spawn_blocking("pool", [&] {
      ++ran;
      last.set_value();
    }));
    auto waited = delayed.get_future();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_GE(waited.get(), 80ms);
    ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (ran.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // A delayed job still pending when the runtime stops is dropped.
    runtime.spawn_blocking_after(60s, "never", [&] { ran += 100; });
  }
  EXPECT_EQ(ran.load(), 2);
}

// With no thread to be had for the pool, blocking work is answered with
// the pool's failure at once (a task that awaits it, a job spawned) and
// the work never runs.
TEST(AsyncRuntime, BlockingWorkWithNoThreadToRunItFailsAtOnce) {
  platform::BlockingPoolLimits limits{8, 1000ms};
  limits.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  AsyncRuntime runtime(1, limits);
  auto ran = std::make_shared<std::atomic<int>>(0);
  const std::string refused =
      "no thread could be started for the blocking work: Resource temporarily unavailable";
  const auto result = run_on<std::expected<void, std::string>>(
      runtime, [&runtime, ran] { return runtime.run_blocking([ran] { ++*ran; }, 5000ms); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), refused);
  const Status spawned = runtime.spawn_blocking("refused", [ran] { ++*ran; });
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), refused);
  EXPECT_EQ(ran->load(), 0);
}

}  // namespace
}  // namespace quorlane::framework
