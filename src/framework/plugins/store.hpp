#pragma once
// The key-value store plugin: named JSON stores in the per-user data
// directory. A store is one JSON object in one file, read whole when it is
// loaded and written whole (atomically, pretty-printed) when it is saved.
// A file that exists but is not a JSON object is reported and left as it
// is; the store is not loaded then, so nothing can overwrite it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins/reply.hpp"
#include "framework/plugins/resources.hpp"
#include "platform/fd.hpp"
#include "platform/result.hpp"
#include "platform/whole_file.hpp"
#include "wire/reader.hpp"

namespace quorlane::framework::plugins {

// The entries of the data folder that the program keeps itself (its
// stores, caches, libraries, settings and runtime, files and folders
// alike): no store ever reaches one.
using HostEntries = std::vector<std::string>;

// Where a store's file lies: the names below the data folder that lead to
// it, every one a plain name (no "..", never empty), the file's last.
struct StorePlace {
  std::filesystem::path root;
  std::vector<std::string> names;
  std::shared_ptr<const HostEntries> host;  // none: nothing is the program's

  // The whole path, as texts show it and as stores are told apart.
  [[nodiscard]] std::filesystem::path file() const;
  // The names joined with '/', as a page would write them.
  [[nodiscard]] std::string name() const;
};

// A store's name as a page gives it: a relative path below the data
// directory ("settings.json", "profiles/a.json"); never absolute, never
// with a ".." component, never empty, never (whatever the case of its
// letters) one of the program's own entries or their set-aside and
// temporary files ("forbidden path: ...").
[[nodiscard]] Result<StorePlace> store_place(const std::filesystem::path& data_dir, std::string_view name,
                                             std::shared_ptr<const HostEntries> host = nullptr);

// The folder the store's file lies in, reached from the data folder one
// name at a time without following a link, and the first name looked at
// again as the file it is: a link on the way, or an entry that is one of
// the program's own under another spelling, is refused ("forbidden path:
// ..."). With `make`, missing folders (the data folder too) are made, each
// only its user may enter; without it, a missing one answers none. Other
// failures name `step` ("read", "save"), the store and the OS error.
[[nodiscard]] Result<std::optional<platform::Fd>> open_store_folder(const StorePlace& place, bool make,
                                                                    std::string_view step);

// The store's file opened for reading, its folder reached as
// open_store_folder reaches it and the file itself never through a link;
// none when it, or a folder on the way, is missing.
[[nodiscard]] Result<std::optional<platform::ReadableFile>> open_store_file(const StorePlace& place);

// The values of a store live in three layers, newest first: the changes
// since the last save began, the changes that save is writing, and the
// values as of the save before it (shared and never changed once made). A
// save takes the layers under the lock in a few pointer moves and does all
// the rest outside it: merging, writing the text, the disk; so `set` and
// `get` on the event loop never wait for the disk or for a large store's
// text. Saves are one at a time; a save asked for while another writes what
// it would write rides on that one.
// The oldest layer keeps its values in short sorted runs, each with its text
// as the file holds it: a save remakes only the runs its changes fall in and
// shares the others, text and all, so that its work grows with what changed
// rather than with the store (the file is still written whole).
class KvStore final : public Resource {
 public:
  // Writes the store's text to the file `name` of the open folder
  // `folder` (atomically); tests hold a save there.
  using Writer = std::function<Status(int folder, const std::string& name, std::string_view text)>;

  // Reads the file (missing: empty) over `defaults`. Fails when the file
  // cannot be read, is damaged or lies where no store may. Temporary files
  // that killed saves left beside it are removed first.
  static Result<std::shared_ptr<KvStore>> open(StorePlace place, wire::Json defaults, Writer writer = {});

  [[nodiscard]] const StorePlace& place() const { return place_; }

