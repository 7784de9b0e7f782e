#pragma once
// Puts one downloaded, verified asset file into its folder: a ZIP archive is
// unpacked, a raw file copied. The new content is assembled in the staging
// folder beside the destination ("<name>.tmp") and swapped in by renames,
// the old content passing through "<name>.prev", so that until the swap the
// previous copy stays in place and usable, and a failed final rename puts
// it back.
//
// Nothing is written outside the staging folder: an entry whose name holds
// a NUL or control character, is absolute or names a drive, has a ".."
// component, or is a symbolic link refuses the whole archive with
// "refused Zip entry `<name>`: <reason>". Every failure before the swap
// removes the staging folder again and leaves the destination untouched.
//
// An archive holds at most `limits.entries` entries that unpack to at most
// `limits.bytes` together, or it is refused before anything is written
// (as its directory declares them) or as soon as its bytes run past the
// limit: defence in depth, the archive's digest and the manifest's
// signature having passed already.
//
// Files are written as regular files with the archive's execute permission
// (an entry made on Unix with an execute bit gets 0755, every other 0644);
// no other attribute, time or link type is taken over.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::mobile::assets {

// What one archive may hold, checked before anything is written (its
// directory's counts and sizes) and again as the bytes are unpacked
// ("unsupported Zip archive: …").
// Far more entries than a runtime component has.
inline constexpr std::uint64_t kMaxZipEntries = 100'000;

struct ZipLimits {
  std::uint64_t entries = kMaxZipEntries;
  std::uint64_t bytes = UINT64_MAX;  // unpacked, all entries together
};

// `zip`: true for an archive, false for a raw file (copied under its own
// file name). `keep_previous`: where the previous copy goes after a
// successful swap (for the caller's roll-back); without it, it is removed.
[[nodiscard]] Status extract_zip_asset(
    const std::filesystem::path& downloaded, const std::filesystem::path& destination, bool zip,
    const std::optional<std::filesystem::path>& keep_previous = std::nullopt, const ZipLimits& limits = {});

}  // namespace quorlane::mobile::assets
