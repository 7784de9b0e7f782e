/*
 * Serves the two hive files of a prefix as one in-memory registry. Queries of its content go
 * through current(), which stamps both files, compares the stamps with those of the last load and
 * calls load() only when they differ. load() parses both hives, settles whether the prefix is
 * 64-bit and hands the result out as a shared, constant Loaded, so a caller keeps the one it got
 * while a later load takes its place.
 */
#include "platform/winside/wine_registry.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/whole_file.hpp"
#include "platform/winside/wine_hive.hpp"

namespace quorlane::platform::winside {

namespace fs = std::filesystem;

namespace {

// The largest hive read: the hives of prefixes that have run many programs
// for years stay far below it; a larger one is a problem of its own.
constexpr std::uint64_t kHiveFileLimit = 512 * kMiB;

// The hives' files in the prefix folder: HKLM, HKCU.
constexpr std::string_view kMachineHive = "system.reg";
constexpr std::string_view kUserHive = "user.reg";

struct HiveLoad {
  HiveTree tree;
  std::optional<std::string> arch;
};

HiveLoad load_hive(const fs::path& file, std::string_view default_root, std::vector<std::string>& problems) {
  HiveLoad load;
  // The default root has to be set first because the early returns below hand it out with an empty
  // tree. Copying char by char is enough for the ASCII roots passed here.
  load.tree.root_path = std::u16string(default_root.begin(), default_root.end());
  const auto text = read_whole_file(file, kHiveFileLimit);
  if (!text) {
    if (text.error() != ENOENT)
      problems.push_back(fmt::format("{}: {}", file.filename().string(), os_error_text(text.error())));
    return load;
  }
  auto hive = parse_wine_hive(*text);
  if (!hive) {
    problems.push_back(fmt::format("{}: {}", file.filename().string(), hive.error()));
    return load;
  }
  for (const std::string& problem : hive->problems) {
    problems.push_back(fmt::format("{}: {}", file.filename().string(), problem));
  }
  // Has to come before the move below, which overwrites load.tree and the default root in it.
  if (hive->tree.root_path.empty()) hive->tree.root_path = load.tree.root_path;
  load.tree = std::move(hive->tree);
  load.arch = std::move(hive->arch);
  return load;
}

}  // namespace

WineRegistry::WineRegistry(fs::path prefix) : prefix_(std::move(prefix)) {}

WineRegistry::Stamp WineRegistry::stamp_of(const fs::path& file) const {
  struct stat st {};
  // A failed stat gives the default stamp, so a file that appears or vanishes compares unequal and
  // causes a load.
  if (::stat(file.c_str(), &st) != 0) return {};
  // The time is joined into one number: 5 s and 20 ns give 5'000'000'020. The inode tells apart a
  // replaced file whose size and time are the same.
  return {true, static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_ino)};
}

std::shared_ptr<const WineRegistry::Loaded> WineRegistry::load() const {
  // Shared by every registry of the process, so that no two loads share one.
  static std::atomic<std::uint64_t> last_generation{0};
  auto loaded = std::make_shared<Loaded>();
  // fetch_add answers the old value, so the first load gets 1 and 0 stays the mark of an unfilled
  // Loaded. Relaxed order is enough, as only uniqueness matters.
  loaded->generation = last_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  HiveLoad machine = load_hive(prefix_ / kMachineHive, "\\REGISTRY\\Machine", loaded->problems);
  HiveLoad user = load_hive(prefix_ / kUserHive, "", loaded->problems);
  bool wow64 = false;
  // A stated arch wins over the key: "win32" gives false even if Wow6432Node exists. This must be
  // settled before the trees are moved away below.
  if (machine.arch) {
    wow64 = *machine.arch == "win64";
  } else {
    const auto software = machine.tree.root->find_subkey(u"Software");
    wow64 = software && software->find_subkey(u"Wow6432Node");
  }
  loaded->registry = std::make_shared<MemoryRegistry>(std::move(machine.tree), std::move(user.tree), wow64);
  return loaded;
}

std::shared_ptr<const WineRegistry::Loaded> WineRegistry::current() const {
  // The stamps are taken before the load: a hive written during it then differs from its stored
  // stamp, and the next call reads it again. Stamps taken afterwards would hide that write.
  const Stamp system_now = stamp_of(prefix_ / kMachineHive);
  const Stamp user_now = stamp_of(prefix_ / kUserHive);
  // Held through the load, so callers that arrive meanwhile wait for its result.
  std::lock_guard hold(lock_);
  if (!loaded_ || system_now != system_stamp_ || user_now != user_stamp_) {
    loaded_ = load();
    system_stamp_ = system_now;
    user_stamp_ = user_now;
  }
  return loaded_;
}

Result<std::unique_ptr<RegistryKey>, RegStatus> WineRegistry::open_key(RegistryHive hive,
                                                                       std::u16string_view path,
                                                                       RegistryView view) const {
  return current()->registry->open_key(hive, path, view);
}

std::optional<Registry::Snapshot> WineRegistry::snapshot() const {
  // One call to current() keeps generation and registry from the same load; two calls could
  // straddle a reload.
  const auto loaded = current();
  return Snapshot{loaded->generation, loaded->registry};
}

std::vector<fs::path> WineRegistry::source_files() const {
  return {prefix_ / kMachineHive, prefix_ / kUserHive};
}

bool WineRegistry::wow64() const { return current()->registry->wow64(); }

std::vector<std::string> WineRegistry::problems() const { return current()->problems; }

}  // namespace quorlane::platform::winside
