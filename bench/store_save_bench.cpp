// `set` latency on the event-loop thread while saves of a 50,000-key store
// run on the blocking pool:
//   store_set_during_saves  this thread calls plugin:store|set (arguments
//                           parsed from their text, as the bridge hands
//                           them over) once a millisecond on random keys of
//                           a store of 50,000 entries, and asks for a save
//                           with one call in twenty (5 %), which two pool
//                           threads run; against the same calls with no
//                           save asked for or running. A call that waits
//                           for a save makes the paced round late.
//   store_set_burst_during_saves  2,000 of those calls one right after the
//                           other, a save asked for with one in twenty,
//                           against the same burst with no save: a call
//                           that waits for a save adds its wait.
// Both sides of either start from a saved store (an untimed save before
// each side), so that neither meets the other's pending changes.
// The first summary adds the latency percentiles of the calls, each from
// when it was due, the calls taken up one after another as they come (a
// call held up delays those due behind it); its limit is a 99th percentile
// within 2 ms while saves run. That latency leaves out how late the kernel
// wakes the paced thread for a call: on a shared machine a thread that does
// nothing but sleep for a millisecond at a time wakes several ms late at
// its 99th percentile, saves or none, which no store can change. The
// latencies as the thread ran them, wake-ups and all, show beside it, and
// so does how late the thread woke on either side (a save that takes the
// processors from the loop shows there).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "framework/plugins/store.hpp"
#include "wire/command_args.hpp"

