/*
 * Checks how registry values are turned into UTF-8 text, from the raw bytes up to lookups in a
 * real Wine prefix. A fake registry supplies exact bytes and types, and lets a value change
 * between the size query and the read. The Wine tests then ask for values stored in registry
 * files, through the same reader or through read_registry_string, which looks only at the current
 * user. Throughout, nullopt stands for a missing key, a missing value and a value without text
 * alike.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "detection/scan/registry_string.hpp"
#include "detection/scan/registry_values.hpp"
#include "platform/fake/fake_registry.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/wine_registry.hpp"

namespace qw = quorlane::platform::winside;
namespace qp = quorlane::detection::providers;
using qw::RegistryHive;
using qw::RegistryView;

namespace {

using Bytes = std::vector<std::uint8_t>;
// The fake's setters take this narrow path, while the reads spell the same key as
// u"Software\\Test"; the two must be changed together.
constexpr const char* key_path = R"(Software\Test)";

// A key that cannot be opened gives the same nullopt as a missing value, so a wrong path in a test
// looks like an absent value.
std::optional<std::string> read(const qw::Registry& registry, RegistryHive hive, std::u16string_view path,
                                const char* name, RegistryView view = RegistryView::native) {
  auto key = registry.open_key(hive, path, view);
  if (!key) return std::nullopt;
  return qp::read_registry_value_string(**key, name);
}

TEST(RegistryValueString, DecodesAnyTypeAsUtf16Text) {
  struct Case {
    const char* what;
    std::uint32_t type;
    Bytes data;
    std::optional<std::string> text;
  };
  // The type is not consulted: the bytes are taken as UTF-16, low byte first, and an odd last byte
  // is dropped. NULs at the end are cut, and if nothing is left the result is nullopt and not "".
  // So the REG_DWORD bytes 42 00 41 00 read as "BA", and a REG_MULTI_SZ keeps the NUL between its
  // strings. In "high surrogate then A" only the surrogate is replaced; the letter after it
  // survives.
  const Case cases[] = {
      {"REG_SZ with its NUL", qw::reg_sz, {'a', 0, 'b', 0, 'c', 0, 0, 0}, "abc"},
      {"REG_SZ without NUL", qw::reg_sz, {'a', 0, 'b', 0, 'c', 0}, "abc"},
      {"three NULs after", qw::reg_sz, {'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0, 0, 0}, "abc"},
      {"only its NUL", qw::reg_sz, {0, 0}, std::nullopt},
      {"all zero bytes", qw::reg_binary, {0, 0, 0, 0, 0}, std::nullopt},
      {"no data", qw::reg_sz, {}, std::nullopt},
      {"REG_MULTI_SZ a b", qw::reg_multi_sz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, std::string("a\0b", 3)},
      {"NUL inside stays", qw::reg_sz, {'a', 0, 0, 0, 'b', 0}, std::string("a\0b", 3)},
      {"REG_DWORD 65", qw::reg_dword, {0x41, 0, 0, 0}, "A"},
      {"REG_DWORD B A", qw::reg_dword, {0x42, 0, 0x41, 0}, "BA"},
      {"REG_DWORD 0", qw::reg_dword, {0, 0, 0, 0}, std::nullopt},
      {"odd byte count", qw::reg_binary, {0x41, 0, 0x42}, "A"},
      {"high surrogate then A",
       qw::reg_sz,
       {0x3D, 0xD8, 0x41, 0},
       "\xEF\xBF\xBD"
       "A"},
      {"lone low surrogate", qw::reg_sz, {0x00, 0xDE}, "\xEF\xBF\xBD"},
      {"surrogate pair", qw::reg_sz, {0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    qw::FakeRegistry registry;
    registry.set_bytes(RegistryHive::local_machine, key_path, "v", c.type, c.data);
    EXPECT_EQ(read(registry, RegistryHive::local_machine, u"Software\\Test", "v"), c.text) << c.what;
  }
  qw::FakeRegistry registry;
  // Stored as REG_EXPAND_SZ, yet %GAMES% comes back unexpanded. The value is asked for as "path",
  // so its name has to match without regard to case.
  registry.set_string(RegistryHive::local_machine, key_path, "Path", R"(C:\%GAMES%\X)", qw::reg_expand_sz);
  EXPECT_EQ(read(registry, RegistryHive::local_machine, u"Software\\Test", "path"), R"(C:\%GAMES%\X)");
  EXPECT_EQ(read(registry, RegistryHive::local_machine, u"Software\\Test", "Missing"), std::nullopt);
}

TEST(RegistryValueString, ValueThatChangesBetweenProbeAndRead) {
  qw::FakeRegistry registry;
  registry.set_string(RegistryHive::local_machine, key_path, "v", "short");
  auto key = registry.open_key(RegistryHive::local_machine, u"Software\\Test", RegistryView::native);
  ASSERT_TRUE(key);
  // Makes the value change right after its size was asked for. The new text is copied into the
  // hook, because the hook runs later than this call, and the change is made only on the size
  // probe so that the read that follows sees it.
  auto change_on_probe = [&](std::string_view next) {
    registry.on_query([&registry, next = std::string(next)](const qw::ValueQuery& q) {
      if (q.size_probe) registry.set_string(RegistryHive::local_machine, key_path, "v", next);
    });
  };
  // The buffer was sized for "short", so the longer text does not fit. The reader gives up instead
  // of probing again.
  change_on_probe("much longer text");
  EXPECT_EQ(qp::read_registry_value_string(**key, "v"), std::nullopt)
      << "a value that grew is not read again";
  // The value still holds the long text from the step before, so the buffer is sized for that.
  // "ab" fills only its start, and the zeros behind it are cut like any NULs at the end.
  change_on_probe("ab");
  EXPECT_EQ(qp::read_registry_value_string(**key, "v"), "ab") << "the rest of the probed size stays zero";
  // Here the value is gone by the time of the read: the probe succeeds, the read fails, and the
  // result is nullopt.
  registry.on_query([&](const qw::ValueQuery& q) {
    if (q.size_probe) registry.remove_value(RegistryHive::local_machine, key_path, "v");
  });
  registry.set_string(RegistryHive::local_machine, key_path, "v", "gone soon");
  EXPECT_EQ(qp::read_registry_value_string(**key, "v"), std::nullopt);
}

TEST(RegistryValueString, ValuesWrittenByWine) {
  quorlane::testing::TestPrefix prefix;
  const qw::WineRegistry registry(prefix.root());
  // The expected texts follow the same rules as the byte table above, this time for data parsed
  // from Wine's files. The empty name asks for the key's default value, and one name lies outside
  // ASCII, so names need decoding as well as data.
  const std::pair<const char*, std::optional<std::string>> values[] = {
      {"text", "abc"},
      {"empty", std::nullopt},
      {"expand", R"(C:\%GAMES%\X)"},
      {"multi", std::string("a\0b", 3)},
      {"number", "A"},
      {"letters", "BA"},
      {"zero", std::nullopt},
      {"odd", "A"},
      {"unterminated", "abc"},
      {"Pok\xC3\xA9mon",
       "\xC3\x9Cn\xC3\xAF"
       "c\xC3\xB6"
       "d\xC3\xA9 \xF0\x9F\x98\x80 \"q\" back\\slash"},
      {"", "default value"},
      {"absent", std::nullopt},
  };
  for (const auto& [name, text] : values) {
    EXPECT_EQ(read(registry, RegistryHive::current_user, u"Software\\QuorlaneTest\\Values", name), text)
        << name;
  }
  // Forward slashes and, further down, the doubled backslash at the end of InstallLocation come
  // back as stored. Bringing paths into one form is not this reader's work.
  EXPECT_EQ(read(registry, RegistryHive::current_user, u"Software\\Valve\\Steam", "SteamPath"),
            "c:/program files (x86)/steam");
  // The path has no Wow6432Node part; the 32-bit view leads to it.
  EXPECT_EQ(read(registry, RegistryHive::local_machine, u"SOFTWARE\\GOG.com\\Games\\1207658924", "exe",
                 RegistryView::wow64_32),
            R"(C:\GOG Games\Sky\bin\sky.exe)");
  EXPECT_EQ(read(registry, RegistryHive::local_machine,
                 u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Racer", "InstallLocation",
                 RegistryView::wow64_64),
            R"(C:\Games\Racer\\)");
}

// The current user's values, as Steam and the Amazon Games app leave them.
TEST(RegistryString, CurrentUserValues) {
  quorlane::testing::TestPrefix prefix;
  const qw::WineRegistry registry(prefix.root());
  EXPECT_EQ(qp::read_registry_string(registry, R"(Software\Valve\Steam)", "SteamPath"),
            "c:/program files (x86)/steam");
  // The first key part is written SOFTWARE here and Software above, and both are found, so key
  // names match without regard to case.
  EXPECT_EQ(qp::read_registry_string(registry, R"(SOFTWARE\amazon games\Amazon Games)", "installlocation"),
            R"(C:\Amazon Games)");
  // Three ways to nothing: a value that is there but empty, a value missing from an existing key,
  // and a missing key.
  EXPECT_EQ(qp::read_registry_string(registry, R"(Software\QuorlaneTest\Values)", "empty"), std::nullopt);
  EXPECT_EQ(qp::read_registry_string(registry, R"(Software\Valve\Steam)", "Missing"), std::nullopt);
  EXPECT_EQ(qp::read_registry_string(registry, R"(Software\Valve\Nothing)", "SteamPath"), std::nullopt);
  // Only below HKEY_CURRENT_USER: this key is in the machine's hive.
  EXPECT_EQ(qp::read_registry_string(registry, R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\Racer)",
                                     "DisplayName"),
            std::nullopt);
}

}  // namespace
