#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorlane_core/core_state.hpp"

namespace quorlane::quorlane_core {
namespace {

using namespace std::chrono_literals;

TEST(CoreClock, UptimeIsWholeMillisecondsAndNeverNegative) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  const CoreClock clock(start);
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint64_t want;
  };
  for (const Case& c : {Case{0ns, 0}, Case{999'999ns, 0}, Case{1'000'000ns, 1},
                        Case{2s + 345'678'901ns, 2345}, Case{-5s, 0}}) {
    EXPECT_EQ(clock.uptime_ms(start + c.elapsed), c.want) << c.elapsed.count();
  }
}

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("quorlane-proc-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }

  std::filesystem::path root_;
};

TEST_F(FakeProc, LoadsMemoryAndFrequencyAtCreation) {
  write("stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
  write("cpuinfo", "processor\t: 0\ncpu MHz\t\t: 2400.125\n\nprocessor\t: 1\ncpu MHz\t\t: 3100.000\n");
  write("meminfo", "MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:   4000 kB\n"
                   "SwapTotal:       2000 kB\nSwapFree:        500 kB\n");
  CoreSysinfo core(root_);
  auto sys = core.sys.lock();
  EXPECT_EQ(sys->total_memory(), 16000u * 1024);
  EXPECT_EQ(sys->used_memory(), 12000u * 1024);
  EXPECT_EQ(sys->total_swap(), 2000u * 1024);
  EXPECT_EQ(sys->used_swap(), 1500u * 1024);
  EXPECT_EQ(sys->cpu_frequencies_mhz(), (std::vector<std::uint64_t>{2400, 3100}));
  EXPECT_EQ(sys->global_cpu_usage(), 0.0f);  // one sample only
}

TEST_F(FakeProc, CpuUsageIsTheBusyShareBetweenTwoRefreshes) {
  write("stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  SystemInfo info(root_);
  info.refresh_cpu_usage();
  // 300 more busy ticks (user+system) and 100 more idle+iowait ticks.
  write("stat", "cpu  250 0 250 850 50 0 0 0 0 0\n");
  info.refresh_cpu_usage();
  EXPECT_FLOAT_EQ(info.global_cpu_usage(), 75.0f);
}

TEST_F(FakeProc, MissingFilesReadAsZero) {
  SystemInfo info(root_);
  info.refresh_cpu_usage();
  info.refresh_memory();
  info.refresh_cpu_frequency();
  EXPECT_EQ(info.total_memory(), 0u);
  EXPECT_TRUE(info.cpu_frequencies_mhz().empty());
}

}  // namespace
}  // namespace quorlane::quorlane_core
