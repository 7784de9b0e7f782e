#pragma once
// An in-memory registry for tests. Keys and values are set through the
// setters below (paths in the native view: a value of the 32-bit view of
// HKLM\Software goes below Software\Wow6432Node); the key handles it gives
// out see later changes, and a hook runs after every value query, so a test
// can change a value between a size probe and the read.

#include <string_view>

#include "platform/winside/registry_tree.hpp"

namespace quorlane::platform::winside {

class FakeRegistry final : public MemoryRegistry {
 public:
  explicit FakeRegistry(bool wow64 = true);

  // UTF-8 paths and names.
  void create_key(RegistryHive hive, std::string_view path);
  // A string value as the registry stores it: UTF-16LE and one NUL unit.
  void set_string(RegistryHive hive, std::string_view path, std::string_view name, std::string_view text,
                  std::uint32_t type = reg_sz);
  void set_dword(RegistryHive hive, std::string_view path, std::string_view name, std::uint32_t number);
  void set_bytes(RegistryHive hive, std::string_view path, std::string_view name, std::uint32_t type,
                 std::vector<std::uint8_t> data);
  bool remove_value(RegistryHive hive, std::string_view path, std::string_view name);
  // A symbolic link key; `target` is a full path such as
  // "\REGISTRY\Machine\Software\Target".
  void set_link(RegistryHive hive, std::string_view path, std::string_view target);

  // UTF-16 forms, for names that are not valid Unicode.
  using MemoryRegistry::create_key;
  using MemoryRegistry::set_value;

  // Runs after each value query of any key handed out by this registry.
  void on_query(ValueQueryHook hook) { set_query_hook(std::move(hook)); }
};

}  // namespace quorlane::platform::winside
