#pragma once
// A player's Steam on Linux, for the watcher's real-time tests and its
// benchmark: the prefix's own Steam (its default library, and a second one
// on D: that its libraryfolders.vdf lists) and Steam for Linux, whose
// Proton game keeps its Windows prefix in steamapps/compatdata/<appid>/pfx
// (hundreds of folders) and, while it runs, writes there and in its
// install folder (GameWriter). The detection service runs on it with real
// parts (RealDetection): the real provider table, real inotify, the
// machine's clock and real sleeps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/providers/provider_table.hpp"
#include "detection/service.hpp"
#include "platform/clock.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/linux/inotify_watch.hpp"

namespace quorlane::testing {

// An app manifest as Steam writes it.
inline std::string steam_app_manifest(std::string_view id, std::string_view name, std::string_view folder) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::string(id) + "\"\n\t\"name\"\t\t\"" + std::string(name) +
         "\"\n\t\"installdir\"\t\t\"" + std::string(folder) + "\"\n\t\"StateFlags\"\t\t\"4\"\n}\n";
}

class SteamPlayPrefix {
 public:
  static constexpr std::string_view kProtonApp = "1245620";

  // `prefix_folders`: how many folders the Proton game's prefix holds.
  explicit SteamPlayPrefix(int prefix_folders = 660) {
    namespace fs = std::filesystem;
    // The prefix's Steam: its libraryfolders.vdf names its own folder and
    // D:\SteamLibrary (the way Steam writes it, with doubled backslashes).
    prefix_.write(
        R"(C:\Program Files (x86)\Steam\steamapps\libraryfolders.vdf)",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n"
        "\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t}\n}\n");
    add_game(default_steamapps(), "620", "Portal 2");
    fs::create_directories(second_steamapps());
    add_game(second_steamapps(), "400", "Portal");
    // Steam for Linux with one Proton game and its prefix.
    prefix_.linux_write(".local/share/Steam/steamapps/libraryfolders.vdf",
                        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
                            (prefix_.linux_home() / ".local/share/Steam").string() + "\"\n\t}\n}\n");
    add_game(linux_steamapps(), std::string(kProtonApp), "ELDEN RING");
    for (int i = 0; i < prefix_folders; ++i) {
      fs::create_directories(game_prefix() / "drive_c" / ("folder " + std::to_string(i / 30)) /
                             ("sub " + std::to_string(i % 30)));
    }
    fs::create_directories(game_prefix() / "drive_c/users/steamuser/AppData/Roaming/EldenRing");
    fs::create_directories(linux_steamapps() / "shadercache" / std::string(kProtonApp));
  }

  [[nodiscard]] const LauncherPrefix& launchers() const { return prefix_; }
  [[nodiscard]] std::filesystem::path default_steamapps() const {
    return prefix_.host(R"(C:\Program Files (x86)\Steam\steamapps)");
  }
  [[nodiscard]] std::filesystem::path second_steamapps() const {
    return prefix_.host(R"(D:\SteamLibrary\steamapps)");
  }
  [[nodiscard]] std::filesystem::path linux_steamapps() const {
    return prefix_.linux_home() / ".local/share/Steam/steamapps";
  }
  [[nodiscard]] std::filesystem::path game_prefix() const {
    return linux_steamapps() / "compatdata" / std::string(kProtonApp) / "pfx";
  }
  [[nodiscard]] std::filesystem::path game_folder() const { return linux_steamapps() / "common/ELDEN RING"; }

  // An installed game of a library: its folder in common/ with an
  // executable, then its manifest.
  static void add_game(const std::filesystem::path& steamapps, const std::string& id,
                       const std::string& name) {
    std::filesystem::create_directories(steamapps / "common" / name);
    std::ofstream(steamapps / "common" / name / (name + ".exe"), std::ios::binary)
        << winside_fixture("pe/racer64.exe");
    std::ofstream(steamapps / ("appmanifest_" + id + ".acf"), std::ios::binary)
        << steam_app_manifest(id, name, name);
  }

 private:
  LauncherPrefix prefix_;
};

