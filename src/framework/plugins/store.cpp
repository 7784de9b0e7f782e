#include "framework/plugins/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"
#include "wire/writer.hpp"

namespace quorlane::framework::plugins {
namespace {

using wire::Json;

constexpr std::string_view kPlugin = "store";

// The largest store file read: far above what a page keeps in a store; a
// larger file is damaged like one that does not decode.
constexpr std::uint64_t kStoreFileLimit = 256 * platform::kMiB;

// The file's object, or why it is none: a missing file reads as empty.
std::expected<Json, std::string> read_store_file(const std::filesystem::path& file) {
  auto bytes = platform::read_whole_file(file, kStoreFileLimit);
  if (!bytes) {
    if (bytes.error() == ENOENT) return Json::object();
    return std::unexpected(fmt::format("read the store {}: {}", platform::echo_text(file.string()),
                                       platform::os_error_text(bytes.error())));
  }
  auto value = wire::parse_json(*bytes);
  if (!value) {
    return std::unexpected(fmt::format("the store {} is damaged ({}); it is left as it is",
                                       platform::echo_text(file.string()), value.error()));
  }
  if (!value->is_object()) {
    return std::unexpected(
        fmt::format("the store {} is damaged (it holds no JSON object); it is left as it is",
                    platform::echo_text(file.string())));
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

struct LoadOptions {
  std::optional<Json> defaults;
  std::optional<Json> autoSave;  // a flag, or a delay in milliseconds
};
auto wire_record(wire::Tag<LoadOptions>) {
  return wire::record<LoadOptions>("StoreOptions", wire::optional("defaults", &LoadOptions::defaults),
                                   wire::optional("autoSave", &LoadOptions::autoSave));
}

std::expected<std::optional<std::chrono::milliseconds>, std::string> autosave_of(
    std::string_view key, const std::optional<Json>& value) {
  if (!value || *value == true) return kDefaultAutosaveDelay;
  if (*value == false) return std::nullopt;
  if (value->is_number_unsigned() && value->as_u64() <= 60'000) {
    return std::chrono::milliseconds(value->as_u64());
  }
  return std::unexpected(wire::invalid_args_text(
      "options", key,
      fmt::format("autoSave must be a flag or a delay of 0 to 60000 ms, not {}", wire::describe(*value))));
}

}  // namespace

// ---------------------------------------------------------------- Table

// Every value in runs of about kRunLength keys, in byte order of the keys, each run
// with its members' text as the store file holds them. Never changed once
// made; a table with changes laid over it shares the runs they miss.
struct KvStore::Table {
  using Members = std::vector<std::pair<std::string, Value>>;
  struct Run {
    Members members;   // never empty
    std::string text;  // "  \"key\": value" lines joined by ",\n"
  };
  static constexpr std::size_t kRunLength = 128;

  std::vector<std::shared_ptr<const Run>> runs;  // by key
  std::size_t size = 0;

  static Base of(const Entries& values) {
    auto table = std::make_shared<Table>();
    table->add(Members(values.begin(), values.end()));
    return table;
  }

  [[nodiscard]] Value find(std::string_view key) const {
    const auto run = std::partition_point(runs.begin(), runs.end(),
                                          [&](const auto& r) { return r->members.back().first < key; });
    if (run == runs.end()) return nullptr;
    const Members& members = (*run)->members;
    const auto it =
        std::partition_point(members.begin(), members.end(), [&](const auto& m) { return m.first < key; });
    if (it == members.end() || it->first != key) return nullptr;
    return it->second;
  }

  [[nodiscard]] Entries entries() const {
    Entries out;
    for (const auto& run : runs) {
      for (const auto& [key, value] : run->members) out.emplace_hint(out.end(), key, value);
    }
    return out;
  }

  // This table with a layer of changes laid over it: each run that a change
  // falls in (up to its last key; the last run takes the keys beyond) is
  // merged anew, every other run is shared.
  [[nodiscard]] Base with(const Entries& changes) const {
    auto out = std::make_shared<Table>();
    out->runs.reserve(runs.size());
    auto change = changes.begin();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Members& members = runs[i]->members;
      const auto end = i + 1 == runs.size() ? changes.end() : changes.upper_bound(members.back().first);
      if (change == end) {
        out->runs.push_back(runs[i]);
        out->size += members.size();
        continue;
      }
      Members merged;
      merged.reserve(members.size() + static_cast<std::size_t>(std::distance(change, end)));
      auto kept = members.begin();
      for (; change != end; ++change) {
        while (kept != members.end() && kept->first < change->first) merged.push_back(*kept++);
        if (kept != members.end() && kept->first == change->first) ++kept;
        if (change->second) merged.emplace_back(change->first, change->second);
      }
      merged.insert(merged.end(), kept, members.end());
      out->add(std::move(merged));
    }
    if (runs.empty()) {
      Members added;
      for (const auto& [key, value] : changes) {
        if (value) added.emplace_back(key, value);
      }
      out->add(std::move(added));
    }
    return out;
  }

  // The store file's text: one object, pretty-printed, keys in byte order.
  [[nodiscard]] std::string text() const {
    if (runs.empty()) return "{}";
    std::size_t length = 4;
    for (const auto& run : runs) length += run->text.size() + 2;
    std::string out;
    out.reserve(length);
    out.append("{\n");
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) out.append(",\n");
      out.append(runs[i]->text);
    }
    out.append("\n}");
    return out;
  }

