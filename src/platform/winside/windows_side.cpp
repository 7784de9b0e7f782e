/*
 * Builds the Windows view of a host: a registry, a file system, an environment and app packages,
 * held together in one WindowsSide. from_environment picks a Wine prefix when there is a usable
 * one and otherwise offers just the host's files through a drive. The for_ and with_ methods copy
 * the object and swap parts in the copy, leaving the original as it was. Host paths can be
 * translated only once the drive map is set, so the factories assign it before they work out the
 * user's folders.
 */
#include "platform/winside/windows_side.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/winside/registry_tree.hpp"
#include "platform/winside/wine_environment.hpp"
#include "platform/winside/wine_files.hpp"
#include "platform/winside/wine_registry.hpp"

namespace quorlane::platform::winside {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails the same test, since its first character is the terminator.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace

HostUser HostUser::from_environment() {
  HostUser user;
  user.home = absolute_variable("HOME");
  user.config_home = absolute_variable("XDG_CONFIG_HOME");
  // Also applies when XDG_CONFIG_HOME is set but relative, because absolute_variable drops such a
  // value.
  if (!user.config_home && user.home) user.config_home = *user.home / ".config";
  return user;
}

WindowsSide::WindowsSide(std::shared_ptr<const Registry> registry, std::shared_ptr<const FileSystem> files,
                         std::shared_ptr<const Environment> environment,
                         std::shared_ptr<const AppPackages> packages)
    : registry_(std::move(registry)),
      files_(std::move(files)),
      environment_(std::move(environment)),
      packages_(packages ? std::move(packages) : std::make_shared<WineAppPackages>()) {}

WindowsSide WindowsSide::empty() {
  // No drive map is set here, so windows_path_of finds nothing on this side.
  return WindowsSide(std::make_shared<MemoryRegistry>(HiveTree{}, HiveTree{}, true),
                     std::make_shared<WineFileSystem>(DriveMap{}), std::make_shared<WineEnvironment>());
}

WindowsSide WindowsSide::host_only(const HostUser& user) {
  WindowsSide side = empty();
  // The whole host tree appears under Z:, which gives paths outside any prefix a Windows form.
  auto drives = std::make_shared<const DriveMap>(std::vector<Drive>{{'Z', fs::path("/"), false}});
  side.files_ = std::make_shared<WineFileSystem>(*drives);
  // Must come before the two translations below, which read drives_, and after the file system has
  // been built from the map.
  side.drives_ = std::move(drives);
  if (user.home) side.host_home_ = side.windows_path_of(*user.home);
  if (user.config_home) side.host_config_home_ = side.windows_path_of(*user.config_home);
  return side;
}

WindowsSide WindowsSide::from_prefix(const fs::path& prefix, const HostUser& user) {
  std::error_code error;
  // The error_code overloads keep an unreadable folder from throwing; it is treated like a missing
  // one.
  if (prefix.empty() || !fs::is_directory(prefix, error)) return empty();
  // A folder with none of what wineboot writes is no prefix (yet).
  const bool is_prefix = fs::exists(prefix / "system.reg", error) || fs::exists(prefix / "user.reg", error) ||
                         fs::is_directory(prefix / "dosdevices", error) ||
                         fs::is_directory(prefix / "drive_c", error);
  if (!is_prefix) return empty();
  // Fixes the folder now, so a later change of the current directory cannot redirect a relative
  // prefix.
  const fs::path folder = fs::absolute(prefix, error);
  auto registry = std::make_shared<WineRegistry>(folder);
  auto files = std::make_shared<WineFileSystem>(DriveMap::from_prefix(folder));
  auto drives = std::make_shared<const DriveMap>(files->drives());
  // Reads the registry and the files, so it has to be built before both pointers are moved into
  // the side.
  auto environment = std::make_shared<WineEnvironment>(*registry, *files, registry->wow64());
  WindowsSide side(std::move(registry), std::move(files), std::move(environment));
  // Set only for a real prefix; from_environment tests it to tell this result from an empty side.
  side.prefix_ = folder;
  side.drives_ = std::move(drives);
  if (user.home) side.host_home_ = side.windows_path_of(*user.home);
  if (user.config_home) side.host_config_home_ = side.windows_path_of(*user.config_home);
  return side;
}

WindowsSide WindowsSide::for_one_build() const {
  WindowsSide side = *this;
  // files_ is passed its own shared pointer. When the registry offers no snapshot, the copy goes
  // on using the same registry.
  side.files_ = files_->for_one_build(files_);
  // Whether a hive changed is asked here, once, and not at every key the
  // build opens; the next build sees a change made meanwhile.
  if (auto snapshot = registry_->snapshot()) side.registry_ = std::make_shared<SnapshotRegistry>(*snapshot);
  return side;
}

WindowsSide WindowsSide::with_app_packages(std::shared_ptr<const AppPackages> packages) const {
  WindowsSide side = *this;
  // Null brings back the default packages, as in the constructor, so packages_ is never null.
  side.packages_ = packages ? std::move(packages) : std::make_shared<WineAppPackages>();
  return side;
}

WindowsSide WindowsSide::with_registry(std::shared_ptr<const Registry> registry) const {
  WindowsSide side = *this;
  // Only the registry changes; the environment stays the one built earlier, and a null pointer is
  // stored as given.
  side.registry_ = std::move(registry);
  return side;
}

std::optional<std::string> WindowsSide::windows_path_of(const fs::path& host) const {
  if (!drives_ || !host.is_absolute()) return std::nullopt;
  // Links resolved as far as the path exists, as the drives' folders are.
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(host, error);
  // The fallback tidies the text alone and follows no links: "/home/a/../b" becomes "/home/b".
  if (error) resolved = host.lexically_normal();
  return drives_->to_windows(resolved);
}

std::optional<fs::path> WindowsSide::prefix_named_by_environment() {
  // A variable that is set but empty counts as unset. Whether the folder exists is left to
  // prefix_from_environment.
  if (const char* named = std::getenv("WINEPREFIX"); named != nullptr && *named != '\0')
    return fs::path(named);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home) / ".wine";
  return std::nullopt;
}

std::optional<fs::path> WindowsSide::prefix_from_environment() {
  auto prefix = prefix_named_by_environment();
  std::error_code error;
  // A WINEPREFIX that names a missing folder ends the search here; ".wine" in the home folder is
  // not tried instead.
  if (!prefix || !fs::is_directory(*prefix, error)) return std::nullopt;
  return prefix;
}

WindowsSide WindowsSide::from_environment() {
  const HostUser user = HostUser::from_environment();
  if (const auto prefix = prefix_from_environment()) {
    WindowsSide side = from_prefix(*prefix, user);
    // The folder may exist without being a prefix; from_prefix then returns an empty side, and the
    // host-only view is used.
    if (side.prefix()) return side;
  }
  return host_only(user);
}

}  // namespace quorlane::platform::winside
