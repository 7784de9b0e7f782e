// Odd things where the readers expect a file or a folder, on the real file
// system: a FIFO, a link to /dev/zero, a socket, a character device, a
// 2 GiB sparse file, a link to /proc/self, a link to /, a folder of 100,000
// entries and a chain of 100 links, each put in the place of one file of
// each family of readers (launcher manifests, the manifest walk, game
// folders and their executables, the hives, the program's own stores and
// caches, the mobile runtime's record). Every reader ends within a bound,
// holds no more memory than a small file takes, and still gives what the
// good file beside the odd one holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "detection/cache_files.hpp"
#include "detection/launchers/ea.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/launchers/steam.hpp"
#include "detection/providers/local_scan.hpp"
#include "detection/scan/exe_version.hpp"
#include "detection/scan/registry_string.hpp"
#include "media/clip_library.hpp"
#include "media/media_library.hpp"
#include "mobile/assets/asset_manager.hpp"
#include "platform/log.hpp"
#include "platform/whole_file.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/windows_side.hpp"
#include "platform/winside/wine_registry.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
namespace qp = detection::providers;
namespace ql = detection::launchers;
namespace qw = platform::winside;
using namespace std::chrono_literals;

enum class Odd {
  fifo,
  dev_zero_link,
  socket,
  char_device,
  sparse_2gib,
  proc_self_link,
  root_link,
  big_folder,
  link_chain
};

struct OddKind {
  Odd kind;
  const char* name;
};

constexpr OddKind kOddKinds[] = {
    {Odd::fifo, "a FIFO"},
    {Odd::dev_zero_link, "a link to /dev/zero"},
    {Odd::socket, "a socket"},
    {Odd::char_device, "a character device"},
    {Odd::sparse_2gib, "a 2 GiB sparse file"},
    {Odd::proc_self_link, "a link to /proc/self"},
    {Odd::root_link, "a link to /"},
    {Odd::big_folder, "a folder of 100,000 entries"},
    {Odd::link_chain, "a chain of 100 links"},
};