 private:
  // Appends `members` (by key, all after the table's last) as runs; a run
  // that grew past twice the length is split.
  void add(Members members) {
    if (members.empty()) return;
    size += members.size();
    if (members.size() <= 2 * kRunLength) {
      runs.push_back(run_of(std::move(members)));
      return;
    }
    for (std::size_t from = 0; from < members.size(); from += kRunLength) {
      const std::size_t to = std::min(from + kRunLength, members.size());
      runs.push_back(
          run_of(Members(std::make_move_iterator(members.begin() + static_cast<std::ptrdiff_t>(from)),
                         std::make_move_iterator(members.begin() + static_cast<std::ptrdiff_t>(to)))));
    }
  }

  static std::shared_ptr<const Run> run_of(Members members) {
    auto run = std::make_shared<Run>();
    for (const auto& [key, value] : members) {
      if (!run->text.empty()) run->text.append(",\n");
      run->text.append("  ");
      wire::append_json_string(run->text, key);
      run->text.append(": ");
      wire::JsonWriter w(run->text, wire::Layout::pretty, 1);
      w.value(*value);
    }
    run->members = std::move(members);
    return run;
  }
};

// ---------------------------------------------------------------- KvStore

KvStore::KvStore(std::filesystem::path file, Base defaults, Base values, Writer writer)
    : file_(std::move(file)),
      defaults_(std::move(defaults)),
      writer_(std::move(writer)),
      base_(std::move(values)) {}

