/*
 * Plans and carries out an install of the runtime's assets. The plan keeps the manifest entries
 * for this platform and is refused whole when one breaks a path rule. The run checks free disk and
 * sizes before it replaces any asset folder, then takes the assets in order: one that matches the
 * installed record is kept, the others are downloaded, verified and extracted. Every folder
 * replaced is listed, and a failure walks that list backwards to undo it; the previous copies go
 * only after the new record is saved. Runs share the manager's folders, so the busy flag must be
 * held throughout.
 */
#include "mobile/assets/pipeline.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "mobile/assets/download.hpp"
#include "mobile/assets/extraction.hpp"
#include "mobile/assets/manifest_fetch.hpp"
#include "mobile/assets/path_rules.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::mobile::assets {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1048576;

// An asset folder this run replaced, and how to put the old one back.
struct Replaced {
  fs::path destination;
  // Tells a first install, whose folder a rollback deletes, from a replacement; if a replacement's
  // kept copy is not there, the rollback leaves the destination alone.
  bool had_previous = false;
  fs::path kept;  // where the previous copy waits
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  // The error_code form does not throw on a file system error, so a failed clean-up cannot take
  // the place of the result being returned.
  fs::remove_all(path, ignored);
}

// Puts every replaced folder back as it was, the last one first.
void roll_back(const std::vector<Replaced>& replaced) {
  // The order matters when two assets share a destination: asset 1 then keeps asset 0's new files
  // in its own slot. Undoing 1 and then 0 ends with the original folder; the other way round would
  // end with asset 0's new files.
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    std::error_code error;
    const bool kept = fs::exists(it->kept, error);
    if (kept) {
      // A rename cannot replace a folder that has files in it, so the new one goes first.
      remove_quietly(it->destination);
      fs::rename(it->kept, it->destination, error);
    } else if (!it->had_previous) {
      remove_quietly(it->destination);
    }
  }
}

// The refusal of an entry that breaks a path rule, or nothing.
std::optional<std::string> refuse_paths(const AssetSpec& asset) {
  if (auto id = check_asset_id(asset.id); !id) return id.error();
  if (auto folder = checked_extract_to(asset.extractTo); !folder) return folder.error();
  if (auto file = checked_entry_file(asset.entryFile); !file) return file.error();
  return std::nullopt;
}

