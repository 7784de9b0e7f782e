#include "platform/winside/windows_side.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/winside/registry_tree.hpp"
#include "platform/winside/wine_environment.hpp"
#include "platform/winside/wine_files.hpp"
#include "platform/winside/wine_registry.hpp"

namespace quorlane::platform::winside {

namespace fs = std::filesystem;

WindowsSide::WindowsSide(std::shared_ptr<const Registry> registry, std::shared_ptr<const FileSystem> files,
                         std::shared_ptr<const Environment> environment)
    : registry_(std::move(registry)), files_(std::move(files)), environment_(std::move(environment)) {}

WindowsSide WindowsSide::empty() {
  return WindowsSide(std::make_shared<MemoryRegistry>(HiveTree{}, HiveTree{}, true),
                     std::make_shared<WineFileSystem>(DriveMap{}), std::make_shared<WineEnvironment>());
}

WindowsSide WindowsSide::from_prefix(const fs::path& prefix) {
  std::error_code error;
  if (prefix.empty() || !fs::is_directory(prefix, error)) return empty();
  // A folder with none of what wineboot writes is no prefix (yet).
  const bool is_prefix = fs::exists(prefix / "system.reg", error) || fs::exists(prefix / "user.reg", error) ||
                         fs::is_directory(prefix / "dosdevices", error) || fs::is_directory(prefix / "drive_c", error);
  if (!is_prefix) return empty();
  const fs::path folder = fs::absolute(prefix, error);
  auto registry = std::make_shared<WineRegistry>(folder);
  auto files = std::make_shared<WineFileSystem>(DriveMap::from_prefix(folder));
  auto environment = std::make_shared<WineEnvironment>(*registry, *files, registry->wow64());
  WindowsSide side(std::move(registry), std::move(files), std::move(environment));
  side.prefix_ = folder;
  return side;
}

std::optional<fs::path> WindowsSide::prefix_from_environment() {
  fs::path prefix;
  if (const char* named = std::getenv("WINEPREFIX"); named != nullptr && *named != '\0') {
    prefix = named;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    prefix = fs::path(home) / ".wine";
  } else {
    return std::nullopt;
  }
  std::error_code error;
  if (!fs::is_directory(prefix, error)) return std::nullopt;
  return prefix;
}

WindowsSide WindowsSide::from_environment() {
  const auto prefix = prefix_from_environment();
  return prefix ? from_prefix(*prefix) : empty();
}

}  // namespace quorlane::platform::winside
