/*
 * Joins the asset pipeline to the services its caller hands in, filling gaps with an error or a
 * default. Clients and requests are made here for the download code, which reports back through
 * record_install_progress: first the manager's stored record, then the emitter. The clock is used
 * without a null check, so it must be set; the factory, disk and emitter may be left empty.
 */
#include "mobile/assets/asset_services.hpp"

#include <limits>

#include "platform/result.hpp"
#include "platform/time.hpp"

namespace quorlane::mobile::assets {

Result<std::shared_ptr<platform::HttpClient>> asset_http_client(const AssetServices& services) {
  if (!services.http) return std::unexpected(std::string("builder error"));
  auto client = services.http();
  // A null client becomes an error too, so a caller may use a successful result without checking
  // the pointer.
  if (client && *client == nullptr) return std::unexpected(std::string("builder error"));
  return client;
}

platform::HttpRequest asset_request(std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.connect_timeout = std::chrono::seconds(30);
  request.timeout = std::chrono::seconds(1800);
  request.max_redirects = 10;
  return request;
}

std::int64_t wall_millis(const AssetServices& services) {
  return platform::millis_since_epoch(services.clock->wall_now());
}

void record_install_progress(const AssetServices& services, MobileAssetManager& manager,
                             std::string_view phase, std::optional<std::string> asset_id,
                             std::uint64_t bytes_completed, std::uint64_t bytes_total,
                             std::uint32_t asset_index, std::uint32_t asset_count,
                             std::optional<std::string> message) {
  AssetInstallProgress record{std::string(phase), std::move(asset_id), bytes_completed,   bytes_total,
                              asset_index,        asset_count,         std::move(message)};
  {
    // The lock ends with this block, so the emitter runs without it and may read the progress
    // again.
    auto stored = manager.progress.lock();
    if (!stored.poisoned()) *stored = record;
  }
  if (!services.emit_progress) return;
  try {
    services.emit_progress(phase == "complete" ? "runtime.installed" : "runtime.updated", "info", record);
  } catch (...) {
    // A failed emission changes nothing for the caller.
  }
}

std::uint64_t free_disk_mb(const AssetServices& services, const std::filesystem::path& path) {
  constexpr std::uint64_t kEnough = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (services.disk == nullptr) return kEnough;
  const auto bytes = services.disk->free_bytes(path);
  // Whole MiB, rounded down: 1,572,864 bytes give 1.
  return bytes ? *bytes / 1048576 : kEnough;
}

}  // namespace quorlane::mobile::assets
