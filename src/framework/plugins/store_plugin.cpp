// The store plugin: its commands (load, get_store, and the commands on a
// loaded store by its resource id), one store per file, and the autosave
// that a change schedules.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "framework/plugins/store.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "wire/command_args.hpp"
#include "wire/record.hpp"

namespace quorlane::framework::plugins {
namespace {

using wire::Json;

constexpr std::string_view kPlugin = "store";

struct LoadOptions {
  std::optional<Json> defaults;
  std::optional<Json> autoSave;  // a flag, or a delay in milliseconds
};
auto wire_record(wire::Tag<LoadOptions>) {
  return wire::record<LoadOptions>("StoreOptions", wire::optional("defaults", &LoadOptions::defaults),
                                   wire::optional("autoSave", &LoadOptions::autoSave));
}

// The outer result carries a bad value, the inner optional says whether to autosave at all. An
// absent value or true gives the default delay and false gives none, while 0 still autosaves, with
// a delay of zero. So 250 becomes 250 ms, and 60001 or a string falls through to the error.
Result<std::optional<std::chrono::milliseconds>> autosave_of(std::string_view key,
                                                             const std::optional<Json>& value) {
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

StorePlugin::StorePlugin(std::filesystem::path data_dir, ResourceTable& resources, Scheduler scheduler,
                         HostEntries host)
    : data_dir_(std::move(data_dir)),
      host_(std::make_shared<const HostEntries>(std::move(host))),
      resources_(resources),
      scheduler_(std::move(scheduler)) {}

// Writes what a scheduled autosave has not written yet, since a pending delay may not have run out
// when the plugin goes.
StorePlugin::~StorePlugin() { flush(); }

// Stores are looked up through the resource table, so one whose id is gone is skipped, and one
// with autosave off keeps its changes unsaved. A failed save is logged and the loop goes on to the
// other stores.
void StorePlugin::flush() {
  std::lock_guard hold(mutex_);
  for (const auto& [file, rid] : loaded_) {
    auto store = resources_.get<KvStore>(rid);
    if (store && (*store)->autosave && (*store)->dirty()) {
      if (auto saved = (*store)->save(); !saved) platform::log_line("[store] " + saved.error());
    }
  }
}

// These are the commands that `handle` lets reach the disk within the call itself; the changing
// ones only schedule a save. A new command that reads or writes the file belongs in this list.
bool StorePlugin::touches_file(std::string_view command) {
  return command == "load" || command == "reload" || command == "save";
}

// Gives the store's resource id as decimal text. Loading a file that is already loaded answers
// with the first id, and the later call's defaults and autosave have no effect, though they are
// still checked first.
Reply StorePlugin::load(std::string_view key, const wire::CommandArgs& args) {
  QUORLANE_TRY(path, wire::decode_text_arg(key, "path", args));
  QUORLANE_TRY(options, wire::decode_optional_record_arg<LoadOptions>(key, "options", args));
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
  QUORLANE_TRY(autosave, autosave_of(key, autosave_value));
  QUORLANE_TRY(place, store_place(data_dir_, *path, host_));
  // Taken as a copy before `place` is moved into the open below, because the file is also the key
  // in `loaded_`.
  const std::filesystem::path file = place->file();

  // The file is read without the plugin's lock, so that the event loop's
  // calls never wait for the disk; a load that raced this one and won keeps
  // its store.
  const auto loaded = [&]() -> std::optional<ResourceId> {
    // An entry can outlive its resource. Such a stale id counts as not loaded, so the file is
    // opened again and the entry is overwritten with the new id.
    const auto it = loaded_.find(file);
    if (it == loaded_.end() || !resources_.get<KvStore>(it->second)) return std::nullopt;
    return it->second;
  };
  {
    std::lock_guard hold(mutex_);
    if (const auto rid = loaded()) return std::to_string(*rid);
  }
  QUORLANE_TRY(store, KvStore::open(std::move(*place), std::move(defaults)));
  (*store)->autosave = *autosave;
  // The second look, the new resource and the map entry share one hold of the lock. If two loads
  // of one file both got past the first look, the later one finds the id here and drops the store
  // it opened.
  std::lock_guard hold(mutex_);
  if (const auto rid = loaded()) return std::to_string(*rid);
  const ResourceId rid = resources_.add(*store);
  loaded_[file] = rid;
  return std::to_string(rid);
}

// Only looks up and never opens: the answer is null when the file was not loaded or its id is
// gone. The path goes through the same `store_place` as in `load`, so that both arrive at the same
// key.
Reply StorePlugin::get_store(std::string_view key, const wire::CommandArgs& args) {
  QUORLANE_TRY(path, wire::decode_text_arg(key, "path", args));
  QUORLANE_TRY(place, store_place(data_dir_, *path, host_));
  std::lock_guard hold(mutex_);
  const auto it = loaded_.find(place->file());
  if (it == loaded_.end() || !resources_.get<KvStore>(it->second)) return null_reply();
  return std::to_string(it->second);
}

// Called after each change a command makes. The claim is asked for last, so none is taken when
// autosave is off or there is no scheduler to run it.
void StorePlugin::changed(const std::shared_ptr<KvStore>& store) {
  if (!store->autosave || !scheduler_ || !store->claim_autosave()) return;
  // The task shares ownership of the store, so the save can still run after the store's resource
  // id has been closed.
  scheduler_(*store->autosave, [store] {
    if (auto saved = store->run_autosave(); !saved) platform::log_line("[store] " + saved.error());
  });
}

// `load` and `get_store` name a store by path and are settled first; the other commands need a
// `rid`. The key, such as `plugin:store|set`, goes to the argument decoders.
Reply StorePlugin::handle(std::string_view command, const wire::CommandArgs& args) {
  const std::string key = fmt::format("plugin:{}|{}", kPlugin, command);
  if (command == "load") return load(key, args);
  if (command == "get_store") return get_store(key, args);

  static constexpr std::string_view kKnown[] = {"set",  "get",    "has",     "delete", "clear",  "reset",
                                                "keys", "values", "entries", "length", "reload", "save"};
  // Checked before the `rid` is decoded, so an unknown command is reported as such and not as a
  // missing argument. The list at the end also relies on it: by then only keys, values and entries
  // remain.
  if (std::find(std::begin(kKnown), std::end(kKnown), command) == std::end(kKnown)) {
    return std::unexpected(unknown_command_text(kPlugin, command));
  }
  QUORLANE_TRY(rid, wire::decode_arg<ResourceId>(key, "rid", args));
  QUORLANE_TRY(store, resources_.get<KvStore>(*rid));
  const std::shared_ptr<KvStore>& s = *store;

  if (command == "set" || command == "get" || command == "has" || command == "delete") {
    QUORLANE_TRY(name, wire::decode_text_arg(key, "key", args));
    if (command == "set") {
      QUORLANE_TRY(value, wire::decode_json_arg(key, "value", args));
      s->set(*name, std::move(*value));
      changed(s);
      return null_reply();
    }
    if (command == "get") {
      auto value = s->get(*name);
      // The second element tells a stored null, [null, true], from a missing key, [null, false].
      return json_reply(Json::array({value.value_or(nullptr), value.has_value()}));
    }
    if (command == "has") return json_reply(s->has(*name));
    const bool found = s->erase(*name);
    // Deleting a key that is not there changes nothing, so it schedules no save.
    if (found) changed(s);
    return json_reply(found);
  }
  if (command == "clear" || command == "reset") {
    command == "clear" ? s->clear() : s->reset();
    changed(s);
    return null_reply();
  }
  // Neither this nor `save` calls `changed`, so neither schedules an autosave.
  if (command == "reload") {
    QUORLANE_CHECK(s->reload());
    return null_reply();
  }
  if (command == "save") {
    QUORLANE_CHECK(s->save());
    return null_reply();
  }
  if (command == "length") return json_reply(s->size());
  // For a store of a = 1 and b = 2, keys gives ["a", "b"], values gives [1, 2] and entries gives
  // [["a", 1], ["b", 2]].
  Json list = Json::array();
  for (const auto& [name, value] : s->entries()) {
    if (command == "keys") list.push_back(name);
    if (command == "values") list.push_back(*value);
    if (command == "entries") list.push_back(Json::array({name, *value}));
  }
  return json_reply(list);
}

}  // namespace quorlane::framework::plugins
