// KvStore: a page's key-value store over one JSON file, with its changes
// laid over the values last read or saved, and its saves and reloads. The
// values are kept in the table of store_table.hpp.
#include "framework/plugins/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "framework/plugins/store_table.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::framework::plugins {
namespace {

using wire::Json;

// The largest store file read: far above what a page keeps in a store; a
// larger file is damaged like one that does not decode.
constexpr std::uint64_t kStoreFileLimit = 256 * platform::kMiB;

// The file's object, or why it is none: a missing file reads as empty.
Result<Json> read_store_file(const StorePlace& place) {
  const std::string shown = place.file().string();
  QUORLANE_TRY(file, open_store_file(place));
  if (!*file) return Json::object();
  auto bytes = (*file)->read_all(kStoreFileLimit);
  if (!bytes) {
    return std::unexpected(fmt::format("read the store {}: {}", platform::echo_text(shown),
                                       platform::os_error_text(bytes.error())));
  }
  auto value = wire::parse_json(*bytes);
  if (!value) {
    return std::unexpected(fmt::format("the store {} is damaged ({}); it is left as it is",
                                       platform::echo_text(shown), value.error()));
  }
  if (!value->is_object()) {
    return std::unexpected(
        fmt::format("the store {} is damaged (it holds no JSON object); it is left as it is",
                    platform::echo_text(shown)));
  }
  return std::move(*value);
}

using Entries = KvStore::Entries;

// The members of a JSON object as store entries.
Entries entries_of(const Json& object) {
  Entries out;
  for (const wire::JsonMember& member : object.members()) {
    out.emplace_hint(out.end(), member.key(), std::make_shared<const Json>(member.value()));
  }
  return out;
}

// Lays a layer of changes over `values`.
void lay_over(Entries& values, const Entries& changes) {
  for (const auto& [key, value] : changes) {
    if (value) {
      values.insert_or_assign(key, value);
    } else {
      values.erase(key);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- KvStore

KvStore::KvStore(StorePlace place, Base defaults, Base values, Writer writer)
    : place_(std::move(place)),
      defaults_(std::move(defaults)),
      writer_(std::move(writer)),
      base_(std::move(values)) {}

Result<std::shared_ptr<KvStore>> KvStore::open(StorePlace place, Json defaults, Writer writer) {
  QUORLANE_TRY(folder, open_store_folder(place, false, "read"));
  if (*folder) platform::remove_stale_temporaries_at((*folder)->get(), place.names.back());
  QUORLANE_TRY(values, read_store_file(place));
  const Entries defaults_entries = entries_of(std::move(defaults));
  Entries all = defaults_entries;
  lay_over(all, entries_of(std::move(*values)));
  if (!writer) {
    writer = [shown = platform::echo_text(place.file().string())](int into, const std::string& name,
                                                                  std::string_view text) {
      return platform::write_file_atomically_at(into, name, shown, text);
    };
  }
  return std::shared_ptr<KvStore>(
      new KvStore(std::move(place), Table::of(defaults_entries), Table::of(all), std::move(writer)));
}

KvStore::Value KvStore::find(std::string_view key) const {
  if (const auto it = changes_.find(key); it != changes_.end()) return it->second;
  if (writing_) {
    if (const auto it = writing_->find(key); it != writing_->end()) return it->second;
  }
  return base_->find(key);
}

void KvStore::set(const std::string& key, Json value) {
  Value fresh = std::make_shared<const Json>(std::move(value));
  Value old;  // let go of outside the lock
  std::lock_guard hold(mutex_);
  old = std::exchange(changes_[key], std::move(fresh));
  ++version_;
}

std::optional<Json> KvStore::get(const std::string& key) const {
  Value value;
  {
    std::lock_guard hold(mutex_);
    value = find(key);
  }
  if (!value) return std::nullopt;
  return *value;
}

bool KvStore::has(const std::string& key) const {
  std::lock_guard hold(mutex_);
  return find(key) != nullptr;
}

bool KvStore::erase(const std::string& key) {
  Value old;
  std::lock_guard hold(mutex_);
  if (!find(key)) return false;
  old = std::exchange(changes_[key], nullptr);
  ++version_;
  return true;
}

void KvStore::replace(Base values, bool saved) {
  Base old_base;
  Layer old_writing;
  Entries old_changes;
  std::lock_guard hold(mutex_);
  old_base = std::exchange(base_, std::move(values));
  old_writing = std::exchange(writing_, nullptr);
  old_changes.swap(changes_);
  ++version_;
  if (saved) saved_version_ = version_;
}

void KvStore::clear() { replace(std::make_shared<const Table>(), false); }

void KvStore::reset() { replace(defaults_, false); }

KvStore::Layers KvStore::layers() const {
  std::lock_guard hold(mutex_);
  return Layers{base_, writing_, changes_};
}

KvStore::Entries KvStore::entries() const {
  const auto [base, writing, changes] = layers();
  Entries out = base->entries();
  if (writing) lay_over(out, *writing);
  lay_over(out, changes);
  return out;
}

Json KvStore::snapshot() const {
  Json out = Json::object();
  for (const auto& [key, value] : entries()) out[key] = *value;
  return out;
}

std::size_t KvStore::size() const {
  const auto [base, writing, changes] = layers();
  // The base's count, and for every changed key what its last change does.
  std::size_t count = base->size;
  const auto count_change = [&](const std::string& key, const Value& now) {
    const bool before = base->find(key) != nullptr;
    if (now && !before) ++count;
    if (!now && before) --count;
  };
  if (writing) {
    for (const auto& [key, value] : *writing) {
      if (!changes.contains(key)) count_change(key, value);
    }
  }
  for (const auto& [key, value] : changes) count_change(key, value);
  return count;
}

bool KvStore::dirty() const {
  std::lock_guard hold(mutex_);
  return version_ != saved_version_;
}

Status KvStore::reload() {
  std::lock_guard io(io_mutex_);
  QUORLANE_TRY(values, read_store_file(place_));
  Entries all = defaults_->entries();
  lay_over(all, entries_of(std::move(*values)));
  replace(Table::of(all), true);
  return {};
}

Status KvStore::save() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard hold(mutex_);
    ticket = saves_begun_;
  }
  std::lock_guard io(io_mutex_);
  // The layers as they are, taken in a few pointer moves.
  Base base;
  Layer writing;
  std::uint64_t number = 0;
  std::uint64_t version = 0;
  {
    std::lock_guard hold(mutex_);
    // A save that began after this call has written what it would write.
    if (last_saved_ > ticket) return {};
    number = ++saves_begun_;
    version = version_;
    auto layer = std::make_shared<Entries>();
    layer->swap(changes_);
    writing_ = std::move(layer);
    base = base_;
    writing = writing_;
  }
  // Merged and written out without the lock; the merge becomes the new base
  // unless the store was cleared, reset or reloaded meanwhile.
  Base next = base->with(*writing);
  const std::string text = next->text();
  {
    Base old_base;
    std::lock_guard hold(mutex_);
    if (writing_ == writing) {
      old_base = std::exchange(base_, std::move(next));
      writing_ = nullptr;
    }
  }
  base.reset();
  writing.reset();

  // The folder is reached again, as it is now: what stands on the way may
  // have changed since the store was loaded.
  QUORLANE_TRY(folder, open_store_folder(place_, true, "save"));
  if (auto written = writer_((*folder)->get(), place_.names.back(), text); !written) {
    return std::unexpected(fmt::format("save the store: {}", written.error()));
  }
  std::lock_guard hold(mutex_);
  last_saved_ = number;
  saved_version_ = std::max(saved_version_, version);
  return {};
}

bool KvStore::claim_autosave() {
  std::lock_guard hold(mutex_);
  if (autosave_pending_) return false;
  autosave_pending_ = true;
  return true;
}

Status KvStore::run_autosave() {
  {
    std::lock_guard hold(mutex_);
    autosave_pending_ = false;
    if (version_ == saved_version_) return {};
  }
  return save();
}

void KvStore::on_close() {
  if (!autosave) return;
  if (auto saved = run_autosave(); !saved) platform::log_line("[store] " + saved.error());
}

}  // namespace quorlane::framework::plugins
