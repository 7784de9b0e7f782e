/*
 * Fetches assets into the download cache, checks files by SHA-256 and clears out old ones.
 * download_asset first tries the finished .bin file; failing that, it adds to or starts a
 * .bin.part file, which gets its final name by a rename when the transfer succeeds. The digest is
 * compared there only for a cached file, while check_installed_digest covers installed raw
 * entries. The HTTP callbacks share one Transfer record with the code that judges the outcome.
 * Long steps space their progress records by a fixed interval, apart from the closing ones.
 */
#include "mobile/assets/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::mobile::assets {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestBuffer = 64 * 1024;
constexpr std::chrono::milliseconds kProgressInterval{250};
// Seven days: 7 x 86,400 seconds.
constexpr std::chrono::seconds kStaleAfter{604800};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lets an expected digest in capitals match the lower-case one computed here; a text of any length
// other than 64 cannot match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// The extension is the text after the last '.', unless that '.' starts the name.
bool has_part_extension(std::string_view name) {
  // "adb.bin.part" counts; "adb.part.bin" and a bare ".part" do not.
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "part";
}

// Length of the regular file at `path`, or nothing.
std::optional<std::uint64_t> regular_file_length(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// One GET of the asset into the partial file, from `offset`.
struct Transfer {
  // Stays 0 until a status arrives. The counter below holds the asset's bytes in the partial file,
  // a kept beginning included.
  int status = 0;
  std::uint64_t counter = 0;
  bool too_long = false;
  std::optional<std::string> failure;  // a file error, answered as it is
};

}  // namespace

Status sha256_file_hex(const fs::path& file, std::string_view expected) {
  return sha256_file_hex(file, expected, nullptr);
}

Status sha256_file_hex(const fs::path& file, std::string_view expected,
                       const std::function<void(std::uint64_t)>& on_read) {
  const auto opened = platform::open_readable_file(file.c_str(), platform::own_refused_files());
  if (!opened) return std::unexpected(platform::os_error_text(opened.error()));
  const int fd = opened->fd();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 is not available"));
  }
  std::vector<char> buffer(kDigestBuffer);
  std::uint64_t read = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error_text());
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    read += static_cast<std::uint64_t>(n);
    if (on_read) on_read(read);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  hex.reserve(length * 2);
  // Two digits for each byte, a leading zero kept: 0x0a becomes "0a", and 32 bytes give 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  if (equal_ignoring_ascii_case(hex, expected)) return {};
  return std::unexpected(fmt::format("sha256 mismatch: got {}, want {}", hex, expected));
}

Status check_installed_digest(const AssetServices& services, MobileAssetManager& manager,
                              const InstalledAsset& asset, std::uint32_t index, std::uint32_t count) {
  // Other compressions pass unread; success says nothing about their files.
  if (asset.compression != AssetCompression::raw) return {};
  const auto file = entry_file_path(manager, asset);
  if (!file)
    return std::unexpected(
        fmt::format("asset {}: its entry file breaks the path rules", platform::echo_text(asset.id)));
  const std::uint64_t size = regular_file_length(*file).value_or(0);
  auto last_record = services.clock->monotonic_now();
  const auto on_read = [&](std::uint64_t done) {
    const auto now = services.clock->monotonic_now();
    if (now - last_record <= kProgressInterval) return;
    record_install_progress(services, manager, "verify", asset.id, done, size, index, count, std::nullopt);
    last_record = now;
  };
  Status checked = sha256_file_hex(*file, asset.sha256, on_read);
  // Sent whether or not the digest matched, and without the interval test, so that the phase ends
  // on its full size.
  record_install_progress(services, manager, "verify", asset.id, size, size, index, count, std::nullopt);
  return checked;
}

void prune_download_cache(const fs::path& downloads_dir, std::chrono::system_clock::time_point now) {
  const auto cutoff = now - kStaleAfter;
  std::error_code error;
  for (fs::directory_iterator it(downloads_dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    // A file goes for either reason: last written over seven days ago, or a .part name of whatever
    // age. A partial file in use would go as well, after which the rename in download_asset fails,
    // so this must not run during a download.
    bool stale = false;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      const auto written = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      stale = written < cutoff;
    }
    // unlink() never removes a folder.
    if (stale || has_part_extension(path.filename().string())) (void)::unlink(path.c_str());
  }
}

