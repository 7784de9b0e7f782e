// CPU, memory and disk figures: fixture /proc files, the real machine, and
// a tmpfs of known size in a mount namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/linux/linux_system.hpp"
#include "support.hpp"

namespace quorlane::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ProcSystemStats, CpuUseIsTheBusyShareBetweenReadingsAtLeastAWindowApart) {
  TempDir dir;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ProcSystemStats stats(dir.path(), [&now] { return now; });
  //                 user nice system idle iowait irq softirq steal guest guest_nice
  write(dir.path() / "stat", "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3 4\n");
  stats.refresh_cpu();
  EXPECT_EQ(stats.cpu_usage_percent(), 0.0F);  // one sample says nothing yet
  // 300 more busy ticks (user, system, irq, steal) and 100 more idle or waiting.
  write(dir.path() / "stat", "cpu  250 0 200 750 150 25 0 25 80 0\n");
  // Too soon: no reading is taken, and the next figure still starts from
  // the first.
  now += ProcSystemStats::kCpuWindow - std::chrono::milliseconds(1);
  stats.refresh_cpu();
  EXPECT_EQ(stats.cpu_usage_percent(), 0.0F);
  now += std::chrono::milliseconds(1);
  stats.refresh_cpu();
  EXPECT_FLOAT_EQ(stats.cpu_usage_percent(), 75.0F);
  // The window counts from that reading: 100 busy of 400 more ticks is not
  // taken yet, then is.
  write(dir.path() / "stat", "cpu  350 0 200 1050 150 25 0 25 80 0\n");
  now += std::chrono::milliseconds(150);
  stats.refresh_cpu();
  EXPECT_FLOAT_EQ(stats.cpu_usage_percent(), 75.0F);
  now += std::chrono::milliseconds(50);
  stats.refresh_cpu();
  EXPECT_FLOAT_EQ(stats.cpu_usage_percent(), 25.0F);
  // A file that cannot be read keeps the last figure.
  fs::remove(dir.path() / "stat");
  now += std::chrono::seconds(1);
  stats.refresh_cpu();
  EXPECT_FLOAT_EQ(stats.cpu_usage_percent(), 25.0F);
}

TEST(ProcSystemStats, MemoryComesFromMeminfo) {
  TempDir dir;
  ProcSystemStats stats(dir.path());
  write(dir.path() / "meminfo",
        "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    4194304 kB\n");
  stats.refresh_memory();
  EXPECT_EQ(stats.total_memory_bytes(), 16ULL << 30);
  EXPECT_EQ(stats.available_memory_bytes(), 4ULL << 30);
  // Older kernels: free + buffers + cache.
  write(dir.path() / "meminfo",
        "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 30 kB\nSwapCached: 9 kB\n");
  stats.refresh_memory();
  EXPECT_EQ(stats.total_memory_bytes(), 1000u * 1024);
  EXPECT_EQ(stats.available_memory_bytes(), 150u * 1024);
}

TEST(ProcSystemStats, TheRealMachine) {
  ProcSystemStats stats;
  stats.refresh_cpu();
  stats.refresh_memory();
  std::this_thread::sleep_for(ProcSystemStats::kCpuWindow + std::chrono::milliseconds(20));
  stats.refresh_cpu();
  EXPECT_GE(stats.cpu_usage_percent(), 0.0F);
  EXPECT_LE(stats.cpu_usage_percent(), 100.0F);
  EXPECT_GT(stats.total_memory_bytes(), 0u);
  EXPECT_GT(stats.available_memory_bytes(), 0u);
  EXPECT_LE(stats.available_memory_bytes(), stats.total_memory_bytes());
}

TEST(StatvfsDiskSpace, MeasuresTheFileSystemThatHoldsThePath) {
  TempDir dir;
  const fs::path mount = dir.path() / "mnt";
  fs::create_directories(mount);
  fs::create_directories(dir.path() / "mntx");

  const int code = testing::run_with_tmpfs(mount, "8m", [&] {
    StatvfsDiskSpace disk;
    const auto empty = disk.free_bytes(mount);
    if (!empty || *empty != 8u << 20) return 10;
    // Not made yet: measured where it will be made.
    const auto later = disk.free_bytes(mount / "runtime" / "downloads" / "qemu.bin");
    if (!later || *later != *empty) return 11;
    write(mount / "fill", std::string(3u << 20, 'x'));
    const auto filled = disk.free_bytes(mount);
    if (!filled || *empty - *filled < (3u << 20)) return 12;
    // A path whose text starts with the mount point lies elsewhere: on the
    // file system of the folder around it, which other programs may be
    // filling meanwhile, so its reading is bracketed by two of the folder.
    const auto before = disk.free_bytes(dir.path());
    const auto sibling = disk.free_bytes(dir.path() / "mntx");
    const auto after = disk.free_bytes(dir.path());
    if (!sibling || !before || !after || *sibling == *filled) return 13;
    constexpr std::uint64_t kSlack = 16u << 20;
    if (*sibling + kSlack < std::min(*before, *after) || *sibling > std::max(*before, *after) + kSlack)
      return 13;
    return 0;
  });
  if (code == testing::kNoTmpfs) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(code, 0) << "10: empty tmpfs, 11: missing path, 12: after filling, 13: sibling";
}

TEST(StatvfsDiskSpace, OnlyAPathThatCannotBeMeasuredIsAnError) {
  TempDir dir;
  StatvfsDiskSpace disk;
  const auto relative = disk.free_bytes("some/relative/path");
  EXPECT_TRUE(relative.has_value()) << relative.error();
  // A file in the way is the file's file system, not an error.
  write(dir.path() / "file", "x");
  EXPECT_TRUE(disk.free_bytes(dir.path() / "file" / "below").has_value());
  const auto too_long = disk.free_bytes(std::string(5000, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "File name too long (os error 36)");
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
