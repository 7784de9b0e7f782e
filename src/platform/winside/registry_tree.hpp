#pragma once
// An in-memory registry: the tree of keys and values of the two hives, and
// the Registry that answers from it. The Wine backend fills it from the
// prefix's hive files; the fake fills it through its setters.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/winside/registry.hpp"

namespace quorlane::platform::winside {

struct RegistryValue {
  std::u16string name;
  std::uint32_t type = reg_none;
  std::vector<std::uint8_t> data;
};

struct RegistryNode {
  std::u16string name;
  // Kept in case-insensitive order of their names (compare_names).
  std::vector<std::shared_ptr<RegistryNode>> subkeys;
  std::vector<RegistryValue> values;
  // A symbolic link key: the full path of its target
  // ("\Registry\Machine\Software\...").
  std::optional<std::u16string> link_target;

  [[nodiscard]] std::shared_ptr<RegistryNode> find_subkey(std::u16string_view key_name) const;
  // The subkey of that name, created when missing.
  std::shared_ptr<RegistryNode> ensure_subkey(std::u16string_view key_name);
  [[nodiscard]] const RegistryValue* find_value(std::u16string_view value_name) const;
  // Adds the value or replaces the one with the same name.
  void set_value(RegistryValue value);
  bool remove_value(std::u16string_view value_name);
};

// One hive: its root key and the full path that the root stands for
// (for resolving link targets), e.g. "\Registry\Machine".
struct HiveTree {
  std::shared_ptr<RegistryNode> root = std::make_shared<RegistryNode>();
  std::u16string root_path;
};

// Every query of an open key is reported to this hook after it answered
// (the fake uses it to change data between a size probe and a read).
struct ValueQuery {
  std::u16string_view value_name;
  bool size_probe = false;  // no data buffer was given
};
using ValueQueryHook = std::function<void(const ValueQuery&)>;

class MemoryRegistry : public Registry {
 public:
  // `wow64`: a 64-bit system, whose 32-bit view of HKLM\Software is
  // Software\Wow6432Node; on a 32-bit system both views are the same keys.
  MemoryRegistry(HiveTree machine, HiveTree user, bool wow64);

  [[nodiscard]] Result<std::unique_ptr<RegistryKey>, RegStatus> open_key(RegistryHive hive,
                                                                         std::u16string_view path,
                                                                         RegistryView view) const override;

  [[nodiscard]] bool wow64() const { return state_->wow64; }

 protected:
  // Changes the tree under the write lock; `path` as for open_key, in the
  // native view, links not followed.
  void create_key(RegistryHive hive, std::u16string_view path);
  void set_value(RegistryHive hive, std::u16string_view path, RegistryValue value);
  bool remove_value(RegistryHive hive, std::u16string_view path, std::u16string_view value_name);
  void set_link(RegistryHive hive, std::u16string_view path, std::u16string_view target);
  void set_query_hook(ValueQueryHook hook);

 private:
  struct State {
    HiveTree machine;
    HiveTree user;
    bool wow64 = true;
    mutable std::shared_mutex lock;
    ValueQueryHook hook;
  };
  std::shared_ptr<RegistryNode> ensure_path(RegistryHive hive, std::u16string_view path);
  // open_key on the state's tree.
  [[nodiscard]] static Result<std::unique_ptr<RegistryKey>, RegStatus> open_path(
      const std::shared_ptr<const State>& state, RegistryHive hive, std::u16string_view path,
      RegistryView view);
  // The key at the end of `pending`, walked from `node` with links
  // followed; the state's lock is held by the caller.
  [[nodiscard]] static Result<std::shared_ptr<const RegistryNode>, RegStatus> walk(
      const State& state, std::shared_ptr<const RegistryNode> node, std::deque<std::u16string_view> pending);

  std::shared_ptr<State> state_;
  friend class MemoryKey;
};

}  // namespace quorlane::platform::winside
