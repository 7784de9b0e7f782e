#pragma once
// What the asset pipeline needs of the world, handed in by its caller: the
// HTTP client (one built per fetch), the free disk, the clocks, and where
// progress records go as runtime events.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mobile/assets/asset_manager.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "platform/system.hpp"

namespace quorlane::mobile::assets {

// Builds one client (the program's: libcurl with the system's CA store and
// the User-Agent "quorlane-companion/<version>"), or the builder's error.
using HttpClientFactory = std::function<Result<std::shared_ptr<platform::HttpClient>>()>;

// Sends one progress record as the runtime event of the given kind and
// severity (the host's "runtime://android"); failures are dropped.
using ProgressEmitter = std::function<void(std::string_view kind, std::string_view severity,
                                           const AssetInstallProgress& progress)>;

struct AssetServices {
  HttpClientFactory http;
  platform::DiskSpace* disk = nullptr;
  const platform::Clock* clock = nullptr;
  ProgressEmitter emit_progress;
};

// A new client of the factory; "builder error" when there is none.
[[nodiscard]] Result<std::shared_ptr<platform::HttpClient>> asset_http_client(const AssetServices& services);

// A GET with the asset client's fixed limits: 30 s to connect, 1,800 s for
// the whole request, at most 10 redirects in a row.
[[nodiscard]] platform::HttpRequest asset_request(std::string url);

// Milliseconds since the Unix epoch on the services' wall clock (0 before it).
[[nodiscard]] std::int64_t wall_millis(const AssetServices& services);

// Stores the record as the manager's progress (not when that lock is
// poisoned), then sends it: kind "runtime.installed" for the phase
// "complete", "runtime.updated" for every other, severity "info".
void record_install_progress(const AssetServices& services, MobileAssetManager& manager,
                             std::string_view phase, std::optional<std::string> asset_id,
                             std::uint64_t bytes_completed, std::uint64_t bytes_total,
                             std::uint32_t asset_index, std::uint32_t asset_count,
                             std::optional<std::string> message);

// Free space of the file system that holds `path`, in MiB; 2^63 - 1 when it
// cannot be measured (taken as enough).
[[nodiscard]] std::uint64_t free_disk_mb(const AssetServices& services, const std::filesystem::path& path);

}  // namespace quorlane::mobile::assets
