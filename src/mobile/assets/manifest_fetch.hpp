#pragma once
// The published runtime manifest: fetched with its detached signature,
// authenticated, read; the update check that compares it with what is
// installed; and the background task that runs that check.
//
// The signature document is the manifest URL text with ".sig" appended: a
// minisign signature file of the manifest bytes exactly as received,
// verified with the manager's manifest public key (the base64 of a minisign
// public key file). Failures name their step first: "manifest fetch: ",
// "manifest http: ", "manifest read: ", "manifest signature: ",
// "manifest parse: " (a client that cannot be built: its text unchanged).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mobile/assets/asset_services.hpp"
#include "mobile/assets/records.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile::assets {

struct FetchedManifest {
  RuntimeManifest manifest;
  bool signature_verified = false;  // true for every manifest that is answered
};

[[nodiscard]] Result<FetchedManifest> fetch_runtime_manifest(const AssetServices& services,
                                                             MobileAssetManager& manager);

// The published version when it differs from the installed one (byte for
// byte) or nothing is installed; nothing when they are equal. A successful
// fetch stamps the held record's last_update_check_at and saves it (a
// failed save is ignored).
[[nodiscard]] Result<std::optional<std::string>> check_runtime_update(const AssetServices& services,
                                                                      MobileAssetManager& manager);

inline constexpr std::chrono::seconds kFirstUpdateCheck{300};
inline constexpr std::chrono::seconds kUpdateCheckInterval{86400};

// What one cycle of the background check needs of the application.
struct UpdateCheckHooks {
  // The host's asset manager, or nullptr when no host is registered.
  std::function<std::shared_ptr<MobileAssetManager>()> find_manager;
  // The services of the check (HTTP, clock).
  std::function<AssetServices()> services;
  // A runtime event on "runtime://android" with the state "installing", no
  // detail and a text payload; failures are dropped.
  std::function<void(std::string_view kind, std::string_view severity, std::string payload)> notice;
};

// One cycle: nothing when there is no host or an install runs (a poisoned
// busy lock counts as free); otherwise the check, announced as
// "runtime.updated"/"info" with "update-available:<version>", or as
// "runtime.error"/"warn" with "update-check-failed:<error>"; no event when
// nothing is new.
void update_check_cycle(const UpdateCheckHooks& hooks);

// Gives the background check its waits: runs `step` once, `delay` from now.
class UpdateCheckScheduler {
 public:
  virtual ~UpdateCheckScheduler() = default;
  virtual void after(std::chrono::seconds delay, std::function<void()> step) = 0;
};

// The background check for good: the first cycle 300 s after the start,
// each later one 86,400 s after the previous cycle ended.
void run_update_check_task(std::shared_ptr<UpdateCheckScheduler> scheduler, UpdateCheckHooks hooks);

}  // namespace quorlane::mobile::assets