// Works as far as it can: failed deletions are ignored, and the result is success even if a folder
// remains.
Status reset_runtime_assets(MobileAssetManager& manager, std::chrono::system_clock::time_point now) {
  std::error_code error;
  for (fs::directory_iterator it(manager.root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Both are dealt with further down: the cache is pruned, not emptied, and the record file is
    // unlinked.
    if (name == "downloads" || name == "installed.json") continue;
    std::error_code kind_error;
    // Folders only (a link to one is not followed into).
    if (it->symlink_status(kind_error).type() != fs::file_type::directory) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  (void)::unlink(manager.installed_path.c_str());
  {
    auto held = manager.installed_manifest.lock();
    if (!held.poisoned()) held->reset();
  }
  prune_download_cache(manager.downloads_dir, now);
  return {};
}

// The id goes into the name unchanged, so assets with equal ids would share their files.
fs::path complete_download_path(const MobileAssetManager& manager, const AssetSpec& asset) {
  return manager.downloads_dir / fmt::format("{}.bin", asset.id);
}

fs::path partial_download_path(const MobileAssetManager& manager, const AssetSpec& asset) {
  return manager.downloads_dir / fmt::format("{}.bin.part", asset.id);
}

Result<fs::path> download_asset(const AssetServices& services, MobileAssetManager& manager,
                                const AssetSpec& asset, std::uint32_t index, std::uint32_t count) {
  const fs::path complete = complete_download_path(manager, asset);
  const fs::path partial = partial_download_path(manager, asset);
  const std::uint64_t size = asset.sizeBytes;

  // A complete file of an earlier run is used when its digest matches, and
  // dropped otherwise (a missing one simply fails to open).
  if (sha256_file_hex(complete, asset.sha256)) {
    // index + 1 counts this asset as done: with index 0 of 3, records show 0 during the transfer
    // and 1 here.
    record_install_progress(services, manager, "download", asset.id, size, size, index + 1, count, "Cached");
    return complete;
  }
  (void)::unlink(complete.c_str());

  // Runs at most twice: only a 416 answer to a range leads to a second pass, and restarted rules
  // out a third.
  for (bool restarted = false;; restarted = true) {
    std::uint64_t offset = 0;
    // Only a true beginning is continued. With size 1000, a part of 400 bytes resumes at offset
    // 400; one of 0, or of 1000 and more, is removed and the whole asset fetched.
    if (const auto length = regular_file_length(partial); length && *length > 0 && *length < size) {
      offset = *length;
    } else {
      (void)::unlink(partial.c_str());
    }
    QUORLANE_TRY(client, asset_http_client(services));

    platform::HttpRequest request = asset_request(asset.url);
    request.any_status = true;
    if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));

    // Declared inside the loop so that a second pass starts with no status, count or failure of
    // the first.
    Transfer transfer;
    platform::Fd file;
    auto last_record = services.clock->monotonic_now();
    platform::HttpBody body;
    body.on_status = [&](int status) {
      transfer.status = status;
      if (status < 200 || status > 299) return false;
      // Only a 206 to our range continues; any other success is the whole asset.
      const std::uint64_t from = status == 206 ? offset : 0;
      // No O_TRUNC, as a 206 must keep the bytes already there; for any other success from is 0
      // and ftruncate empties the file. O_NOFOLLOW refuses a link in place of the partial file.
      file.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (file.get() < 0 || (from == 0 && ::ftruncate(file.get(), 0) != 0) ||
          ::lseek(file.get(), static_cast<off_t>(from), SEEK_SET) < 0) {
        transfer.failure = platform::last_os_error_text();
        return false;
      }
      transfer.counter = from;
      last_record = services.clock->monotonic_now();
      return true;
    };
    body.on_start = [&](std::optional<std::uint64_t> length) {
      // length covers just this answer's body, so the kept bytes are added: 400 kept and 601
      // announced exceed a size of 1000. The flag stops the transfer at the first chunk.
      if (length && transfer.counter + *length > size) transfer.too_long = true;
    };
    body.on_chunk = [&](std::string_view piece) {
      // Tested before writing, so the file does not grow past size even when no length was
      // announced.
      if (transfer.too_long || transfer.counter + piece.size() > size) {
        transfer.too_long = true;
        return false;
      }
      if (auto written = platform::write_all(file.get(), piece); !written) {
        transfer.failure = written.error();
        return false;
      }
      transfer.counter += piece.size();
      const auto now = services.clock->monotonic_now();
      if (now - last_record > kProgressInterval) {
        record_install_progress(services, manager, "download", asset.id, transfer.counter, size, index, count,
                                std::nullopt);
        last_record = now;
      }
      return true;
    };
    auto done = (*client)->get(request, body);

    if (transfer.status == 416 && offset > 0 && !restarted) {
      // The server cannot continue this partial file: start it again.
      file.reset();
      (void)::unlink(partial.c_str());
      continue;
    }
    // The callbacks' own reasons come before done's error, so a transfer they stopped is reported
    // by its cause. A partial file left by a failed write or a broken connection stays for the
    // next call to continue.
    if (transfer.failure)
      return std::unexpected(
          fmt::format("download {}: {}", platform::echo_text(asset.id), *transfer.failure));
    if (transfer.too_long) {
      file.reset();
      (void)::unlink(partial.c_str());
      return std::unexpected(fmt::format("download {}: the answer runs past the declared size of {} bytes",
                                         platform::echo_text(asset.id), size));
    }
    if (transfer.status != 0 && (transfer.status < 200 || transfer.status > 299)) {
      return std::unexpected(fmt::format("download {}: HTTP {}", platform::echo_text(asset.id),
                                         platform::http_status_text(transfer.status)));
    }
    if (!done)
      return std::unexpected(fmt::format("download {}: {}", platform::echo_text(asset.id), done.error()));
    if (file.get() < 0)
      return std::unexpected(
          fmt::format("download {}: the answer had no status", platform::echo_text(asset.id)));
    (void)::fsync(file.get());
    file.reset();
    // Rename replaces the name in one step, and comes after fsync and close so that a finished
    // name is not given to data still being written.
    if (::rename(partial.c_str(), complete.c_str()) != 0)
      return std::unexpected(
          fmt::format("download {}: {}", platform::echo_text(asset.id), platform::last_os_error_text()));
    record_install_progress(services, manager, "download", asset.id, transfer.counter, size, index + 1, count,
                            std::nullopt);
    return complete;
  }
}

}  // namespace quorlane::mobile::assets
