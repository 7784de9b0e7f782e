#pragma once
// The Windows registry, read only, as the Win32 calls answer.
//
// Keys are opened by their full path below a hive, case-insensitively, in
// a chosen view (the 32-bit view of HKLM\Software is Software\Wow6432Node
// on a 64-bit system). An open key answers two questions the way
// RegEnumKeyExW and RegQueryValueExW do: a subkey's name by index into a
// caller-given buffer, and a value's size or its raw bytes whatever its
// type (REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ as UTF-16LE with their
// NULs, REG_DWORD as 4 little-endian bytes). Names are UTF-16, as the
// registry keeps them; they need not be valid Unicode.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorlane::platform::winside {

// Win32 status codes, as the registry calls return them.
using RegStatus = std::int32_t;
inline constexpr RegStatus reg_success = 0;
inline constexpr RegStatus reg_file_not_found = 2;      // ERROR_FILE_NOT_FOUND
inline constexpr RegStatus reg_invalid_parameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr RegStatus reg_bad_pathname = 161;      // ERROR_BAD_PATHNAME
inline constexpr RegStatus reg_more_data = 234;         // ERROR_MORE_DATA
inline constexpr RegStatus reg_no_more_items = 259;     // ERROR_NO_MORE_ITEMS

// Registry value types.
inline constexpr std::uint32_t reg_none = 0;
inline constexpr std::uint32_t reg_sz = 1;
inline constexpr std::uint32_t reg_expand_sz = 2;
inline constexpr std::uint32_t reg_binary = 3;
inline constexpr std::uint32_t reg_dword = 4;
inline constexpr std::uint32_t reg_link = 6;
inline constexpr std::uint32_t reg_multi_sz = 7;
inline constexpr std::uint32_t reg_qword = 11;

// Access masks as the callers name them; keys are always opened read-only.
inline constexpr std::uint32_t key_read = 0x20019;
inline constexpr std::uint32_t key_wow64_64key = 0x0100;
inline constexpr std::uint32_t key_wow64_32key = 0x0200;

enum class RegistryHive { local_machine, current_user };

// `native` is what a 64-bit program gets without a view flag.
enum class RegistryView { native, wow64_64, wow64_32 };

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // RegEnumKeyExW: the name of the subkey at `index`, subkeys in
  // case-insensitive order. `name_length` holds the buffer's capacity in
  // UTF-16 units, the terminating NUL included (it is capped at the span's
  // size). On success the name and a NUL are copied and `name_length` is set
  // to the name's length without the NUL. A name that does not fit gives
  // reg_more_data, an index past the last subkey reg_no_more_items; in both
  // cases the buffer and `name_length` are left as they were.
  [[nodiscard]] virtual RegStatus enum_subkey(std::uint32_t index, std::span<char16_t> name,
                                              std::uint32_t& name_length) const = 0;

  // RegQueryValueExW on the value `name` ("" is the default value).
  //  - value missing: reg_file_not_found, nothing written;
  //  - `data` null: `*data_size` gets the data's size in bytes (size probe);
  //  - `data` given and `*data_size` smaller than the data: reg_more_data,
  //    `*data_size` gets the size needed, `data` is left as it was;
  //  - otherwise the bytes are copied and `*data_size` gets their count.
  // `type`, when given, receives the value's type on success and on
  // reg_more_data. `data` without `data_size` is reg_invalid_parameter.
  [[nodiscard]] virtual RegStatus query_value(std::u16string_view name, std::uint32_t* type,
                                              std::uint8_t* data, std::uint32_t* data_size) const = 0;

  // RegOpenKeyExW relative to this key: `path` below it, parts separated
  // by '\' (an empty path opens this key again), in the view this key was
  // opened in, with the registry's content this key answers from. The
  // subkeys are found from this key itself, not from the hive's root.
  [[nodiscard]] virtual Result<std::unique_ptr<RegistryKey>, RegStatus> open_subkey(
      std::u16string_view path) const = 0;

  // A number for everything the key holds: its values (names, types and
  // data, in their order), its subkeys with all they hold, a link key by
  // its target (not followed). The same content gives the same number in
  // any registry of any run; a change gives another (but by a hash's
  // chance of 2^-64).
  [[nodiscard]] virtual std::uint64_t content_hash() const = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // RegOpenKeyExW with KEY_READ: `path` is relative to the hive's root, its
  // parts separated by '\' (an empty path opens the root; a leading '\' is
  // reg_bad_pathname). Names compare without regard to case. Symbolic link
  // keys are followed. A missing key is reg_file_not_found.
  [[nodiscard]] virtual Result<std::unique_ptr<RegistryKey>, RegStatus> open_key(RegistryHive hive,
                                                                                 std::u16string_view path,
                                                                                 RegistryView view) const = 0;

  // The registry's content as it is now, fixed: a registry that answers
  // from it alone, and a number that no other content of any registry of
  // this process gets. What a caller derives from the fixed registry stays
  // true for as long as a later snapshot has the same number. Nothing for
  // a registry whose content can change under an open key (the default).
  struct Snapshot {
    std::uint64_t generation = 0;
    std::shared_ptr<const Registry> registry;
  };
  [[nodiscard]] virtual std::optional<Snapshot> snapshot() const { return std::nullopt; }

  // The files the content is read from, when it is read from files (a Wine
  // prefix's hives), whether they exist or not: a change to one of them
  // may change what the keys answer. None for a registry held in memory.
  [[nodiscard]] virtual std::vector<std::filesystem::path> source_files() const { return {}; }
};

// A registry that answers from one snapshot alone, and hands out that
// snapshot again: what one piece of work that opens many keys (a catalogue
// build) reads through, so that whether the content changed is asked once.
class SnapshotRegistry final : public Registry {
 public:
  explicit SnapshotRegistry(Snapshot snapshot) : snapshot_(std::move(snapshot)) {}
  [[nodiscard]] Result<std::unique_ptr<RegistryKey>, RegStatus> open_key(RegistryHive hive,
                                                                         std::u16string_view path,
                                                                         RegistryView view) const override {
    return snapshot_.registry->open_key(hive, path, view);
  }
  [[nodiscard]] std::optional<Snapshot> snapshot() const override { return snapshot_; }

 private:
  Snapshot snapshot_;
};

// The view that an access mask selects (KEY_WOW64_32KEY, KEY_WOW64_64KEY or
// neither).
[[nodiscard]] RegistryView view_from_access(std::uint32_t access);

}  // namespace quorlane::platform::winside