std::expected<std::shared_ptr<KvStore>, std::string> KvStore::open(std::filesystem::path file, Json defaults,
                                                                   Writer writer) {
  platform::remove_stale_temporaries(file);
  auto values = read_store_file(file);
  if (!values) return std::unexpected(values.error());
  const Entries defaults_entries = entries_of(std::move(defaults));
  Entries all = defaults_entries;
  lay_over(all, entries_of(std::move(*values)));
  if (!writer) {
    writer = [](const std::filesystem::path& path, std::string_view text) {
      return platform::write_file_atomically(path, text);
    };
  }
  return std::shared_ptr<KvStore>(
      new KvStore(std::move(file), Table::of(defaults_entries), Table::of(all), std::move(writer)));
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

std::expected<void, std::string> KvStore::reload() {
  std::lock_guard io(io_mutex_);
  auto values = read_store_file(file_);
  if (!values) return std::unexpected(values.error());
  Entries all = defaults_->entries();
  lay_over(all, entries_of(std::move(*values)));
  replace(Table::of(all), true);
  return {};
}

std::expected<void, std::string> KvStore::save() {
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

  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) {
    return std::unexpected(fmt::format("save the store {}: create {}: {}", file_.string(),
                                       file_.parent_path().string(), platform::os_error_text(ec)));
  }
  if (auto written = writer_(file_, text); !written) {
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

std::expected<void, std::string> KvStore::run_autosave() {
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

// ---------------------------------------------------------------- names

std::expected<std::filesystem::path, std::string> store_file(const std::filesystem::path& data_dir,
                                                             std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("the store name `{}` {}", platform::echo_text(name), why));
  };
  if (name.empty()) return refuse("is empty");
  if (name.find('\0') != std::string_view::npos) return refuse("holds a NUL character");
  const std::filesystem::path path(name);
  if (path.is_absolute()) return refuse("is absolute; a store lies below the program's data folder");
  std::filesystem::path clean;
  for (const auto& part : path) {
    if (part == "..") return refuse("leaves the program's data folder");
    if (part.empty() || part == ".") continue;
    clean /= part;
  }
  if (clean.empty() || name.back() == '/') return refuse("names a folder, not a file");
  return data_dir / clean;
}

// ---------------------------------------------------------------- plugin

StorePlugin::StorePlugin(std::filesystem::path data_dir, ResourceTable& resources, Scheduler scheduler)
    : data_dir_(std::move(data_dir)), resources_(resources), scheduler_(std::move(scheduler)) {}

StorePlugin::~StorePlugin() {
  std::lock_guard hold(mutex_);
  for (const auto& [file, rid] : loaded_) {
    auto store = resources_.get<KvStore>(rid);
    if (store && (*store)->autosave && (*store)->dirty()) {
      if (auto saved = (*store)->save(); !saved) platform::log_line("[store] " + saved.error());
    }
  }
}

bool StorePlugin::touches_file(std::string_view command) {
  return command == "load" || command == "reload" || command == "save";
}

Reply StorePlugin::load(std::string_view key, const wire::CommandArgs& args) {
  QUORLANE_WIRE_TRY(path, wire::decode_text_arg(key, "path", args));
  QUORLANE_WIRE_TRY(options, wire::decode_optional_record_arg<LoadOptions>(key, "options", args));
  Json defaults = Json::object();
  std::optional<Json> autosave_value;
  if (*options) {
    if (options->value().defaults) {
      if (!options->value().defaults->is_object()) {
        return std::unexpected(wire::invalid_args_text("options", key, "defaults must be an object"));
      }
      defaults = *options->value().defaults;
    }
    autosave_value = options->value().autoSave;
  }
  QUORLANE_WIRE_TRY(autosave, autosave_of(key, autosave_value));
  QUORLANE_WIRE_TRY(file, store_file(data_dir_, *path));

  // The file is read without the plugin's lock, so that the event loop's
  // calls never wait for the disk; a load that raced this one and won keeps
  // its store.
  const auto loaded = [&]() -> std::optional<ResourceId> {
    const auto it = loaded_.find(*file);
    if (it == loaded_.end() || !resources_.get<KvStore>(it->second)) return std::nullopt;
    return it->second;
  };
  {
    std::lock_guard hold(mutex_);
    if (const auto rid = loaded()) return std::to_string(*rid);
  }
  auto store = KvStore::open(*file, std::move(defaults));
  if (!store) return std::unexpected(store.error());
  (*store)->autosave = *autosave;
  std::lock_guard hold(mutex_);
  if (const auto rid = loaded()) return std::to_string(*rid);
  const ResourceId rid = resources_.add(*store);
  loaded_[*file] = rid;
  return std::to_string(rid);
}

Reply StorePlugin::get_store(std::string_view key, const wire::CommandArgs& args) {
  QUORLANE_WIRE_TRY(path, wire::decode_text_arg(key, "path", args));
  QUORLANE_WIRE_TRY(file, store_file(data_dir_, *path));
  std::lock_guard hold(mutex_);
  const auto it = loaded_.find(*file);
  if (it == loaded_.end() || !resources_.get<KvStore>(it->second)) return null_reply();
  return std::to_string(it->second);
}

void StorePlugin::changed(const std::shared_ptr<KvStore>& store) {
  if (!store->autosave || !scheduler_ || !store->claim_autosave()) return;
  scheduler_(*store->autosave, [store] {
    if (auto saved = store->run_autosave(); !saved) platform::log_line("[store] " + saved.error());
  });
}

Reply StorePlugin::handle(std::string_view command, const wire::CommandArgs& args) {
  const std::string key = fmt::format("plugin:{}|{}", kPlugin, command);
  if (command == "load") return load(key, args);
  if (command == "get_store") return get_store(key, args);

  static constexpr std::string_view kKnown[] = {"set",  "get",    "has",     "delete", "clear",  "reset",
                                                "keys", "values", "entries", "length", "reload", "save"};
  if (std::find(std::begin(kKnown), std::end(kKnown), command) == std::end(kKnown)) {
    return std::unexpected(unknown_command_text(kPlugin, command));
  }
  QUORLANE_WIRE_TRY(rid, wire::decode_arg<ResourceId>(key, "rid", args));
  QUORLANE_WIRE_TRY(store, resources_.get<KvStore>(*rid));
  const std::shared_ptr<KvStore>& s = *store;

  if (command == "set" || command == "get" || command == "has" || command == "delete") {
    QUORLANE_WIRE_TRY(name, wire::decode_text_arg(key, "key", args));
    if (command == "set") {
      QUORLANE_WIRE_TRY(value, wire::decode_json_arg(key, "value", args));
      s->set(*name, std::move(*value));
      changed(s);
      return null_reply();
    }
    if (command == "get") {
      auto value = s->get(*name);
      return json_reply(Json::array({value.value_or(nullptr), value.has_value()}));
    }
    if (command == "has") return json_reply(s->has(*name));
    const bool found = s->erase(*name);
    if (found) changed(s);
    return json_reply(found);
  }
  if (command == "clear" || command == "reset") {
    command == "clear" ? s->clear() : s->reset();
    changed(s);
    return null_reply();
  }
  if (command == "reload") {
    if (auto done = s->reload(); !done) return std::unexpected(done.error());
    return null_reply();
  }
  if (command == "save") {
    if (auto done = s->save(); !done) return std::unexpected(done.error());
    return null_reply();
  }
  if (command == "length") return json_reply(s->size());
  Json list = Json::array();
  for (const auto& [name, value] : s->entries()) {
    if (command == "keys") list.push_back(name);
    if (command == "values") list.push_back(*value);
    if (command == "entries") list.push_back(Json::array({name, *value}));
  }
  return json_reply(list);
}

}  // namespace quorlane::framework::plugins
