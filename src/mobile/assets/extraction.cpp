/*
 * Turns one downloaded file into an installed folder: the content is built in a staging sibling of
 * the destination, then renames move the old folder aside and the new one into place. For an
 * archive, a first pass adds up the sizes its directory declares, and a second checks an entry's
 * form and names before streaming it to disk. The entries of an archive share one copy buffer and
 * one budget of remaining bytes. Errors travel up as text, and a failed fill drops the staging
 * folder before the destination has been touched.
 */
#include "mobile/assets/extraction.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <vector>

#include "mobile/assets/path_rules.hpp"
#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::mobile::assets {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

// The name as a message shows it: control characters as \xNN.
std::string shown_name(std::string_view name) {
  return platform::echo_text(name, platform::EchoStyle::bytes);
}

std::string os_text(const std::error_code& error) { return platform::os_error_text(error); }

// The reader's failure as the install reports it.
std::string archive_failure(zip_error_t* error) {
  // The codes picked out here get fixed texts, and whatever is left falls through to libzip's own
  // wording.
  const int code = zip_error_code_zip(error);
  if (code == ZIP_ER_CRC) return "Invalid checksum";
  if (code == ZIP_ER_READ || code == ZIP_ER_SEEK) {
    // For read and seek errors libzip keeps the errno of the failed call as the system code.
    return fmt::format("i/o error: {}", platform::os_error_text(zip_error_code_system(error)));
  }
  // The text matches the encryption check in unpack_archive, so an encrypted entry reads the same
  // whichever step finds it.
  if (code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD) {
    return "unsupported Zip archive: Password required to decrypt file";
  }
  if (code == ZIP_ER_COMPNOTSUPP) return "unsupported Zip archive: Compression method not supported";
  return fmt::format("invalid Zip archive: {}", zip_error_strerror(error));
}

// zip_discard frees the archive without trying to write changes back, and closes the descriptor
// the archive took over.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// `bytes` is the limit that was passed, not the size that was found.
std::string too_large(std::uint64_t bytes) {
  return fmt::format("unsupported Zip archive: it unpacks to more than {} bytes", bytes);
}

// Streams one file entry into `target`; `left` is what the archive may
// still unpack.
Status write_entry(zip_t* archive, zip_uint64_t index, const fs::path& target, mode_t mode,
                   std::vector<char>& buffer, std::uint64_t& left, std::uint64_t limit) {
  // Flags of 0 ask for the unpacked bytes, with the CRC checked by libzip along the way.
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(archive_failure(zip_get_error(archive)));
  // An archive need not list a folder before the files in it, so the parent is made here.
  QUORLANE_CHECK(platform::make_private_folder(target.parent_path()));
  // O_NOFOLLOW refuses a link as the last component, and O_TRUNC lets a later entry of the same
  // name replace the earlier content.
  platform::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return std::unexpected(platform::last_os_error_text());
  Status outcome;
  while (true) {
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    // A wrong CRC shows up only once the data has been read through, when the file is already on
    // disk; the caller's removal of the staging folder takes it away.
    if (n < 0) {
      outcome = std::unexpected(archive_failure(zip_file_get_error(entry.get())));
      break;
    }
    // Compared before the subtraction, so the unsigned budget cannot wrap, and before the write,
    // so the chunk that crosses the limit is not stored. With 10,000 bytes left, a chunk of 65,536
    // ends the archive here.
    if (static_cast<std::uint64_t>(n) > left) {
      outcome = std::unexpected(too_large(limit));
      break;
    }
    left -= static_cast<std::uint64_t>(n);
    if (outcome = platform::write_all(fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !outcome)
      break;
  }
  // The mode given to open() only holds for a new file.
  if (outcome && ::fchmod(fd.get(), mode) != 0) outcome = std::unexpected(platform::last_os_error_text());
  // Closing can bring up a write error the system had held back; it is reported only when nothing
  // failed earlier, so the first error is the one kept.
  if (!fd.close() && outcome) outcome = std::unexpected(platform::last_os_error_text());
  return outcome;
}

// On failure the entries written so far stay in `staging`; the caller removes them.
Status unpack_archive(const fs::path& downloaded, const fs::path& staging, const ZipLimits& limits) {
  const auto opened = platform::open_readable_file(downloaded.c_str(), platform::own_refused_files());
  if (!opened) return std::unexpected(platform::os_error_text(opened.error()));
  // The archive reader takes a descriptor of its own.
  const int fd = ::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(platform::last_os_error_text());
  int code = 0;
  // On success the archive owns `fd` and closes it when discarded; on failure it does not, which
  // is why the branch below closes it by hand.
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!archive) {
    ::close(fd);
    // There is no archive to ask for its error, so one is built from the code. The text is copied
    // into a string before zip_error_fini releases what the error holds.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = archive_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  std::vector<char> buffer(kCopyBuffer);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // The count is signed, so it is cast only once known to be positive. Exactly `limits.entries`
  // entries still pass.
  if (count > 0 && static_cast<std::uint64_t>(count) > limits.entries) {
    return std::unexpected(fmt::format("unsupported Zip archive: more than {} entries", limits.entries));
  }
  // What the directory declares comes first, so that an archive too large
  // writes nothing; the bytes themselves are counted as they come.
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
      return std::unexpected(archive_failure(zip_get_error(archive.get())));
    }
    // An entry of unknown size adds nothing here; write_entry still counts its bytes.
    if ((stat.valid & ZIP_STAT_SIZE) == 0) continue;
    // `declared` never exceeds the limit, so this subtraction cannot wrap, whereas adding first
    // could overflow. With a limit of 100 and 70 declared, a size of 40 is refused because only 30
    // remain.
    if (stat.size > limits.bytes - declared) return std::unexpected(too_large(limits.bytes));
    declared += stat.size;
  }
  // The budget starts again at the full limit, because the second pass counts real bytes and not
  // declared ones.
  std::uint64_t left = limits.bytes;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
      return std::unexpected(archive_failure(zip_get_error(archive.get())));
    }
    // The entry's form first, so that such an entry fails even with a bad name.
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
      return std::unexpected(std::string("unsupported Zip archive: Password required to decrypt file"));
    }
    // Only stored and deflated entries are taken, even where the libzip in use could read other
    // methods.
    if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE &&
        stat.comp_method != ZIP_CM_DEFLATE) {
      return std::unexpected(std::string("unsupported Zip archive: Compression method not supported"));
    }
    // The name as the archive holds it, and as the ZIP rules decode it
    // (UTF-8 when flagged, else code page 437, which turns control bytes
    // into symbols): both are checked.
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    const char* decoded = zip_get_name(archive.get(), index, 0);
    if (raw == nullptr || decoded == nullptr)
      return std::unexpected(archive_failure(zip_get_error(archive.get())));
    const std::string_view name(decoded);
    // Only the verdict on the raw name is used; the path written to comes from the decoded name
    // further down.
    if (fs::path ignored_path; auto reason = refuse_entry_name(raw, ignored_path)) {
      return std::unexpected(fmt::format("refused Zip entry `{}`: {}", shown_name(raw), *reason));
    }

    // If the attributes cannot be read, the zero stays and the entry counts as a plain file
    // without execute permission.
    zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
    zip_uint32_t attributes = 0;
    (void)zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes);
    // Unix archivers keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a regular
    // file with execute bits, and 0xA1FF0000 gives 0120777, a link.
    const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if ((unix_mode & S_IFMT) == S_IFLNK) {
      return std::unexpected(fmt::format("refused Zip entry `{}`: it is a symbolic link", shown_name(name)));
    }
    fs::path relative;
    if (auto reason = refuse_entry_name(name, relative)) {
      return std::unexpected(fmt::format("refused Zip entry `{}`: {}", shown_name(name), *reason));
    }
    if (relative.empty()) continue;  // "./": the folder itself
    const fs::path target = staging / relative;
    // A trailing separator is what marks a folder entry; refuse_entry_name has dropped it from
    // `relative`, so the decoded name is asked.
    if (name.ends_with('/') || name.ends_with('\\')) {
      QUORLANE_CHECK(platform::make_private_folder(target));
      continue;
    }
    // The runtime is its user's only: programs 0700, other files 0600.
    const mode_t mode = (unix_mode & 0111) != 0 ? 0700 : 0600;
    // `left` goes by reference, so what one entry uses is gone for the next.
    if (auto written = write_entry(archive.get(), index, target, mode, buffer, left, limits.bytes); !written)
      return written;
  }
  return {};
}

