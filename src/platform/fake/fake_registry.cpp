/*
 * Turns UTF-8 paths, names and values into the UTF-16 text and raw bytes that the in-memory
 * registry stores. Strings and numbers both go through set_bytes(), which builds the value and
 * passes it to set_value(). The tree, its links and its lookups belong to the base class, which
 * starts with one named root for the machine and one for a user.
 */
#include "platform/fake/fake_registry.hpp"

#include "platform/winside/byte_order.hpp"
#include "platform/winside/unicode.hpp"

namespace quorlane::platform::winside {

namespace {

HiveTree named_hive(std::u16string_view root_path) {
  HiveTree tree;
  tree.root_path = std::u16string(root_path);
  return tree;
}

}  // namespace

FakeRegistry::FakeRegistry(bool wow64)
    : MemoryRegistry(named_hive(u"\\REGISTRY\\Machine"), named_hive(u"\\REGISTRY\\User\\S-1-5-21-0-0-0-1000"),
                     wow64) {}

void FakeRegistry::create_key(RegistryHive hive, std::string_view path) {
  MemoryRegistry::create_key(hive, utf8_to_utf16(path));
}

void FakeRegistry::set_string(RegistryHive hive, std::string_view path, std::string_view name,
                              std::string_view text, std::uint32_t type) {
  // The text "ab" is stored as 61 00 62 00 00 00.
  set_bytes(hive, path, name, type, utf16le_bytes(utf8_to_utf16(text), true));
}

void FakeRegistry::set_dword(RegistryHive hive, std::string_view path, std::string_view name,
                             std::uint32_t number) {
  // Lowest byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
  set_bytes(hive, path, name, reg_dword,
            {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
             static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)});
}

void FakeRegistry::set_bytes(RegistryHive hive, std::string_view path, std::string_view name,
                             std::uint32_t type, std::vector<std::uint8_t> data) {
  set_value(hive, utf8_to_utf16(path), RegistryValue{utf8_to_utf16(name), type, std::move(data)});
}

bool FakeRegistry::remove_value(RegistryHive hive, std::string_view path, std::string_view name) {
  // The qualified name is needed because this class's own remove_value() hides the UTF-16 one of
  // the base.
  return MemoryRegistry::remove_value(hive, utf8_to_utf16(path), utf8_to_utf16(name));
}

void FakeRegistry::set_link(RegistryHive hive, std::string_view path, std::string_view target) {
  MemoryRegistry::set_link(hive, utf8_to_utf16(path), utf8_to_utf16(target));
}

}  // namespace quorlane::platform::winside
