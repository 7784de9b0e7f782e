#pragma once
// The download cache (root/downloads): digests, stale files, and one
// asset's download with resume.
//
//   <id>.bin       a complete download, made only by renaming the partial file
//   <id>.bin.part  the bytes received so far, from byte 0, without gaps

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "mobile/assets/asset_services.hpp"
#include "mobile/assets/records.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile::assets {

// Hashes the file with SHA-256 (64 KiB reads) and compares the lower-case
// hex digest with `expected`, ASCII letter case ignored, nothing trimmed.
// "sha256 mismatch: got <digest>, want <expected>", or the OS error text
// when the file cannot be opened or read.
[[nodiscard]] Status sha256_file_hex(const std::filesystem::path& file, std::string_view expected);
// The same, telling `on_read` how many bytes it has read after each read.
[[nodiscard]] Status sha256_file_hex(const std::filesystem::path& file, std::string_view expected,
                                     const std::function<void(std::uint64_t)>& on_read);

// Whether an installed asset still holds what was installed, where its
// record can tell: the entry file of a raw asset is the download itself,
// read whole (a progress record "verify" with the bytes read of its size at
// most every 250 ms, and one at the end, as `index` of `count`) and its
// digest compared with the record's: "sha256 mismatch: …" or the file's
// error. An archive's files, and a record that does not say how it was
// installed, pass unread.
[[nodiscard]] Status check_installed_digest(const AssetServices& services, MobileAssetManager& manager,
                                            const InstalledAsset& asset, std::uint32_t index,
                                            std::uint32_t count);

// Deletes, directly in `downloads_dir`, every file whose extension is
// exactly "part" and every entry last written more than 7 days before
// `now` (links followed); folders are never removed. Reports nothing.
void prune_download_cache(const std::filesystem::path& downloads_dir,
                          std::chrono::system_clock::time_point now);

// Empties the runtime folder for a fresh install: every folder directly in
// it but "downloads" (plain files stay), then installed.json, the held
// record (kept when its lock is poisoned), and the download cache pruned.
// Always succeeds.
Status reset_runtime_assets(MobileAssetManager& manager, std::chrono::system_clock::time_point now);

[[nodiscard]] std::filesystem::path complete_download_path(const MobileAssetManager& manager,
                                                           const AssetSpec& asset);
[[nodiscard]] std::filesystem::path partial_download_path(const MobileAssetManager& manager,
                                                          const AssetSpec& asset);

// Brings the asset's file into the download cache and answers its path:
// a complete file whose digest matches is taken as it is ("Cached"); a
// partial file shorter than the declared size is continued with
// "Range: bytes=<length>-"; anything else starts at 0. The body is written
// as it arrives, with a progress record at most every 250 ms and one at the
// end. An answer outside 2xx fails with "download <id>: HTTP <status>";
// a 416 to a resumed request drops the partial file and starts again once;
// a body that runs past the declared size is stopped and its partial file
// dropped. The asset's id must have passed check_asset_id.
[[nodiscard]] Result<std::filesystem::path> download_asset(const AssetServices& services,
                                                           MobileAssetManager& manager,
                                                           const AssetSpec& asset, std::uint32_t index,
                                                           std::uint32_t count);

}  // namespace quorlane::mobile::assets