namespace {

namespace plugins = quorlane::framework::plugins;
namespace wire = quorlane::wire;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 50'000;
constexpr int kCallsPerRound = 400;
constexpr auto kPace = std::chrono::milliseconds(1);
constexpr int kSaveEvery = 20;
constexpr double kP99LimitMs = 2.0;
constexpr int kBurstCalls = 2'000;

// Two pool threads that run the saves asked for, in order.
class SavePool {
 public:
  explicit SavePool(std::function<void()> save) : save_(std::move(save)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { work(); });
  }
  ~SavePool() {
    {
      std::lock_guard hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void ask() {
    {
      std::lock_guard hold(mutex_);
      ++queued_;
    }
    wake_.notify_one();
  }
  // Waits until nothing is queued or running.
  void drain() {
    std::unique_lock hold(mutex_);
    idle_.wait(hold, [&] { return queued_ == 0 && running_ == 0; });
  }
  int saves() const { return done_.load(); }

 private:
  void work() {
    std::unique_lock hold(mutex_);
    while (true) {
      wake_.wait(hold, [&] { return stopping_ || queued_ > 0; });
      if (stopping_) return;
      --queued_;
      ++running_;
      hold.unlock();
      save_();
      ++done_;
      hold.lock();
      --running_;
      idle_.notify_all();
    }
  }

  std::function<void()> save_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  int queued_ = 0;
  int running_ = 0;
  bool stopping_ = false;
  std::atomic<int> done_{0};
  std::vector<std::thread> threads_;
};

struct Latencies {
  std::vector<double> ms;         // from when each call was due, the calls one after another
  std::vector<double> as_run_ms;  // from when each call was due, as the thread ran it
  std::vector<double> woke_ms;    // how late the thread woke for a call
  double slowest = 0;             // the longest call itself
  void summary(std::string_view side) const {
    using quorlane::bench::quantile;
    const auto max = [](const std::vector<double>& v) {
      return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    };
    fmt::print(
        "  {:<9} set p50 {:.4f} ms  p99 {:.4f} ms  max {:.3f} ms  slowest call {:.3f} ms  ({} calls)\n", side,
        quantile(ms, 0.50), quantile(ms, 0.99), max(ms), slowest, ms.size());
    fmt::print(
        "  {:<9} as run p50 {:.4f} ms  p99 {:.4f} ms  max {:.3f} ms; woke late p50 {:.4f} ms  p99 {:.4f} "
        "ms\n",
        "", quantile(as_run_ms, 0.50), quantile(as_run_ms, 0.99), max(as_run_ms), quantile(woke_ms, 0.50),
        quantile(woke_ms, 0.99));
  }
};

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/quorlane-store-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  plugins::ResourceTable resources;
  int result = 0;
  {
    plugins::StorePlugin store(dir, resources, nullptr);
    const auto call = [&](std::string_view command, const std::string& args) {
      auto parsed = wire::CommandArgs::parse(args);
      auto reply = store.handle(command, *parsed);
      if (!reply) {
        fmt::print(stderr, "{} failed: {}\n", command, reply.error());
        std::exit(1);
      }
      return *reply;
    };
    const std::string rid = call("load", R"({"path":"big.json","options":{"autoSave":false}})");
    const auto set_args = [&](int key, int value) {
      return fmt::format(R"({{"rid":{},"key":"entry-{:05}","value":{{"id":{},"name":"Entry number {}",)"
                         R"("tags":["alpha","beta"],"score":{}.5,"enabled":true}}}})",
                         rid, key, value, value, value);
    };
    for (int i = 0; i < kKeys; ++i) call("set", set_args(i, i));
    const std::string save_args = fmt::format(R"({{"rid":{}}})", rid);
    call("save", save_args);

    SavePool pool([&] { call("save", save_args); });
    std::mt19937 random(1);
    Latencies during;
    Latencies idle;
    int round_value = kKeys;
    const auto paced_sets = [&](bool with_saves, Latencies& out) {
      // A call is due every kPace whether or not the one before has ended
      // (the page does not wait for the loop), so its latency runs from
      // when it was due: a call held up holds up those behind it too. Each
      // call ends what it took after it was due or after the call before it
      // ended, whichever is later (the thread's own wake-up left out).
      const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
      auto due = Clock::now();
      Clock::time_point ended = due;
      for (int i = 0; i < kCallsPerRound; ++i, due += kPace) {
        // The loop thread waits in the kernel for the next call, as an
        // event loop waits for the page's next message (a thread that
        // spins is a CPU hog to the scheduler, which preempts it more
        // often than it ever would the event loop).
        const bool sleeps = Clock::now() < due;
        std::this_thread::sleep_until(due);
        if (sleeps) out.woke_ms.push_back(ms(Clock::now() - due));
        const std::string args = set_args(static_cast<int>(random() % kKeys), ++round_value);
        const auto start = Clock::now();
        call("set", args);
        const auto end = Clock::now();
        ended = std::max(ended, due) + (end - start);
        out.ms.push_back(ms(ended - due));
        out.as_run_ms.push_back(ms(end - due));
        out.slowest = std::max(out.slowest, ms(end - start));
        if (with_saves && i % kSaveEvery == 0) pool.ask();
      }
    };

    // The page's calls one right after the other: a call that waits for a
    // save adds its wait to the round.
    const auto burst = [&](bool with_saves) {
      for (int i = 0; i < kBurstCalls; ++i) {
        call("set", set_args(static_cast<int>(random() % kKeys), ++round_value));
        if (with_saves && i % kSaveEvery == 0) pool.ask();
      }
    };
    quorlane::bench::Comparison bursts;
    bursts.name = "store_set_burst_during_saves";
    bursts.item = "set";
    bursts.items_per_round = kBurstCalls;
    bursts.measured = [&] { burst(true); };
    bursts.baseline = [&] { burst(false); };

    quorlane::bench::Comparison sets;
    sets.name = "store_set_during_saves";
    sets.item = "set";
    sets.items_per_round = kCallsPerRound;
    sets.measured = [&] { paced_sets(true, during); };
    sets.baseline = [&] { paced_sets(false, idle); };
    // Each side runs with no save left over from the round before, on a
    // store with no pending change.
    sets.prepare = [&]() -> std::optional<std::string> {
      pool.drain();
      call("save", save_args);
      return std::nullopt;
    };
    bursts.prepare = sets.prepare;
    sets.report = [&] {
      during.summary("saving");
      idle.summary("idle");
      const double p99 = quorlane::bench::quantile(during.ms, 0.99);
      fmt::print("  saves     {} asked for, of a {}-key store ({:.1f} MB)\n", pool.saves(), kKeys,
                 static_cast<double>(std::filesystem::file_size(dir / "big.json")) / 1e6);
      fmt::print("  p99 while saving {:.3f} ms\n", p99);
    };
    sets.limits = [&](const quorlane::bench::Outcome&) {
      return std::vector<quorlane::bench::Limit>{
          {"store_set_p99_during_saves_ms", quorlane::bench::quantile(during.ms, 0.99), kP99LimitMs}};
    };
    result = quorlane::bench::run(argc, argv, {sets, bursts});
    pool.drain();
  }
  std::filesystem::remove_all(dir);
  return result;
}
