// Real processes of the compatibility stack met by the process tick: copies
// of /bin/sleep named as Steam's runtime and Proton name their programs,
// started from where Steam installs them, are neither games nor cached;
// a native game started from a Steam library beside them is both.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "detection/cache_files.hpp"
#include "detection/process_tick.hpp"
#include "detection/side_paths.hpp"
#include "detection_fixture.hpp"
#include "platform/linux/proc_process_table.hpp"

namespace quorlane::detection {
namespace {

namespace fs = std::filesystem;

// A copy of /bin/sleep at `path`, started there; killed and reaped at the end.
class Sleeper {
 public:
  explicit Sleeper(const fs::path& path) : path_(path) {
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(path.parent_path().c_str());
      ::execl(path.c_str(), path.filename().c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Once the child runs the copy (its exe link names it).
  [[nodiscard]] bool running() const {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error) == path_;
  }
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  fs::path path_;
  pid_t pid_ = -1;
};

TEST(StackProcesses, OnlyTheNativeGameIsDetectedAndCached) {
  testing::DetectionRig rig;
  const fs::path root = rig.folder->path();
  // A prefix whose Z: is the whole host, as Wine makes it.
  fs::create_directories(root / "prefix/dosdevices");
  fs::create_directory_symlink("/", root / "prefix/dosdevices/z:");
  rig.services->paths = SidePaths(platform::winside::DriveMap::from_prefix(root / "prefix"));
  rig.services->process_tables = [] { return std::make_unique<platform::linux_backend::ProcProcessTable>(); };
  fs::create_directories(rig.services->data_dir);
  const fs::path cache = rig.services->data_dir / std::string(kUnknownCacheFile);
  *rig.state().unknown_cache_path.lock() = cache;

  const fs::path common = root / "home/.local/share/Steam/steamapps/common";
  const Sleeper adverb(common / "SteamLinuxRuntime_sniper/pressure-vessel/bin/pv-adverb");
  const Sleeper server(common / "Proton - Experimental/files/bin/wineserver");
  const Sleeper preloader(common / "Proton 9.0 (Beta)/files/bin/wine64-preloader");
  const Sleeper racer(common / "Racer/racer");
  ASSERT_TRUE(testing::DetectionRig::eventually(
      [&] { return adverb.running() && server.running() && preloader.running() && racer.running(); }));

  detection_process_tick_once(*rig.services);

  const auto running = *rig.state().running_games.lock();
  for (const Sleeper* stack : {&adverb, &server, &preloader}) {
    EXPECT_FALSE(running.contains(stack->pid())) << "pid " << stack->pid();
  }
  ASSERT_TRUE(running.contains(racer.pid())) << "the native game stays eligible";
  EXPECT_EQ(running.at(racer.pid()).name, "Racer");
  EXPECT_EQ(running.at(racer.pid()).source, "unknown");

  std::stringstream text;
  text << std::ifstream(cache).rdbuf();
  EXPECT_NE(text.str().find("Racer"), std::string::npos) << text.str();
  for (const char* name : {"pv-adverb", "wineserver", "wine64-preloader", "Pv Adverb", "Wineserver"}) {
    EXPECT_EQ(text.str().find(name), std::string::npos) << name << " in " << text.str();
  }
}

}  // namespace
}  // namespace quorlane::detection