// What a running Proton game does: every `pause`, a line appended to its
// logs (opened and closed each time) in its prefix and its install folder,
// a save written the careful way (a temporary renamed over it) in both, and
// now and then a new shader cache file, until the writer goes.
class GameWriter {
 public:
  explicit GameWriter(const SteamPlayPrefix& steam,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(500))
      : thread_([this, &steam, pause] { run(steam, pause); }) {}
  GameWriter(const GameWriter&) = delete;
  GameWriter& operator=(const GameWriter&) = delete;
  ~GameWriter() {
    {
      const std::lock_guard hold(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  [[nodiscard]] int rounds() const { return rounds_; }

 private:
  void run(const SteamPlayPrefix& steam, std::chrono::milliseconds pause) {
    namespace fs = std::filesystem;
    const fs::path saves = steam.game_prefix() / "drive_c/users/steamuser/AppData/Roaming/EldenRing";
    const fs::path shaders =
        steam.linux_steamapps() / "shadercache" / std::string(SteamPlayPrefix::kProtonApp);
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const int round = rounds_;
      for (const fs::path& folder :
           {saves, steam.game_folder(), steam.default_steamapps() / "common/Portal 2"}) {
        std::ofstream(folder / "game.log", std::ios::app) << "frame " << round << '\n';
        std::ofstream(folder / "save.sl2.tmp", std::ios::binary) << "save " << round;
        std::error_code ignored;
        fs::rename(folder / "save.sl2.tmp", folder / "save.sl2", ignored);
      }
      if (round % 8 == 0) std::ofstream(shaders / ("cache" + std::to_string(round) + ".foz")) << round;
      ++rounds_;
      stopped_.wait_for(lock, pause, [this] { return stop_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

// Real sleeps that end at once, and end the loop, once stopped.
class StoppableSleeper final : public detection::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds duration) override {
    std::unique_lock lock(mutex_);
    return !stopped_cv_.wait_for(lock, duration, [this] { return stopped_; });
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& ready) override {
    cv.wait_until(lock, deadline, ready);
  }
  void stop() {
    {
      const std::lock_guard hold(mutex_);
      stopped_ = true;
    }
    stopped_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

// The service over a prefix with the program's providers, real inotify,
// the machine's clock and real sleeps; events are recorded. The process
// table is the caller's.
struct RealDetection {
  std::shared_ptr<platform::fake::RecordingEventSink> events =
      std::make_shared<platform::fake::RecordingEventSink>();
  std::shared_ptr<StoppableSleeper> sleeper = std::make_shared<StoppableSleeper>();
  std::shared_ptr<detection::DetectionServices> services = std::make_shared<detection::DetectionServices>();

  RealDetection(const SteamPlayPrefix& steam, const std::filesystem::path& data_dir,
                platform::ProcessTableFactory processes) {
    services->state = std::make_shared<detection::DetectionState>();
    services->events = events;
    services->scan.windows = steam.launchers().side_with_linux_user();
    services->scan.clock = &platform::system_clock();
    services->providers = detection::providers::provider_table();
    // The service's threads outlive the test (a change made as its folders
    // are removed still rescans), so its scan cache lives as long as the
    // process, as the program's does.
    services->scan_cache =
        new detection::providers::ProviderScanCache;  // NOLINT(cppcoreguidelines-owning-memory)
    services->data_dir = data_dir;
    services->process_tables = std::move(processes);
    services->fs_watch = std::make_shared<platform::linux_backend::InotifyWatchService>();
    services->sleeper = sleeper;
    services->paths = detection::SidePaths::for_side(services->scan.windows);
  }
  // The loop ends at its next pause; the threads that wait for changes
  // stay, as in the program.
  ~RealDetection() { sleeper->stop(); }
  RealDetection(const RealDetection&) = delete;
  RealDetection& operator=(const RealDetection&) = delete;

  // The events of one name, and how many "detection://catalog-updated"
  // carry `trigger`.
  [[nodiscard]] std::size_t updates(std::string_view trigger) const {
    std::size_t n = 0;
    for (const auto& e : events->events()) {
      n += e.name == detection::kCatalogUpdatedEvent &&
           e.payload.find("\"trigger\":\"" + std::string(trigger) + "\"") != std::string::npos;
    }
    return n;
  }
};

}  // namespace quorlane::testing
