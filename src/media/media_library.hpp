#pragma once
// The media library's place in the per-user data directory: the folders
// `clips` and `screenshots`, the list stores `clips.json` and
// `screenshots.json`, and the rules every user of them keeps:
//   - A store is read whole and written whole through a temporary file that
//     is renamed over it, so a reader (or a crash) never meets half a file.
//     Temporaries left by a writer that died are removed when the store is
//     first opened.
//   - Every read-change-write of a store holds that store's lock.
//   - A store that exists but cannot be read or decoded reads as empty; it
//     is set aside under "<name>.damaged-<millis>" (and a line logged)
//     before anything writes a new one, and when it cannot be set aside the
//     change fails and the file stays as it is.
//   - A media path taken from a store is read, opened or deleted only when
//     it lies inside its library folder (links resolved).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_records.hpp"
#include "media/obs_turns.hpp"
#include "platform/end_of_run.hpp"
#include "platform/opener.hpp"
#include "platform/result.hpp"
#include "platform/whole_file.hpp"
#include "wire/record.hpp"

namespace quorlane::media {

inline constexpr std::string_view kUnknownPath = "unknown path";
inline constexpr std::string_view kScreenshotsFolder = "screenshots";
inline constexpr std::string_view kScreenshotsFile = "screenshots.json";
inline constexpr std::string_view kSettingsFile = "replay_settings.json";

// The per-user data directory, made with its parents (each only its user
// may enter); "unknown path" when the program has none, else the failing
// step and the OS error.
[[nodiscard]] Result<std::filesystem::path> data_dir_or_error(const std::filesystem::path& data_dir);

// A folder of the data directory (`clips`, `screenshots`), made with its
// parents on every call, only its user may enter it.
[[nodiscard]] Result<std::filesystem::path> library_folder(const std::filesystem::path& data_dir,
                                                           std::string_view name);

// Whether `file` names an entry inside `folder` (not the folder itself),
// with links and "." / ".." resolved as far as the path exists.
[[nodiscard]] bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& folder);

// A new random UUID (version 4), lower-case, 8-4-4-4-12.
[[nodiscard]] std::string new_uuid();

// A path as text; what is not valid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The last component of a path text, or none for a path that ends in a
// separator, "." or ".." or is empty.
[[nodiscard]] std::optional<std::string> file_name_of(std::string_view path);

// Reads, sets aside and writes one store file (the lock is the caller's).
class StoreFile {
 public:
  StoreFile(std::filesystem::path data_dir, std::string name)
      : data_dir_(std::move(data_dir)), name_(std::move(name)) {}

  struct Loaded {
    bool usable = false;                 // the file was there and decoded
    std::optional<std::string> blocked;  // a change must not write: why
  };
  // Reads the file and hands its bytes to `decode`. A file that cannot be
  // read or decoded is set aside when `for_change` (a write follows), else
  // left alone. Removes dead writers' temporaries on first use.
  Loaded load(const std::function<Result<void>(std::string_view)>& decode, bool for_change);
  [[nodiscard]] Result<void> save(std::string_view bytes);
  [[nodiscard]] Result<std::filesystem::path> path();
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::filesystem::path data_dir_;
  std::string name_;
  std::once_flag swept_;
};

// A store holding a JSON list of one record type, newest first.
template <class Record>
class ListStore {
 public:
  ListStore(std::filesystem::path data_dir, std::string name) : file_(std::move(data_dir), std::move(name)) {}

  // The stored list; empty when there is none or it cannot be read.
  std::vector<Record> read() {
    std::lock_guard hold(mutex_);
    return load(false).records;
  }

  // Under the lock: loads the list, lets `edit` change it and writes it
  // back. When the stored file can neither be read nor set aside, `edit`
  // does not run and the answer is why.
  Result<void> change(const std::function<void(std::vector<Record>&)>& edit) {
    std::lock_guard hold(mutex_);
    Loaded loaded = load(true);
    if (loaded.blocked) return std::unexpected(*loaded.blocked);
    edit(loaded.records);
    return file_.save(wire::to_json(loaded.records, wire::Layout::pretty));
  }

  // Returns once a change in flight has written its file, or at `deadline`.
  void wait_for_writer(std::chrono::steady_clock::time_point deadline) {
    if (platform::lock_until(mutex_, deadline)) mutex_.unlock();
  }

 private:
  struct Loaded {
    std::vector<Record> records;
    std::optional<std::string> blocked;
  };
  Loaded load(bool for_change) {
    Loaded out;
    auto raw = file_.load(
        [&](std::string_view bytes) -> Result<void> {
          QUORLANE_TRY(decoded, wire::read_text<std::vector<Record>>(bytes));
          out.records = std::move(*decoded);
          return {};
        },
        for_change);
    out.blocked = std::move(raw.blocked);
    return out;
  }

