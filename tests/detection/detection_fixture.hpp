#pragma once
// The detection service on fakes: a clock and a sleeper that move only when
// the test (or the loop's sleep) moves them, recorded events and log
// lines, processes the test starts and ends, watches it fires, provider
// rows of its own and a temporary data folder.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "detection/service.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_fs_watch.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/recording_sinks.hpp"

namespace quorlane::testing {

// Sleeps move the fake clock; each sleep first runs the test's step, on the
// sleeping thread, and the loop ends when the step answers false.
class StepSleeper final : public detection::Sleeper {
 public:
  explicit StepSleeper(platform::fake::FakeClock& clock) : clock_(clock) {}
  std::function<bool(std::chrono::nanoseconds)> on_sleep = [](std::chrono::nanoseconds) { return false; };

  bool sleep_for(std::chrono::nanoseconds duration) override {
    const bool go_on = on_sleep(duration);
    clock_.advance(duration);
    ++sleeps;
    return go_on;
  }
  // How many sleeps have ended (the loop logs nothing after its last one).
  std::atomic<int> sleeps{0};
  // Waits until `ready` or until the test has moved the clock past the
  // deadline (looked at every millisecond of real time).
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& ready) override {
    ++waits;
    while (!ready() && clock_.monotonic_now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  // How many timed waits have begun.
  std::atomic<int> waits{0};

 private:
  platform::fake::FakeClock& clock_;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlane-detection-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline platform::ProcessInfo process(std::uint32_t pid, std::string name,
                                     std::optional<std::string> path = std::nullopt,
                                     std::int64_t start_s = 1'700'000'000) {
  platform::ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.exe_path = std::move(path);
  p.start_time_s = start_s;
  return p;
}

// Everything one test's service runs on. The fakes live in shared objects
// so that threads the service leaves running never outlive them.
struct DetectionRig {
  std::shared_ptr<platform::fake::FakeClock> clock = std::make_shared<platform::fake::FakeClock>();
  std::shared_ptr<StepSleeper> sleeper = std::make_shared<StepSleeper>(*clock);
  std::shared_ptr<platform::fake::RecordingEventSink> events =
      std::make_shared<platform::fake::RecordingEventSink>();
  std::shared_ptr<platform::fake::FakeProcesses> processes =
      std::make_shared<platform::fake::FakeProcesses>();
  std::shared_ptr<platform::fake::FakeFsWatchService> fs_watch =
      std::make_shared<platform::fake::FakeFsWatchService>();
  std::shared_ptr<detection::providers::ProviderScanCache> cache =
      std::make_shared<detection::providers::ProviderScanCache>();
  std::shared_ptr<TempFolder> folder = std::make_shared<TempFolder>();
  std::shared_ptr<detection::DetectionServices> services = std::make_shared<detection::DetectionServices>();

  DetectionRig() {
    services->state = std::make_shared<detection::DetectionState>();
    services->events = events;
    services->scan.clock = clock.get();
    services->scan_cache = cache.get();
    services->data_dir = folder->path() / "data";
    services->process_tables = [world = processes] { return world->make_table(); };
    services->fs_watch = fs_watch;
    services->sleeper = sleeper;
  }

  [[nodiscard]] detection::DetectionHandle handle() const { return services; }
  [[nodiscard]] detection::DetectionState& state() const { return *services->state; }
  [[nodiscard]] std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events->events()) names.push_back(e.name);
    return names;
  }
  [[nodiscard]] std::vector<platform::fake::RecordedEvent> events_named(std::string_view name) const {
    std::vector<platform::fake::RecordedEvent> found;
    for (const auto& e : events->events()) {
      if (e.name == name) found.push_back(e);
    }
    return found;
  }
  // Waits (a bounded real time) until `done` holds.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

// The program's provider row of `id` with `scan` and `paths` in place of
// its own, so that every other fact is the program's; a row of nothing
// else for an id the table does not know.
inline detection::providers::ProviderDescriptor row_with(
    std::string_view id, detection::providers::ScanFunction scan,
    detection::providers::FingerprintPathsFunction paths) {
  const detection::providers::ProviderDescriptor* program = detection::providers::find_provider(id);
  detection::providers::ProviderDescriptor made =
      program != nullptr ? *program : detection::providers::ProviderDescriptor{id, id, {}, {}, "test rows"};
  made.scan = std::move(scan);
  made.fingerprint_paths = std::move(paths);
  return made;
}

// A provider row whose scan answers `games` and whose fingerprint paths are
// `paths` (Windows texts).
inline detection::providers::ProviderDescriptor row(std::string_view id,
                                                    std::vector<detection::providers::KnownGame> games,
                                                    std::vector<std::string> paths = {}) {
  return row_with(
      id, [games = std::move(games)](const detection::providers::ScanContext&) { return games; },
      [paths = std::move(paths)](const platform::winside::WindowsSide&) { return paths; });
}

}  // namespace quorlane::testing