// Copies rather than moves, so the download cache keeps its file.
Status copy_raw(const fs::path& downloaded, const fs::path& staging) {
  const fs::path name = downloaded.filename();
  if (name.empty()) return std::unexpected(std::string("payload basename"));
  std::error_code error;
  fs::copy_file(downloaded, staging / name, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(os_text(error));
  return {};
}

}  // namespace

Status extract_zip_asset(const fs::path& downloaded, const fs::path& destination, bool zip,
                         const std::optional<fs::path>& keep_previous, const ZipLimits& limits) {
  // Both working folders share the destination's parent, so the swap needs only renames within one
  // folder.
  const fs::path staging = sibling_with_extension(destination, "tmp");
  const fs::path previous = sibling_with_extension(destination, "prev");
  std::error_code ignored;
  // Files left by an interrupted run would otherwise end up mixed into the new content.
  fs::remove_all(staging, ignored);
  QUORLANE_CHECK(platform::make_private_folder(staging));
  std::error_code error;

  if (auto filled = zip ? unpack_archive(downloaded, staging, limits) : copy_raw(downloaded, staging);
      !filled) {
    fs::remove_all(staging, ignored);
    return filled;
  }

  // A rename cannot replace a folder that still has content, so a leftover must go first.
  fs::remove_all(previous, ignored);
  // The status is taken without following links, so even a dangling link counts as present and is
  // moved aside.
  if (fs::symlink_status(destination, error).type() != fs::file_type::not_found && !error) {
    fs::rename(destination, previous, error);
    if (error) {
      fs::remove_all(staging, ignored);
      return std::unexpected(os_text(error));
    }
  }
  (void)platform::make_private_folder(destination.parent_path());
  // Until this rename succeeds, any old copy exists only as `previous`.
  fs::rename(staging, destination, error);
  if (error) {
    // On a first install there is nothing to put back, and the failure of this rename is ignored.
    fs::rename(previous, destination, ignored);
    fs::remove_all(staging, ignored);
    return std::unexpected(os_text(error));
  }
  // A previous copy that cannot be moved to `keep_previous` is removed below and the call still
  // succeeds, so success alone does not promise the caller a copy to roll back to.
  if (keep_previous && fs::exists(previous, ignored)) {
    (void)platform::make_private_folder(keep_previous->parent_path());
    fs::remove_all(*keep_previous, ignored);
    fs::rename(previous, *keep_previous, error);
    if (!error) return {};
  }
  fs::remove_all(previous, ignored);
  return {};
}

}  // namespace quorlane::mobile::assets
