/*
 * Checks the status report of the core: its fixed table of modules, the start-up summary made from
 * it, and the JSON that joins build, uptime, modules and load figures. Fixture supplies a
 * CoreSysinfo over fake figures, and CoreClock gets explicit instants, so the results do not
 * depend on the machine or on real time. Creating the CoreSysinfo already refreshes the figures
 * once, which the refresh counts have to include.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>

#include "platform/fake/fake_system.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "quorlane_core/core_status.hpp"
#include "support/poison.hpp"
#include "wire/reader.hpp"

namespace quorlane::quorlane_core {
namespace {

using namespace std::chrono_literals;

// Keeps a plain pointer to the fake that sys owns, so a test can read its counters; the pointer is
// valid only as long as sys is.
struct Fixture {
  std::unique_ptr<CoreSysinfo> sys;
  platform::fake::FakeSystemStats* stats = nullptr;
  // By default 12 of 16 GiB are in use, which is the 75.0 percent expected in the JSON below.
  explicit Fixture(std::uint64_t total = 16ull << 30, std::uint64_t available = 4ull << 30,
                   float cpu = 12.5F) {
    auto fake = std::make_unique<platform::fake::FakeSystemStats>();
    fake->set_memory(total, available);
    fake->set_cpu_percent(cpu);
    stats = fake.get();
    sys = std::make_unique<CoreSysinfo>(std::move(fake));
  }
};

TEST(CoreModules, TwelveRowsInOrderWithFourReserved) {
  const auto modules = core_module_table();
  ASSERT_EQ(modules.size(), 12u);
  const char* ids[] = {"runtime",     "detect",   "streaming", "capture", "overlay", "voice",
                       "integration", "presence", "ai",        "plugins", "perf",    "optimizer"};
  for (std::size_t i = 0; i < modules.size(); ++i) {
    EXPECT_EQ(modules[i].id, ids[i]);
    // Indexes 0 to 7 are the working modules and 8 to 11 the reserved ones; the index is printed
    // because the loop goes on after a failed row.
    EXPECT_EQ(modules[i].status, i < 8 ? "healthy" : "future") << i;
  }
  EXPECT_EQ(modules[0].detail, "Quorlane Core \u00b7 lifecycle \u00b7 IPC \u00b7 configuration");
  EXPECT_EQ(modules[8].detail, "Local inference runtime \u2014 interface reserved");
  EXPECT_EQ(
      wire::to_json(modules[1]),
      R"({"id":"detect","label":"Game Detection","status":"healthy","detail":"Process scanner · launch/exit events · session tracking"})");
}

TEST(CoreModules, TheSummaryNamesTheEightHealthyModules) {
  EXPECT_EQ(core_modules_summary(),
            "[quorlane-core] initialized 8 modules in-process (Quorlane.exe \u00b7 no external helper)\n"
            "[quorlane-core]   \u2713 Desktop Runtime\n"
            "[quorlane-core]   \u2713 Game Detection\n"
            "[quorlane-core]   \u2713 Live Streaming Engine\n"
            "[quorlane-core]   \u2713 Capture Engine\n"
            "[quorlane-core]   \u2713 Overlay Engine\n"
            "[quorlane-core]   \u2713 Voice Engine\n"
            "[quorlane-core]   \u2713 Desktop Integration\n"
            "[quorlane-core]   \u2713 Presence Engine\n");
  // log_core_modules writes exactly that, a line at a time.
  const platform::fake::CapturedLog log;
  log_core_modules();
  std::string written;
  // The captured lines carry no line end, so it is added back before comparing with the summary.
  for (const std::string& line : log.lines()) written += line + "\n";
  EXPECT_EQ(written, core_modules_summary());
}

TEST(CoreStatus, KeysTypesAndLoad) {
  Fixture f;
  const auto start = std::chrono::steady_clock::time_point{} + 100s;
  const CoreClock clock(start);
  const BuildInfo build{"2.0.7", "0123456789ab", 1783870570};
  // The elapsed 2.345678901 s must show as 2345 whole milliseconds.
  const auto status = quorlane_core_status(clock, *f.sys, start + 2s + 345'678'901ns, build);
  // The rows are pinned by the table test, so their JSON is reused here; this check is about the
  // keys around them, their order, and null for the figures that are absent.
  EXPECT_EQ(
      wire::to_json(status),
      std::string(
          R"({"version":"2.0.7","commit":"0123456789ab","built_at":1783870570,"uptime_ms":2345,"modules":)") +
          wire::to_json(core_module_table()) +
          R"(,"metrics":{"cpu_pct":12.5,"memory_pct":75.0,"gpu_pct":null,"fps":null}})");
  // Refreshed on every call: once at creation, once for the status.
  EXPECT_EQ(f.stats->cpu_refreshes(), 2);
  EXPECT_EQ(f.stats->memory_refreshes(), 2);
  // A second later: only the uptime moved.
  const auto later = quorlane_core_status(clock, *f.sys, start + 3s + 345'678'901ns, build);
  EXPECT_EQ(later.uptime_ms, 3345u);
  EXPECT_EQ(later.modules, status.modules);
}

TEST(CoreStatus, NoMemoryAndAPoisonedLockGiveZero) {
  // With a total of zero a percentage would mean dividing by zero, so the status has to answer 0
  // instead.
  Fixture empty(0, 0, 50.0F);
  const CoreClock clock;
  EXPECT_EQ(quorlane_core_status(clock, *empty.sys, clock.start).metrics.memory_pct, 0.0F);

  Fixture poisoned;
  testing::poison(poisoned.sys->sys);
  // Two calls show that the lock stays poisoned and that each status still comes back, with its
  // load figures at zero.
  for (int call = 0; call < 2; ++call) {
    const auto status = quorlane_core_status(clock, *poisoned.sys, clock.start + 1s);
    EXPECT_EQ(status.metrics.cpu_pct, 0.0F);
    EXPECT_EQ(status.metrics.memory_pct, 0.0F);
  }
  EXPECT_EQ(poisoned.stats->cpu_refreshes(), 1);  // only the one at creation
}

TEST(CoreStatus, TheBuildIsThisProgram) {
  const BuildInfo build = build_info();
  EXPECT_EQ(build.version, "2.0.7");
  // The commit is exactly twelve lower-case hex digits, as regex_match must cover the whole
  // string.
  EXPECT_TRUE(std::regex_match(std::string(build.commit), std::regex("[0-9a-f]{12}"))) << build.commit;
  EXPECT_GT(build.built_at, 0u);
}

}  // namespace
}  // namespace quorlane::quorlane_core