  void set(const std::string& key, wire::Json value);
  [[nodiscard]] std::optional<wire::Json> get(const std::string& key) const;
  [[nodiscard]] bool has(const std::string& key) const;
  bool erase(const std::string& key);  // true when the key was there
  void clear();                        // no keys at all
  void reset();                        // the defaults again
  // A value as the store keeps it (shared, never changed).
  using Value = std::shared_ptr<const wire::Json>;
  // By key in byte order; in a layer of changes a null value is a deletion.
  using Entries = std::map<std::string, Value, std::less<>>;
  [[nodiscard]] Entries entries() const;      // every key with its value
  [[nodiscard]] wire::Json snapshot() const;  // the whole object (keys in byte order)
  [[nodiscard]] std::size_t size() const;

  // Reads the file again; a damaged file fails and leaves the values.
  Status reload();
  // Writes the values as they are now, or answers once a save that began
  // after this call has written them.
  Status save();
  // True when a change has not been saved yet.
  [[nodiscard]] bool dirty() const;

  // Autosave: whether a save after changes is due and after which delay.
  std::optional<std::chrono::milliseconds> autosave;
  // True when no delayed save is on its way yet (it is then): changes in
  // between ride on the one that is.
  bool claim_autosave();
  // The delayed save: writes when there is something to write.
  Status run_autosave();
  // A closed store with autosave writes what it has not saved yet.
  void on_close() override;

 private:
  using Layer = std::shared_ptr<const Entries>;
  // The oldest layer: every value, in sorted runs with their text.
  struct Table;
  using Base = std::shared_ptr<const Table>;

  KvStore(StorePlace place, Base defaults, Base values, Writer writer);

  // The value of `key` through the layers (null: absent). Under mutex_.
  [[nodiscard]] Value find(std::string_view key) const;
  // The three layers as they are now (the changes copied), taken under
  // mutex_ to be read outside it.
  struct Layers {
    Base base;
    Layer writing;
    Entries changes;
  };
  [[nodiscard]] Layers layers() const;
  // Replaces every layer by `values`, as one change (or as the file's
  // content when `saved`). The old layers go outside the lock.
  void replace(Base values, bool saved);

  StorePlace place_;
  Base defaults_;
  Writer writer_;
  mutable std::mutex mutex_;  // the layers, versions and pending flag
  Base base_;                 // never changed once made
  Layer writing_;             // the changes a save is writing, or null
  Entries changes_;
  std::uint64_t version_ = 0;        // counts changes
  std::uint64_t saved_version_ = 0;  // the version the file holds
  std::uint64_t saves_begun_ = 0;    // numbers the saves
  std::uint64_t last_saved_ = 0;     // the number of the last save that wrote
  bool autosave_pending_ = false;
  std::mutex io_mutex_;  // one file operation at a time
};

// The plugin's commands. Those that touch the file (load, reload, save)
// block on the disk and belong on a pool for blocking work; the others
// only touch memory. Any thread.
class StorePlugin {
 public:
  // Runs `task` after `delay` (the application's timers).
  using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

  StorePlugin(std::filesystem::path data_dir, ResourceTable& resources, Scheduler scheduler,
              HostEntries host = {});
  // Writes what autosaving stores have not written yet (a timer that was
  // due never runs once the application is gone).
  ~StorePlugin();
  StorePlugin(const StorePlugin&) = delete;
  StorePlugin& operator=(const StorePlugin&) = delete;

  // Writes now what autosaving stores have not written yet: what the end of
  // the run does before the process goes.
  void flush();

  [[nodiscard]] static bool touches_file(std::string_view command);
  Reply handle(std::string_view command, const wire::CommandArgs& args);

 private:
  Reply load(std::string_view key, const wire::CommandArgs& args);
  Reply get_store(std::string_view key, const wire::CommandArgs& args);
  void changed(const std::shared_ptr<KvStore>& store);

  std::filesystem::path data_dir_;
  std::shared_ptr<const HostEntries> host_;
  ResourceTable& resources_;
  Scheduler scheduler_;
  std::mutex mutex_;
  std::map<std::filesystem::path, ResourceId> loaded_;  // by file
};

inline constexpr std::chrono::milliseconds kDefaultAutosaveDelay{100};

}  // namespace quorlane::framework::plugins
