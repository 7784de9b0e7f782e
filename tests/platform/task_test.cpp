// Tasks and the pool for blocking work: a handed-off value reaches its
// waiting task whichever comes first, a bound ends the wait, and the pool
// grows past jobs that hang, up to its cap, and shrinks when idle; a job
// that no thread can run fails at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/task.hpp"
#include "support/tasks.hpp"

namespace quorlane::platform {
namespace {

using namespace std::chrono_literals;

// A door that jobs wait at until the test opens it.
class Door {
 public:
  void wait() {
    std::unique_lock hold(mutex_);
    open_cv_.wait(hold, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard hold(mutex_);
      open_ = true;
    }
    open_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Task<std::optional<int>> wait_for(Handoff<int> slot, std::optional<std::chrono::nanoseconds> bound) {
  co_return co_await slot.wait(bound);
}

TEST(Handoff, TheValueReachesItsTaskWhicheverComesFirst) {
  testing::TaskRunner tasks;
  Handoff<int> early;
  EXPECT_TRUE(early.fill(1));
  EXPECT_FALSE(early.fill(2)) << "the first value counts";
  EXPECT_EQ(tasks.run(wait_for(early, std::nullopt)), 1);

  Handoff<int> late;
  std::thread filler([late] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(late.fill(3));
  });
  EXPECT_EQ(tasks.run(wait_for(late, 10s)), 3);
  filler.join();

  // The bound runs out: no value, and a fill after it is refused.
  Handoff<int> never;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(tasks.run(wait_for(never, 30ms)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
  EXPECT_FALSE(never.fill(4));
}

// Bounded waits on strands of a pool of threads, as the program's tasks
// wait, each filled from one of several other threads while it may just be
// arming: every task has its own value. In the race checker's tree this
// also shows the waits' timers and executors let go of cleanly, whichever
// thread holds them last.
TEST(Handoff, BoundedWaitsFilledFromOtherThreadsEachHaveTheirValue) {
  constexpr int kWaits = 400;
  constexpr int kFillers = 4;
  boost::asio::thread_pool pool(4);
  std::vector<Handoff<int>> slots(kWaits);
  std::atomic<int> right{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < kWaits; ++i) {
    boost::asio::co_spawn(boost::asio::make_strand(pool), wait_for(slots[i], 30s),
                          [i, &right, &ended](const std::exception_ptr& error, std::optional<int> value) {
                            if (!error && value == i) ++right;
                            ++ended;
                          });
  }
  std::vector<std::thread> fillers;
  for (int f = 0; f < kFillers; ++f) {
    fillers.emplace_back([&slots, f] {
      for (int i = f; i < kWaits; i += kFillers) EXPECT_TRUE(slots[i].fill(i)) << i;
    });
  }
  for (auto& filler : fillers) filler.join();
  EXPECT_TRUE(eventually([&] { return ended == kWaits; }, 20s)) << ended;
  EXPECT_EQ(right, kWaits);
  pool.join();
}

Task<int> sleep_then(int value) {
  co_await sleep_for(20ms);
  co_return value;
}

TEST(Tasks, ManyWaitsOnOneThreadGoOnTogether) {
  testing::TaskRunner one(1);
  // A hundred tasks sleep at once on the runner's one thread.
  std::atomic<int> done{0};
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    boost::asio::co_spawn(one.executor(), sleep_then(i), [&done](std::exception_ptr, int) { ++done; });
  }
  EXPECT_TRUE(eventually([&] { return done.load() == 100; }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(BlockingPool, JobsThatHangNeverDelayTheNext) {
  BlockingPool pool({16, 10s});
  Door door;
  std::atomic<int> hung{0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(pool.submit([&] {
      ++hung;
      door.wait();
    }));
  }
  EXPECT_TRUE(eventually([&] { return hung.load() == 6; }));
  std::atomic<bool> quick{false};
  EXPECT_TRUE(pool.submit([&] { quick = true; }));
  EXPECT_TRUE(eventually([&] { return quick.load(); }));
  EXPECT_EQ(pool.threads(), 7U);
  door.open();
  // Idle threads are taken again before new ones are made.
  EXPECT_TRUE(eventually([&] { return pool.idle_threads() == 7U; }));
  EXPECT_TRUE(pool.submit([] {}));
  EXPECT_EQ(pool.threads(), 7U);
}

TEST(BlockingPool, AtTheCapJobsWaitForAThreadAndIdleThreadsEnd) {
  BlockingPool pool({2, 50ms});
  Door door;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pool.submit([&] {
      ++started;
      door.wait();
    }));
  }
  EXPECT_TRUE(eventually([&] { return started.load() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 2) << "the third job waits for one of the two threads";
  EXPECT_EQ(pool.threads(), 2U);
  door.open();
  EXPECT_TRUE(eventually([&] { return started.load() == 3; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0U; })) << "idle threads end";
  // A job that throws ends itself only.
  EXPECT_TRUE(pool.submit([] { throw std::runtime_error("disk on fire"); }));
  std::atomic<bool> after{false};
  EXPECT_TRUE(pool.submit([&] { after = true; }));
  EXPECT_TRUE(eventually([&] { return after.load(); }));
}

// A system that gives no thread (EAGAIN): a job fails at once when no
// thread is idle for it, never waits queued, and is never run later; an
// idle thread still takes a job.
TEST(BlockingPool, AJobThatNoThreadCanRunFailsAtOnce) {
  std::atomic<bool> threads_to_be_had{false};
  BlockingPoolLimits limits{4, 10s};
  limits.start_thread = [&](std::function<void()> body) {
    if (!threads_to_be_had)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  BlockingPool pool(limits);
  const std::string refused =
      "no thread could be started for the blocking work: Resource temporarily unavailable";
  std::atomic<int> dropped_ran{0};
  const auto refused_job = [&] { ++dropped_ran; };
  Status none = pool.submit(refused_job);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), refused);
  EXPECT_EQ(pool.threads(), 0U);

  // One thread started while the system gave it, idle now: it takes the
  // next job, and a job while it is busy fails.
  threads_to_be_had = true;
  EXPECT_TRUE(pool.submit([] {}));
  EXPECT_TRUE(eventually([&] { return pool.idle_threads() == 1U; }));
  threads_to_be_had = false;
  Door door;
  std::atomic<bool> busy{false};
  EXPECT_TRUE(pool.submit([&] {
    busy = true;
    door.wait();
  }));
  EXPECT_TRUE(eventually([&] { return busy.load(); }));
  Status behind = pool.submit(refused_job);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error(), refused);
  door.open();
  EXPECT_TRUE(eventually([&] { return pool.idle_threads() == 1U; }));
  std::atomic<bool> later{false};
  EXPECT_TRUE(pool.submit([&] { later = true; }));
  EXPECT_TRUE(eventually([&] { return later.load(); }));
  EXPECT_EQ(dropped_ran.load(), 0) << "a refused job never runs";
}

}  // namespace
}  // namespace quorlane::platform
