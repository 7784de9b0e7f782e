/*
 * Pins how CoreClock rounds elapsed time and that CoreSysinfo refreshes its figures once on
 * creation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/fake/fake_system.hpp"
#include "quorlane_core/core_state.hpp"

namespace quorlane::quorlane_core {
namespace {

using namespace std::chrono_literals;

TEST(CoreClock, UptimeIsWholeMillisecondsAndNeverNegative) {
  // Starting at 1000 s keeps the instant five seconds earlier above the clock's zero.
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  const CoreClock clock(start);
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint64_t want;
  };
  // Fractions are cut off: 2,345,678,901 ns gives 2345. An instant before the start gives 0
  // instead of wrapping the unsigned result.
  for (const Case& c : {Case{0ns, 0}, Case{999'999ns, 0}, Case{1'000'000ns, 1},
                        Case{2s + 345'678'901ns, 2345}, Case{-5s, 0}}) {
    EXPECT_EQ(clock.uptime_ms(start + c.elapsed), c.want) << c.elapsed.count();
  }
}

TEST(CoreSysinfo, LoadsCpuAndMemoryWhenCreated) {
  auto stats = std::make_unique<platform::fake::FakeSystemStats>();
  stats->set_memory(16000, 4000);
  // Ownership moves into core, so this pointer is valid only while core lives.
  auto* fake = stats.get();
  CoreSysinfo core(std::move(stats));
  EXPECT_EQ(fake->cpu_refreshes(), 1);
  EXPECT_EQ(fake->memory_refreshes(), 1);
  auto sys = core.sys.lock();
  EXPECT_EQ((*sys)->total_memory_bytes(), 16000u);
  EXPECT_EQ((*sys)->available_memory_bytes(), 4000u);
}

}  // namespace
}  // namespace quorlane::quorlane_core
