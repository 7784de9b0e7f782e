#pragma once
// The asset install pipeline: brings the runtime folder in line with the
// published manifest, one run at a time.
//
// A run fetches and verifies the manifest, takes the entries for this
// platform (refusing the run when one breaks the path rules), checks the
// free disk (at least max(8192, sum of sizes in whole MiB + 512) MiB) and
// the per-asset limit (32 GiB), reuses installed assets whose id and sha256
// match and whose entry file is present (in a repair, a raw asset's file
// must also still have its digest), downloads (with resume), verifies and
// extracts the others, and saves installed.json with how each asset was
// installed. Each step is a progress record.
//
// A failed run leaves the previous installation as it was: the folders it
// replaced are kept in "runtime.prev" beside the runtime folder until the
// run has saved installed.json, and put back when it fails; the files it
// downloaded stay in the download cache for the next run; installed.json
// and the held record are unchanged.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mobile/assets/asset_services.hpp"
#include "mobile/assets/manifest_fetch.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile::assets {

inline constexpr std::uint64_t kMaxAssetBytes = 34359738368ULL;  // 32 GiB
inline constexpr std::uint64_t kMinimumFreeMb = 8192;
inline constexpr std::uint64_t kFreeMarginMb = 512;

// What a run installs: the published manifest, fetched and authenticated,
// and its entries for this platform, each within the path rules.
struct InstallPlan {
  FetchedManifest fetched;
  std::vector<AssetSpec> assets;
};

// Fetches and checks the manifest ("manifest fetch: …", "asset <id>
// refused: …"); records no progress and changes nothing.
[[nodiscard]] Result<InstallPlan> plan_runtime_install(const AssetServices& services,
                                                       MobileAssetManager& manager);

struct InstallRun {
  // The plan, fetched already (a reset fetches it before it removes
  // anything); none: the run fetches it.
  std::optional<InstallPlan> plan;
  // A repair: a raw asset that would be reused is reused only while its
  // file still has its digest; otherwise it is fetched again.
  bool check_reused = false;
};

// One run; its only callers hold the busy flag.
[[nodiscard]] Result<InstalledManifest> install_runtime_assets(const AssetServices& services,
                                                               MobileAssetManager& manager,
                                                               const InstallRun& run = {});

// The manager's busy flag, held for the life of the object.
class InstallSlot {
 public:
  InstallSlot(InstallSlot&& other) noexcept : manager_(std::move(other.manager_)) {}
  InstallSlot& operator=(InstallSlot&&) = delete;
  InstallSlot(const InstallSlot&) = delete;
  ~InstallSlot();
  [[nodiscard]] MobileAssetManager& manager() const { return *manager_; }

 private:
  friend Result<InstallSlot> acquire_install_slot(std::shared_ptr<MobileAssetManager> manager);
  explicit InstallSlot(std::shared_ptr<MobileAssetManager> manager) : manager_(std::move(manager)) {}
  std::shared_ptr<MobileAssetManager> manager_;
};

// Sets the busy flag: "assets busy lock" when its lock is poisoned, "asset
// install already in progress" at once when it is set.
[[nodiscard]] Result<InstallSlot> acquire_install_slot(std::shared_ptr<MobileAssetManager> manager);

// The pipeline under the busy flag, cleared again when the run ends however
// it ends.
[[nodiscard]] Result<InstalledManifest> install_assets_exclusive(
    const AssetServices& services, const std::shared_ptr<MobileAssetManager>& manager);

}  // namespace quorlane::mobile::assets
