#include "framework/plugins/store.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/whole_file.hpp"
#include "wire/writer.hpp"

namespace quorlane::framework::plugins {
namespace {

using wire::Json;

constexpr std::string_view kPlugin = "store";

// The file's object, or why it is none: a missing file reads as empty.
std::expected<Json, std::string> read_store_file(const std::filesystem::path& file) {
  auto bytes = platform::read_whole_file(file);
  if (!bytes) {
    if (bytes.error() == ENOENT) return Json::object();
    return std::unexpected(fmt::format("read the store {}: {}", file.string(), platform::os_error_text(bytes.error())));
  }
  auto value = wire::parse_json(*bytes);
  if (!value) {
    return std::unexpected(
        fmt::format("the store {} is damaged ({}); it is left as it is", file.string(), value.error()));
  }
  if (!value->is_object()) {
    return std::unexpected(
        fmt::format("the store {} is damaged (it holds no JSON object); it is left as it is", file.string()));
  }
  return std::move(*value);
}

Json merged(const Json& defaults, Json values) {
  Json out = defaults;
  for (auto& [key, value] : values.items()) out[key] = std::move(value);
  return out;
}

struct LoadOptions {
  std::optional<Json> defaults;
  std::optional<Json> autoSave;  // a flag, or a delay in milliseconds
};
auto wire_record(wire::Tag<LoadOptions>) {
  return wire::record<LoadOptions>("StoreOptions", wire::optional("defaults", &LoadOptions::defaults),
                                   wire::optional("autoSave", &LoadOptions::autoSave));
}

std::expected<std::optional<std::chrono::milliseconds>, std::string> autosave_of(std::string_view key,
                                                                                const std::optional<Json>& value) {
  if (!value || *value == true) return kDefaultAutosaveDelay;
  if (*value == false) return std::nullopt;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 60'000) {
    return std::chrono::milliseconds(value->get<std::uint64_t>());
  }
  return std::unexpected(wire::invalid_args_text(
      "options", key, fmt::format("autoSave must be a flag or a delay of 0 to 60000 ms, not {}", wire::describe(*value))));
}

}  // namespace

// ---------------------------------------------------------------- KvStore

std::expected<std::shared_ptr<KvStore>, std::string> KvStore::open(std::filesystem::path file, Json defaults) {
  platform::remove_stale_temporaries(file);
  auto values = read_store_file(file);
  if (!values) return std::unexpected(values.error());
  Json all = merged(defaults, std::move(*values));
  return std::shared_ptr<KvStore>(new KvStore(std::move(file), std::move(defaults), std::move(all)));
}

void KvStore::set(const std::string& key, Json value) {
  std::lock_guard hold(mutex_);
  values_[key] = std::move(value);
  dirty_ = true;
}

std::optional<Json> KvStore::get(const std::string& key) const {
  std::lock_guard hold(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

bool KvStore::has(const std::string& key) const {
  std::lock_guard hold(mutex_);
  return values_.contains(key);
}

bool KvStore::erase(const std::string& key) {
  std::lock_guard hold(mutex_);
  const bool found = values_.erase(key) > 0;
  dirty_ = dirty_ || found;
  return found;
}

void KvStore::clear() {
  std::lock_guard hold(mutex_);
  values_ = Json::object();
  dirty_ = true;
}

void KvStore::reset() {
  std::lock_guard hold(mutex_);
  values_ = defaults_;
  dirty_ = true;
}

Json KvStore::snapshot() const {
  std::lock_guard hold(mutex_);
  return values_;
}

bool KvStore::dirty() const {
  std::lock_guard hold(mutex_);
  return dirty_;
}

std::expected<void, std::string> KvStore::reload() {
  std::lock_guard io(io_mutex_);
  auto values = read_store_file(file_);
  if (!values) return std::unexpected(values.error());
  std::lock_guard hold(mutex_);
  values_ = merged(defaults_, std::move(*values));
  dirty_ = false;
  return {};
}

std::expected<void, std::string> KvStore::save() {
  std::lock_guard io(io_mutex_);
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) {
    return std::unexpected(fmt::format("save the store {}: create {}: {}", file_.string(),
                                       file_.parent_path().string(), platform::os_error_text(ec)));
  }
  std::string text;
  {
    std::lock_guard hold(mutex_);
    text = wire::dump_json(values_, wire::Layout::pretty);
    dirty_ = false;
  }
  if (auto written = platform::write_file_atomically(file_, text); !written) {
    std::lock_guard hold(mutex_);
    dirty_ = true;
    return std::unexpected(fmt::format("save the store: {}", written.error()));
  }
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
    if (!dirty_) return {};
  }
  return save();
}

void KvStore::on_close() {
  if (!autosave) return;
  if (auto saved = run_autosave(); !saved) fmt::print(stderr, "[store] {}\n", saved.error());
}

// ---------------------------------------------------------------- names

std::expected<std::filesystem::path, std::string> store_file(const std::filesystem::path& data_dir,
                                                           std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("the store name `{}` {}", name, why));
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
      if (auto saved = (*store)->save(); !saved) fmt::print(stderr, "[store] {}\n", saved.error());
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

  std::lock_guard hold(mutex_);
  if (const auto it = loaded_.find(*file); it != loaded_.end()) {
    if (resources_.get<KvStore>(it->second)) return std::to_string(it->second);
    loaded_.erase(it);
  }
  auto store = KvStore::open(*file, std::move(defaults));
  if (!store) return std::unexpected(store.error());
  (*store)->autosave = *autosave;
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
    if (auto saved = store->run_autosave(); !saved) fmt::print(stderr, "[store] {}\n", saved.error());
  });
}

Reply StorePlugin::handle(std::string_view command, const wire::CommandArgs& args) {
  const std::string key = fmt::format("plugin:{}|{}", kPlugin, command);
  if (command == "load") return load(key, args);
  if (command == "get_store") return get_store(key, args);

  static constexpr std::string_view kKnown[] = {"set",  "get",    "has",     "delete", "clear", "reset", "keys",
                                                "values", "entries", "length", "reload", "save"};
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
  const Json all = s->snapshot();
  if (command == "length") return json_reply(all.size());
  Json list = Json::array();
  for (const auto& [name, value] : all.items()) {
    if (command == "keys") list.push_back(name);
    if (command == "values") list.push_back(value);
    if (command == "entries") list.push_back(Json::array({name, value}));
  }
  return json_reply(list);
}

}  // namespace quorlane::framework::plugins