// A failure whose text is the system's alone ("No space left on device
// (os error 28)") gets the step and the asset it happened in.
std::string in_step(std::string_view step, std::string text) {
  // With the step "extract maps", the text "No space left on device (os error 28)" becomes
  // "extract maps: No space left on device (os error 28)"; a text that already begins with the
  // step is not prefixed twice.
  if (text.starts_with(step) || text.find(" (os error ") == std::string::npos) return text;
  return fmt::format("{}: {}", step, text);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The limit is compared by subtraction because a + b could itself wrap. The sizes come from the
  // manifest, and a wrapped sum would look small and pass the disk check.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

Result<InstallPlan> plan_runtime_install(const AssetServices& services, MobileAssetManager& manager) {
  QUORLANE_TRY(fetched, fetch_runtime_manifest(services, manager));
  InstallPlan plan;
  for (AssetSpec& asset : fetched->manifest.assets) {
    if (!applies_to_this_platform(asset)) continue;
    // Entries for other platforms were skipped above, so a bad path in one of them does not refuse
    // the plan.
    if (auto refused = refuse_paths(asset)) {
      return std::unexpected(fmt::format("asset {} refused: {}", platform::echo_text(asset.id), *refused));
    }
    // Copied, not moved, because the whole manifest goes into the plan below and must keep its
    // entries intact.
    plan.assets.push_back(asset);
  }
  plan.fetched = std::move(*fetched);
  return plan;
}

Result<InstalledManifest> install_runtime_assets(const AssetServices& services, MobileAssetManager& manager,
                                                 const InstallRun& run) {
  record_install_progress(services, manager, "manifest", std::nullopt, 0, 0, 0, 1, "Fetching manifest");
  // Owns a plan fetched here. The reference and the pointers taken below lead into it or into
  // run.plan, so neither may change during the run.
  std::optional<InstallPlan> fetched_now;
  if (!run.plan) {
    QUORLANE_TRY(planned, plan_runtime_install(services, manager));
    fetched_now = std::move(*planned);
  }
  const InstallPlan& plan = run.plan ? *run.plan : *fetched_now;
  std::vector<const AssetSpec*> selected;
  for (const AssetSpec& asset : plan.assets) selected.push_back(&asset);
  const auto n = static_cast<std::uint32_t>(selected.size());

  std::uint64_t wanted_mb = 0;
  for (const AssetSpec* asset : selected) wanted_mb = saturating_add(wanted_mb, asset->sizeBytes / kMiB);
  // Assets of 10000 MiB in sum need 10512 MiB free; assets of 3000 MiB give 3512, so the minimum
  // of 8192 applies.
  const std::uint64_t required_mb = std::max(kMinimumFreeMb, saturating_add(wanted_mb, kFreeMarginMb));
  const std::uint64_t free_mb = free_disk_mb(services, manager.root);
  if (free_mb < required_mb) {
    return std::unexpected(
        fmt::format("insufficient-disk: {} MB free, {} MB required", free_mb, required_mb));
  }
  // Checked for all assets before the first download, so an oversized last entry cannot stop a run
  // halfway. A size of exactly kMaxAssetBytes passes.
  for (const AssetSpec* asset : selected) {
    if (asset->sizeBytes > kMaxAssetBytes) {
      return std::unexpected(fmt::format("asset {} exceeds MAX_ASSET_BYTES", platform::echo_text(asset->id)));
    }
  }

  const fs::path previous_runtime = manager.root.parent_path() / "runtime.prev";
  // The slots inside are numbered from 0 in every run, so a leftover "runtime.prev/0" could be put
  // back as if this run had kept it.
  remove_quietly(previous_runtime);
  const std::optional<InstalledManifest> held = read_installed_manifest(manager);

  std::vector<InstalledAsset> installed;
  std::vector<Replaced> replaced;
  std::vector<fs::path> downloaded;
  const auto fail = [&](std::string text) -> Result<InstalledManifest> {
    // Must come before the removal below, which deletes the very copies that the rollback renames
    // back.
    roll_back(replaced);
    remove_quietly(previous_runtime);
    return std::unexpected(std::move(text));
  };

  // Progress counts finished assets: i while one is being worked on, i + 1 once it is reused. The
  // second of three therefore downloads as 1 of 3.
  for (std::uint32_t i = 0; i < n; ++i) {
    const AssetSpec& asset = *selected[i];
    const InstalledAsset* reusable = nullptr;
    if (held) {
      for (const InstalledAsset& record : held->assets) {
        if (record.id == asset.id && record.sha256 == asset.sha256) {
          reusable = &record;
          break;
        }
      }
    }
    std::optional<InstalledAsset> kept;
    if (reusable != nullptr) {
      kept = *reusable;
      // The same download, so installed the same way: a record of an
      // earlier version learns how.
      if (!kept->compression) kept->compression = asset.compression;
    }
    // The digest is checked only in a repair and only when the entry file is there; if either test
    // fails, the asset is installed anew below.
    if (kept && entry_file_present(manager, *kept) &&
        (!run.check_reused || check_installed_digest(services, manager, *kept, i + 1, n))) {
      installed.push_back(std::move(*kept));
      record_install_progress(services, manager, "asset-cached", asset.id, asset.sizeBytes, asset.sizeBytes,
                              i + 1, n, std::nullopt);
      continue;
    }

    record_install_progress(services, manager, "download", asset.id, 0, asset.sizeBytes, i, n, "Downloading");
    auto file = download_asset(services, manager, asset, i, n);
    if (!file) return fail(file.error());

    record_install_progress(services, manager, "verify", asset.id, asset.sizeBytes, asset.sizeBytes, i, n,
                            "Verifying");
    const std::string shown_id = platform::echo_text(asset.id);
    // Verified before the destination is touched, so a bad download costs no installed file.
    if (auto verified = sha256_file_hex(*file, asset.sha256); !verified)
      return fail(in_step("verify " + shown_id, verified.error()));

    record_install_progress(services, manager, "extract", asset.id, 0, 0, i, n, "Installing");
    // Dereferenced without a test: this relies on every entry of the plan having passed
    // refuse_paths.
    const fs::path destination = manager.root / *checked_extract_to(asset.extractTo);
    // Whether a folder exists must be asked before the extraction, which creates or replaces it.
    Replaced change{destination, fs::exists(destination), previous_runtime / std::to_string(i)};
    const bool zip = asset.compression == AssetCompression::zip;
    if (auto extracted =
            extract_zip_asset(*file, destination, zip, change.kept, {kMaxZipEntries, kMaxAssetBytes});
        !extracted) {
      return fail(in_step("extract " + shown_id, extracted.error()));
    }
    // Listed only after a successful extraction: fail does not undo a folder whose extraction
    // failed, but does undo one whose entry file proves missing below.
    replaced.push_back(std::move(change));
    std::error_code error;
    // The digest vouches for the download, not for the manifest naming a file that is really in
    // it.
    if (!fs::exists(destination / *checked_entry_file(asset.entryFile), error)) {
      return fail(fmt::format("asset {} missing entry file after extract", platform::echo_text(asset.id)));
    }
    downloaded.push_back(*file);
    installed.push_back(
        {asset.id, asset.sha256, asset.sizeBytes, asset.extractTo, asset.entryFile, asset.compression});
  }

  InstalledManifest record;
  record.runtime_version = plan.fetched.manifest.runtimeVersion;
  record.installed_at = wall_millis(services);
  record.last_verified_at = record.installed_at;
  record.last_update_check_at = record.installed_at;
  record.signature_verified = plan.fetched.signature_verified;
  record.assets = std::move(installed);
  {
    // The lock spans both writes, so whoever takes it sees the file and the held record change
    // together. The file comes first: if saving fails, the held record is still the old one.
    auto stored = manager.installed_manifest.lock();
    if (auto saved = save_installed_manifest(manager.installed_path, record); !saved)
      return fail(in_step("save installed.json", saved.error()));
    if (!stored.poisoned()) *stored = record;
  }

  // Installed for good: the previous copies and the downloads can go.
  for (const fs::path& file : downloaded) (void)::unlink(file.c_str());
  remove_quietly(previous_runtime);
  prune_download_cache(manager.downloads_dir, services.clock->wall_now());
  record_install_progress(services, manager, "complete", std::nullopt, 0, 0, n, n, "Installed");
  return record;
}

InstallSlot::~InstallSlot() {
  // A slot that was moved from has no manager, so the flag is cleared once, by the last holder.
  if (!manager_) return;
  auto busy = manager_->busy.lock();
  if (!busy.poisoned()) *busy = false;
}

Result<InstallSlot> acquire_install_slot(std::shared_ptr<MobileAssetManager> manager) {
  // The flag is tested and set under one lock, so two callers cannot both find it clear.
  auto busy = manager->busy.lock();
  if (busy.poisoned()) return std::unexpected(std::string("assets busy lock"));
  if (*busy) return std::unexpected(std::string("asset install already in progress"));
  *busy = true;
  return InstallSlot(std::move(manager));
}

Result<InstalledManifest> install_assets_exclusive(const AssetServices& services,
                                                   const std::shared_ptr<MobileAssetManager>& manager) {
  // The slot is needed only for its lifetime: it is destroyed after the run has returned, on
  // success and on failure.
  QUORLANE_TRY(slot, acquire_install_slot(manager));
  return install_runtime_assets(services, *manager);
}

}  // namespace quorlane::mobile::assets