  std::mutex mutex_;
  StoreFile file_;
};

// The library of one per-user data directory: its stores and their locks.
// One per process (the program's managed state); tests make their own.
class MediaLibrary {
 public:
  explicit MediaLibrary(std::filesystem::path data_dir)
      : data_dir_(data_dir),
        clips_(data_dir, "clips.json"),
        screenshots_(data_dir, std::string(kScreenshotsFile)),
        settings_(data_dir, std::string(kSettingsFile)) {}

  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  ListStore<LocalClip>& clips() { return clips_; }
  ListStore<LocalScreenshot>& screenshots() { return screenshots_; }
  // The settings file; writers hold settings_lock().
  StoreFile& settings_file() { return settings_; }
  std::mutex& settings_lock() { return settings_mutex_; }
  // Returns once the changes in flight have written their files, or at
  // `deadline`: the end of the run, before the process goes.
  void wait_for_writers(std::chrono::steady_clock::time_point deadline) {
    clips_.wait_for_writer(deadline);
    screenshots_.wait_for_writer(deadline);
    if (platform::lock_until(settings_mutex_, deadline)) settings_mutex_.unlock();
  }
  // True only the first time it is asked: that the stored OBS password
  // cannot be read is logged once per run, not at every use.
  bool first_unreadable_password_note() { return !unreadable_password_noted_.exchange(true); }
  // What the OBS commands that fill this library share between calls.
  ObsTurns& obs_turns() { return obs_turns_; }

 private:
  std::filesystem::path data_dir_;
  ListStore<LocalClip> clips_;
  ListStore<LocalScreenshot> screenshots_;
  StoreFile settings_;
  std::mutex settings_mutex_;
  std::atomic<bool> unreadable_password_noted_{false};
  ObsTurns obs_turns_;
};

// ---------------------------------------------------------------- the commands both libraries share

// What one library calls its items in its texts: "clip" / "screenshot".
struct LibraryNames {
  std::string_view item;    // "clip {} not found"
  std::string_view folder;  // the folder's name in the data directory
};

// The first record, in list order, whose id equals `id` byte for byte.
template <class Record>
const Record* find_by_id(const std::vector<Record>& records, std::string_view id) {
  for (const Record& record : records) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

// The media file of a stored path, when it may be touched: inside the
// library's folder. The failure text says why not.
[[nodiscard]] Result<std::filesystem::path> media_file(const std::filesystem::path& data_dir,
                                                       const LibraryNames& names,
                                                       std::string_view local_path);

// The media file of the first record with `id`, opened for reading (its
// bytes are the answer, read from the file as they are sent): "<item> <id>
// not found", or "read <localPath>: <why>".
[[nodiscard]] Result<platform::ReadableFile> open_media_file(const std::filesystem::path& data_dir,
                                                             const LibraryNames& names,
                                                             const std::optional<std::string>& local_path,
                                                             std::string_view id);

// Shows the library's folder (made when missing) in the file browser.
[[nodiscard]] Result<void> open_library_folder(const std::filesystem::path& data_dir,
                                               const LibraryNames& names, platform::Opener& opener);

// Deletes a media file that lies inside the library's folder; anything
// else (and a failed delete) is left alone.
void delete_media_file(const std::filesystem::path& data_dir, const LibraryNames& names,
                       std::string_view local_path);

template <class Record>
Result<platform::ReadableFile> read_item_bytes(ListStore<Record>& store,
                                               const std::filesystem::path& data_dir,
                                               const LibraryNames& names, std::string_view id) {
  const auto records = store.read();
  const Record* found = find_by_id(records, id);
  return open_media_file(data_dir, names, found ? std::optional<std::string>(found->localPath) : std::nullopt,
                         id);
}

// Takes the first record with `id` out of the list and deletes its file,
// then writes the list (also when no record had the id).
template <class Record>
Result<void> delete_item(ListStore<Record>& store, const std::filesystem::path& data_dir,
                         const LibraryNames& names, std::string_view id) {
  return store.change([&](std::vector<Record>& records) {
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->id != id) continue;
      const std::string local_path = it->localPath;
      records.erase(it);
      delete_media_file(data_dir, names, local_path);
      return;
    }
  });
}

// Flips `favorite` of the first record with `id` and writes the list; the
// record after the change, or none. When the list cannot be written the
// answer is why, and the stored record keeps its value.
template <class Record>
Result<std::optional<Record>> toggle_item_favorite(ListStore<Record>& store, std::string_view id) {
  std::optional<Record> changed;
  QUORLANE_CHECK(store.change([&](std::vector<Record>& records) {
    for (Record& record : records) {
      if (record.id != id) continue;
      record.favorite = !record.favorite;
      changed = record;
      return;
    }
  }));
  return changed;
}

}  // namespace quorlane::media
