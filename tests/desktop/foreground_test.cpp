#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/foreground.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/fake_window_queries.hpp"

namespace quorlane::desktop {
namespace {

platform::ProcessInfo process(std::uint32_t pid, std::string name, std::int64_t start, float cpu,
                              std::uint64_t memory) {
  return platform::ProcessInfo{pid, std::move(name), std::nullopt, start, cpu, memory};
}

TEST(ActiveWindowInfo, NoForegroundWindowIsTheFixedAnswer) {
  platform::fake::FakeWindowQueries windows;
  platform::fake::FakeProcesses processes;
  EXPECT_EQ(wire::to_json(active_window_info(windows, processes.factory())),
            R"({"processName":null,"title":null,"pid":null,"platform":"windows","supported":true})");
}

TEST(ActiveWindowInfo, TheWindowAndItsOwner) {
  platform::fake::FakeWindowQueries windows;
  platform::fake::FakeProcesses processes;
  processes.set({process(0, "idle", 0, 0, 0), process(42, "Racer-Win64-Shipping.exe", 1, 0, 0)});
  windows.foreground = 7;
  windows.windows[7] = {std::nullopt, 42u, std::string("Racer \xF0\x9F\x8F\x81 \xED\xA0\x80"), false};
  EXPECT_EQ(wire::to_json(active_window_info(windows, processes.factory())),
            "{\"processName\":\"Racer-Win64-Shipping.exe\",\"title\":\"Racer \xF0\x9F\x8F\x81 "
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "\xEF\xBF\xBD\",\"pid\":42,\"platform\":\"windows\",\"supported\":true}");

  // An empty title is null; an owner that ended keeps its pid.
  windows.windows[7] = {std::nullopt, 43u, std::string(), false};
  EXPECT_EQ(wire::to_json(active_window_info(windows, processes.factory())),
            R"({"processName":null,"title":null,"pid":43,"platform":"windows","supported":true})");
  // Without an owner the name is looked up under id 0.
  windows.windows[7] = {std::nullopt, std::nullopt, std::string("t"), false};
  EXPECT_EQ(wire::to_json(active_window_info(windows, processes.factory())),
            R"({"processName":"idle","title":"t","pid":null,"platform":"windows","supported":true})");
}

TEST(RunningProcesses, EveryProcessWithItsFigures) {
  platform::fake::FakeProcesses processes;
  processes.set({process(1, "init", 1700000000, 0.0F, (1u << 20) - 1),
                 process(2, "busy", 5, 150.5F, 3u << 20),
                 process(3, "odd", 7, std::numeric_limits<float>::quiet_NaN(), 5u << 20)});
  EXPECT_EQ(wire::to_json(list_running_processes(processes.factory())),
            R"([{"pid":1,"name":"init","startedAt":1700000000000,"cpuPct":0.0,"memMb":0},)"
            R"({"pid":2,"name":"busy","startedAt":5000,"cpuPct":150.5,"memMb":3},)"
            R"({"pid":3,"name":"odd","startedAt":7000,"cpuPct":null,"memMb":5}])");
}

TEST(RunningProcesses, TheSnapshotIsReadTwice) {
  platform::fake::FakeProcesses processes;
  auto table = process_snapshot([&] { return processes.make_table(); });
  EXPECT_EQ(dynamic_cast<platform::fake::FakeProcessTable&>(*table).refresh_count(), 2);
}

}  // namespace
}  // namespace quorlane::desktop