// The lines logged while a case runs.
class Lines final : public platform::LogSink {
 public:
  void write_line(std::string_view line) override {
    const std::lock_guard hold(lock_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> take() {
    const std::lock_guard hold(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Scratch space of the whole run: the folder of 100,000 entries (made once,
// moved into place for a case and back), the end of the link chain.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quorlane-odd-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "chain");
    std::ofstream(root_ / "chain" / "end") << "\"appid\" \"66\"\n\"installdir\" \"Chained\"\n";
    fs::path previous = root_ / "chain" / "end";
    for (int i = 0; i < 100; ++i) {
      const fs::path link = root_ / "chain" / ("link" + std::to_string(i));
      fs::create_symlink(previous, link);
      previous = link;
    }
    chain_head_ = previous;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  [[nodiscard]] const fs::path& chain_head() const { return chain_head_; }

  // The folder of 100,000 entries, made on first use.
  [[nodiscard]] fs::path big_folder() {
    const fs::path big = root_ / "big";
    if (made_big_) return big;
    fs::create_directories(big);
    for (int i = 0; i < 100'000; ++i) {
      const std::string name = (big / ("entry" + std::to_string(i))).string();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    made_big_ = true;
    return big;
  }

 private:
  fs::path root_;
  fs::path chain_head_;
  bool made_big_ = false;
};

Scratch& scratch() {
  static Scratch made;
  return made;
}

// One odd thing at a path for the time of a case; the big folder goes back
// to the scratch space afterwards.
class OddThing {
 public:
  OddThing(Odd kind, const fs::path& path) : kind_(kind), path_(path) {
    fs::create_directories(path.parent_path());
    std::error_code ignored;
    fs::remove_all(path, ignored);
    switch (kind) {
      case Odd::fifo:
        made_ = ::mkfifo(path.c_str(), 0600) == 0;
        break;
      case Odd::dev_zero_link:
        made_ = ::symlink("/dev/zero", path.c_str()) == 0;
        break;
      case Odd::socket: {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        made_ = path.native().size() < sizeof address.sun_path;
        if (made_) {
          std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
          made_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(socket_, 4) == 0;
        }
        break;
      }
      case Odd::char_device:
        // A device node of its own where the test may make one, else the
        // system's null device through a link.
        made_ = ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 ||
                ::symlink("/dev/null", path.c_str()) == 0;
        break;
      case Odd::sparse_2gib: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        made_ = fd >= 0 && ::ftruncate(fd, off_t{2} << 30) == 0;
        if (fd >= 0) ::close(fd);
        break;
      }
      case Odd::proc_self_link:
        made_ = ::symlink("/proc/self", path.c_str()) == 0;
        break;
      case Odd::root_link:
        made_ = ::symlink("/", path.c_str()) == 0;
        break;
      case Odd::big_folder:
        made_ = ::rename(scratch().big_folder().c_str(), path.c_str()) == 0;
        break;
      case Odd::link_chain:
        made_ = ::symlink(scratch().chain_head().c_str(), path.c_str()) == 0;
        break;
    }
  }
  ~OddThing() {
    if (socket_ >= 0) ::close(socket_);
    if (kind_ == Odd::big_folder && made_) {
      (void)::rename(path_.c_str(), scratch().big_folder().c_str());
      return;
    }
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  OddThing(const OddThing&) = delete;
  OddThing& operator=(const OddThing&) = delete;

  [[nodiscard]] bool made() const { return made_; }

 private:
  Odd kind_;
  fs::path path_;
  int socket_ = -1;
  bool made_ = false;
};

// The peak resident memory of this process, in bytes.
std::uint64_t peak_memory() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// Runs `read` on a thread of its own and waits for it at most `bound`. A
// reader that blocks (on a FIFO, say) cannot be stopped: the run ends here.
void within(std::chrono::seconds bound, const std::string& what, const std::function<void()>& read) {
  struct Done {
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([done, read] {
    read();
    const std::lock_guard hold(done->lock);
    done->finished = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock hold(done->lock);
  if (!done->changed.wait_for(hold, bound, [&] { return done->finished; })) {
    std::fprintf(stderr, "FAILED: %s did not finish within %lld s\n", what.c_str(),
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// Every case of the table at `path`, `read` asserting what the readers give
// with the odd thing there; also that it ends, that the memory stays flat
// and that a refused file is logged at most once by each of the `views`
// that `read` reads through.
void for_each_odd_kind(const fs::path& path, const std::function<void()>& read, std::size_t views = 1) {
  Lines lines;
  platform::LogSink* before = platform::set_log_sink(&lines);
  for (const OddKind& odd : kOddKinds) {
    SCOPED_TRACE(odd.name);
    const OddThing thing(odd.kind, path);
    ASSERT_TRUE(thing.made()) << "could not make " << odd.name << " at " << path;
    const std::uint64_t memory = peak_memory();
    within(60s, odd.name, read);
    EXPECT_LT(peak_memory() - memory, std::uint64_t{256} << 20)
        << "the readers took the odd thing into memory";
    std::size_t refusals = 0;
    for (const std::string& line : lines.take()) {
      if (line.starts_with("[files] ")) ++refusals;
    }
    EXPECT_LE(refusals, views);
  }
  platform::set_log_sink(before);
}

std::vector<std::string> ids_of(const std::vector<qp::KnownGame>& games) {
  std::vector<std::string> ids;
  for (const qp::KnownGame& game : games) ids.push_back(game.id);
  return ids;
}

bool has_id(const std::vector<qp::KnownGame>& games, std::string_view id) {
  return std::any_of(games.begin(), games.end(), [id](const qp::KnownGame& game) { return game.id == id; });
}

constexpr std::string_view kGoodManifest =
    "\"AppState\"\n{\n\t\"appid\"\t\t\"10\"\n\t\"name\"\t\t\"Good\"\n\t\"installdir\"\t\t\"Good\"\n}\n";

TEST(OddFiles, SteamManifestsBesideAGoodOne) {
  TestPrefix prefix;
  const fs::path steamapps = prefix.drive_c() / "Program Files (x86)" / "Steam" / "steamapps";
  prefix.write(steamapps.lexically_relative(prefix.root()) / "appmanifest_10.acf", kGoodManifest);
  const qp::ScanContext context{qw::WindowsSide::from_prefix(prefix.root()).for_one_build()};
  for_each_odd_kind(steamapps / "appmanifest_9.acf", [&] {
    const auto games = quorlane::testing::row_scan("steam", context);
    EXPECT_EQ(ids_of(games), std::vector<std::string>{"steam:10"});
  });
}

TEST(OddFiles, TheEaManifestWalk) {
  TestPrefix prefix;
  const fs::path content =
      prefix.drive_c() / "ProgramData" / "Electronic Arts" / "EA Services" / "Local Content";
  prefix.write(content.lexically_relative(prefix.root()) / "Good" / "Good.mfst",
               "id=Good&dipinstallpath=C%3a%5cGames%5cGood");
  fs::create_directories(prefix.drive_c() / "Games" / "Good");
  const qp::ScanContext context{qw::WindowsSide::from_prefix(prefix.root()).for_one_build()};
  // Entered when it is a folder, read when it is a file: named like a
  // manifest either way, and listed before the good one.
  for_each_odd_kind(content / "Another.mfst", [&] {
    const auto games = quorlane::testing::row_scan("ea", context);
    EXPECT_TRUE(has_id(games, "ea:Good")) << ::testing::PrintToString(ids_of(games));
    EXPECT_FALSE(has_id(games, "ea:66"));
  });
}

TEST(OddFiles, GameFoldersTheirExecutablesAndTheirVersions) {
  TestPrefix prefix;
  const fs::path game = prefix.drive_c() / "Games" / "Good";
  fs::create_directories(game);
  std::ofstream(game / "Good.exe", std::ios::binary) << winside_fixture("pe/racer64_signed.exe");
  std::ofstream(game / "Good.pak") << "pak";
  const auto side = qw::WindowsSide::from_prefix(prefix.root());
  const qp::ScanContext context{side.for_one_build(), &quorlane::platform::system_clock(), "local"};
  // What the process tick reads of a running game's file, and the local
  // scan's walk, marker search and executable picker.
  for_each_odd_kind(
      game / "Odd.exe",
      [&] {
        EXPECT_FALSE(qp::read_exe_version_info(side.files(), R"(C:\Games\Good\Odd.exe)").has_value());
        const auto version = qp::read_exe_version_info(side.files(), R"(C:\Games\Good\Good.exe)");
        ASSERT_TRUE(version.has_value());
        std::vector<std::string> names;
        qp::collect_game_executables(side.files(), R"(C:\Games\Good)", 3, names);
        EXPECT_NE(std::find(names.begin(), names.end(), "Good.exe"), names.end());
        const auto games = qp::local_scan_roots(context);
        EXPECT_TRUE(std::any_of(games.begin(), games.end(), [](const qp::KnownGame& found) {
          return found.install_dir == R"(C:\Games\Good)";
        })) << ::testing::PrintToString(ids_of(games));
      },
      2);  // the side outside a build and the build's view
}

TEST(OddFiles, TheHives) {
  TestPrefix prefix;
  for_each_odd_kind(prefix.root() / "user.reg", [&] {
    const qw::WineRegistry registry(prefix.root());
    // The machine's hive is still read; the user's counts as missing or
    // as a problem of its own.
    EXPECT_TRUE(registry.open_key(qw::RegistryHive::local_machine, u"Software", qw::RegistryView::native));
    EXPECT_FALSE(qp::read_registry_string(registry, R"(Software\Valve\Steam)", "SteamPath").has_value());
  });
}

TEST(OddFiles, TheProgramsOwnStoresAndCaches) {
  const TestPrefix scratch_root(false);
  const fs::path data = scratch_root.root() / "data";
  fs::create_directories(data / "clips");
  std::ofstream(data / "clips" / "good.mkv") << "video";
  for (const char* name : {"detection-catalog-cache.json", "detection-unknown-cache.json", "clips.json"}) {
    SCOPED_TRACE(name);
    for_each_odd_kind(data / name, [&] {
      EXPECT_TRUE(detection::load_catalog_cache(data / "detection-catalog-cache.json").empty());
      const auto unknown = detection::load_unknown_cache(data / "detection-unknown-cache.json");
      EXPECT_TRUE(!unknown || unknown->empty());
      // The clip list is empty, or (a folder, a loop of links in its place)
      // answers why it cannot be read.
      media::MediaLibrary library(data);
      const auto clips = media::list_local_clips(library);
      EXPECT_TRUE(clips ? clips->empty()
                        : clips.error().starts_with("read " + (data / "clips.json").string() + ": "))
          << (clips ? "" : clips.error());
    });
  }
  // A clip's bytes: the odd one refused, the good one opened. Clip bytes
  // stream from their file, so the only odd thing that opens is the large
  // sparse file, and it is not read into memory.
  for_each_odd_kind(data / "clips" / "odd.mkv", [&] {
    const media::LibraryNames clips{"clip", "clips"};
    const auto odd = media::open_media_file(data, clips, (data / "clips" / "odd.mkv").string(), "odd");
    if (odd) {
      struct stat opened {};
      ASSERT_EQ(::fstat(odd->fd(), &opened), 0);
      EXPECT_TRUE(S_ISREG(opened.st_mode));
      EXPECT_EQ(static_cast<std::uint64_t>(opened.st_size), std::uint64_t{2} << 30);
    }
    EXPECT_TRUE(media::open_media_file(data, clips, (data / "clips" / "good.mkv").string(), "good"));
  });
}

TEST(OddFiles, TheMobileRuntimesRecord) {
  const TestPrefix scratch_root(false);
  const fs::path runtime = scratch_root.root() / "runtime";
  for_each_odd_kind(runtime / "installed.json", [&] {
    const auto manager =
        mobile::assets::mobile_asset_manager_new(runtime, mobile::assets::MobileAssetSettings{});
    EXPECT_FALSE(mobile::assets::read_installed_manifest(*manager).has_value());
  });
}

TEST(OddFiles, ARefusedFileIsLoggedOncePerBuild) {
  TestPrefix prefix;
  const fs::path steamapps = prefix.drive_c() / "Program Files (x86)" / "Steam" / "steamapps";
  prefix.write(steamapps.lexically_relative(prefix.root()) / "appmanifest_10.acf", kGoodManifest);
  const OddThing fifo(Odd::fifo, steamapps / "appmanifest_9.acf");
  const auto side = qw::WindowsSide::from_prefix(prefix.root());
  Lines lines;
  platform::LogSink* before = platform::set_log_sink(&lines);
  for (int build = 0; build < 2; ++build) {
    const qp::ScanContext context{side.for_one_build()};
    for (int scan = 0; scan < 3; ++scan)
      EXPECT_EQ(ids_of(quorlane::testing::row_scan("steam", context)), std::vector<std::string>{"steam:10"});
    EXPECT_EQ(lines.take(),
              std::vector<std::string>{
                  "[files] " + std::string(R"(C:\Program Files (x86)\Steam\steamapps\appmanifest_9.acf)") +
                  " is a FIFO, not a regular file; it is not read"});
  }
  platform::set_log_sink(before);
}

}  // namespace
}  // namespace quorlane::testing
