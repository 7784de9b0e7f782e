/*
 * Checks registry reading in three layers: the parser that turns the text of a Wine hive into a
 * tree of keys, the Win32-style open, query and enumerate calls on trees in memory, and
 * WineRegistry, which loads system.reg and user.reg from a prefix. FakeRegistry supplies hand-made
 * trees for the middle layer, and the FixturePrefix tests run the same calls on hive files. The
 * helpers query, subkeys and must_open wrap the probe-then-read pair, the index loop and the
 * report of a failed open. WineRegistry loads changed files on a later open, while keys opened
 * earlier keep the old content.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fake/fake_registry.hpp"
#include "platform/winside/byte_order.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/wine_hive.hpp"
#include "platform/winside/wine_registry.hpp"

namespace qw = quorlane::platform::winside;
using qw::RegistryHive;
using qw::RegistryView;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Text in the form the registry stores it, with the closing NUL. Sizes in these tests therefore
// include it: "C:/Steam" has 8 characters and takes 18 bytes.
Bytes utf16z(std::u16string_view text) { return qw::utf16le_bytes(text, true); }

// The data is compared byte for byte, so text must be given with its terminator and numbers low
// byte first.
struct ValueCase {
  std::u16string name;
  std::uint32_t type;
  Bytes data;
};

// The starting status and type match nothing these tests expect, so a call that fails to fill them
// in is noticed.
struct Answer {
  qw::RegStatus status = -1;
  std::uint32_t type = 0xFFFF;
  Bytes data;
};

// A size probe followed by a read of exactly that size.
Answer query(const qw::RegistryKey& key, std::u16string_view name) {
  Answer answer;
  std::uint32_t size = 0;
  answer.status = key.query_value(name, &answer.type, nullptr, &size);
  // A failed probe ends the query with empty data, so comparing data alone cannot tell a missing
  // value from an empty one; the status can.
  if (answer.status != qw::reg_success) return answer;
  // The filler 0xEE makes a read that reports success without writing the buffer show up in the
  // comparison.
  answer.data.assign(size, 0xEE);
  answer.status = key.query_value(name, nullptr, answer.data.data(), &size);
  // The second call puts the number of bytes it delivered into size, so the answer is cut to that
  // and not to what the probe promised.
  answer.data.resize(size);
  return answer;
}

// Lists the subkeys by counting the index up until the call fails. The capacity includes room for
// the NUL. Any end other than reg_no_more_items is a test failure, so a name too long for the
// buffer cannot quietly shorten the list.
std::vector<std::u16string> subkeys(const qw::RegistryKey& key, std::uint32_t capacity = 256) {
  std::vector<std::u16string> names;
  std::vector<char16_t> buffer(capacity);
  for (std::uint32_t index = 0;; ++index) {
    // Must be set again in each round, because the call replaces it with the length of the name.
    // After "Alpha" it would be 5, too small for another name of five characters.
    std::uint32_t length = capacity;
    const qw::RegStatus status = key.enum_subkey(index, buffer, length);
    if (status != qw::reg_success) {
      EXPECT_EQ(status, qw::reg_no_more_items);
      break;
    }
    // The returned length leaves out the NUL, which stands right behind the name.
    EXPECT_EQ(buffer[length], u'\0');
    names.emplace_back(buffer.data(), length);
  }
  return names;
}

// Reports a failed open with its path and status and then returns null. It cannot stop the test
// itself, since ASSERT macros need a void function, so tests assert on the pointer where they go
// on to use it.
std::unique_ptr<qw::RegistryKey> must_open(const qw::Registry& registry, RegistryHive hive,
                                           std::u16string_view path,
                                           RegistryView view = RegistryView::native) {
  auto key = registry.open_key(hive, path, view);
  EXPECT_TRUE(key.has_value()) << qw::utf16_to_utf8(path) << " status " << (key ? 0 : key.error());
  return key ? std::move(*key) : nullptr;
}

// --- the hive text reader ---------------------------------------------------

TEST(WineHive, ReadsEveryValueForm) {
  // Mixes CRLF and LF line ends, octal and hex escapes, hex data continued with a backslash, and a
  // value name holding an escaped quote. The #time and #class lines and the number after each key
  // name must be accepted without a reported problem.
  const std::string text =
      "WINE REGISTRY Version 2\r\n"
      ";; All keys relative to REGISTRY\\\\Machine\r\n"
      "\n#arch=win64\n\n"
      "[A\\\\B] 1700000000\n"
      "#time=1d9a2c3e4f5a6b7\n"
      "#class=\"cls\"\n"
      "\"sz\"=\"q\\\"b\\\\s\\n\\t\\x41\\x00e9\\x263a!\"\n"
      "@=\"dflt\"\n"
      "\"oct\"=\"\\101\\0\"\n"
      "\"exp\"=str(2):\"%P%\"\n"
      "\"m\"=str(7):\"a\\0b\\0\"\n"
      "\"d\"=dword:0000ABCD\n"
      "\"h\"=hex:01,02,\\\n"
      "  03 ,04\n"
      "\"t\"=hex(ffff0007):ff\n"
      "\"e\"=hex:\n"
      "\"Na\\\"me\"=\"\"\n"
      "[C\\\\D] 5\n"
      "\"ok\"=\"1\"\n";
  const auto hive = qw::parse_wine_hive(text);
  ASSERT_TRUE(hive.has_value()) << hive.error();
  EXPECT_TRUE(hive->problems.empty()) << hive->problems.front();
  EXPECT_EQ(hive->arch, "win64");
  // The comment line near the top of the hive names the root. Its doubled backslash stands for
  // one, and the path in the tree gains a leading one.
  EXPECT_EQ(hive->tree.root_path, u"\\REGISTRY\\Machine");

  // Only [A\\B] is written in the text, so A comes into being as its parent; finding it as "a"
  // shows that lookup ignores case.
  const auto a = hive->tree.root->find_subkey(u"a");
  ASSERT_TRUE(a) << "a key that is only a parent exists";
  EXPECT_TRUE(a->values.empty());
  const auto b = a->find_subkey(u"B");
  ASSERT_TRUE(b);
  // \x takes up to four hex digits, so \x263a! is one character and then '!'. The dword 0000ABCD
  // is stored as CD AB 00 00. In "m" the escaped \0 and the added terminator together form the
  // double NUL that ends a multi-string. An empty string still has two bytes, whereas "hex:" with
  // nothing after it has none, and the type number in hex(ffff0007) is kept as written.
  const ValueCase expected[] = {
      {u"sz", qw::reg_sz, utf16z(u"q\"b\\s\n\tA\u00e9\u263a!")},
      {u"", qw::reg_sz, utf16z(u"dflt")},
      {u"oct", qw::reg_sz, utf16z(std::u16string(u"A\0", 2))},
      {u"exp", qw::reg_expand_sz, utf16z(u"%P%")},
      {u"m", qw::reg_multi_sz, utf16z(std::u16string(u"a\0b\0", 4))},
      {u"d", qw::reg_dword, {0xCD, 0xAB, 0x00, 0x00}},
      {u"h", qw::reg_binary, {1, 2, 3, 4}},
      {u"t", 0xFFFF0007u, {0xFF}},
      {u"e", qw::reg_binary, {}},
      {u"Na\"me", qw::reg_sz, {0, 0}},
  };
  for (const ValueCase& e : expected) {
    const qw::RegistryValue* value = b->find_value(e.name);
    // Stops the test at a missing value, since the next checks dereference the pointer.
    ASSERT_NE(value, nullptr) << qw::utf16_to_utf8(e.name);
    EXPECT_EQ(value->type, e.type) << qw::utf16_to_utf8(e.name);
    EXPECT_EQ(value->data, e.data) << qw::utf16_to_utf8(e.name);
  }
  ASSERT_TRUE(hive->tree.root->find_subkey(u"C"));
  EXPECT_NE(hive->tree.root->find_subkey(u"C")->find_subkey(u"D")->find_value(u"ok"), nullptr);
}

TEST(WineHive, SkipsMalformedLinesAndReportsThem) {
  // Each broken line is dropped and reported on its own, and parsing goes on with the next one. A
  // header that does not close also ends the current key, so the value after it has no key to
  // belong to.
  const std::string text =
      "WINE REGISTRY Version 2\n"
      "\"early\"=\"value before any key\"\n"
      "[K] 1\n"
      "\"good\"=\"1\"\n"
      "garbage\n"
      "\"bad\"=dword:zz\n"
      "\"open\"=\"no end\n"
      "\"h\"=hex:01,zz\n"
      "[unterminated\n"
      "\"after\"=\"lost with its key\"\n"
      "[L] 2\n"
      "\"cut\"=hex:01,\\\n";
  const auto hive = qw::parse_wine_hive(text);
  ASSERT_TRUE(hive.has_value());
  // The eight are "early", the garbage line, "bad", "open", "h", the unterminated header, "after"
  // and "cut".
  EXPECT_EQ(hive->problems.size(), 8u);
  EXPECT_EQ(hive->problems.front(), "line 2: value outside a key");
  const auto k = hive->tree.root->find_subkey(u"K");
  ASSERT_TRUE(k);
  // "after" must not land in K, the last key that was opened properly; a reader would otherwise
  // see a value under the wrong key.
  ASSERT_EQ(k->values.size(), 1u);
  EXPECT_EQ(k->values[0].name, u"good");
  // The hex data of "cut" announces another line and the text ends. The value is dropped whole
  // instead of being kept with its first byte, while its key L stays.
  EXPECT_TRUE(hive->tree.root->find_subkey(u"L")->values.empty());
}

TEST(WineHive, RefusesTextThatIsNoWineHive) {
  // The first line decides whether the text is a hive at all. Without the Wine header the whole
  // parse fails, unlike a bad line further down, which costs only itself.
  EXPECT_FALSE(qw::parse_wine_hive("REGEDIT4\n[HKEY_CURRENT_USER\\x]\n").has_value());
  EXPECT_FALSE(qw::parse_wine_hive("").has_value());
}

// --- the Win32 answers, on the fake -----------------------------------------

TEST(MemoryRegistry, ProbeThenReadAnswersLikeRegQueryValueEx) {
  qw::FakeRegistry registry;
  registry.set_string(RegistryHive::current_user, R"(Software\Valve\Steam)", "SteamPath", "C:/Steam");
  // The key was created with other letter case, so this open also shows that path components match
  // without regard to case.
  auto key = must_open(registry, RegistryHive::current_user, u"SOFTWARE\\valve\\STEAM");
  ASSERT_TRUE(key);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // With a null buffer the call only reports type and size, and that counts as success.
  EXPECT_EQ(key->query_value(u"steampath", &type, nullptr, &size), qw::reg_success);
  EXPECT_EQ(type, qw::reg_sz);
  EXPECT_EQ(size, 18u);

  std::array<std::uint8_t, 8> small{};
  small.fill(0x77);
  std::uint32_t small_size = small.size();
  // A buffer that is too small gets nothing, not even a part, and the size variable receives the
  // 18 bytes needed, so the caller can grow the buffer and try again.
  EXPECT_EQ(key->query_value(u"SteamPath", &type, small.data(), &small_size), qw::reg_more_data);
  EXPECT_EQ(small_size, 18u);
  EXPECT_EQ(small[0], 0x77) << "the buffer is left alone";

  // For a value that does not exist the size is not touched, so a caller must look at the status
  // before using it.
  std::uint32_t missing_size = 99;
  EXPECT_EQ(key->query_value(u"Nope", nullptr, nullptr, &missing_size), qw::reg_file_not_found);
  EXPECT_EQ(missing_size, 99u);
  // A buffer without a size pointer is refused, because the call could not know how much fits.
  EXPECT_EQ(key->query_value(u"SteamPath", nullptr, small.data(), nullptr), qw::reg_invalid_parameter);
  EXPECT_EQ(query(*key, u"SteamPath").data, utf16z(u"C:/Steam"));
}

TEST(MemoryRegistry, OpenRules) {
  qw::FakeRegistry registry;
  registry.set_dword(RegistryHive::local_machine, R"(Software\A)", "v", 1);
  // One trailing backslash is accepted and an empty path opens the root of the hive, but a leading
  // backslash is a malformed path, reported differently from a missing key.
  EXPECT_TRUE(registry.open_key(RegistryHive::local_machine, u"Software\\A\\", RegistryView::native));
  EXPECT_TRUE(registry.open_key(RegistryHive::local_machine, u"", RegistryView::native));
  EXPECT_EQ(registry.open_key(RegistryHive::local_machine, u"\\Software", RegistryView::native).error(),
            qw::reg_bad_pathname);
  EXPECT_EQ(registry.open_key(RegistryHive::local_machine, u"Software\\B", RegistryView::native).error(),
            qw::reg_file_not_found);
  // The key was made in the machine hive only; the user's hive does not see it.
  EXPECT_EQ(registry.open_key(RegistryHive::current_user, u"Software\\A", RegistryView::native).error(),
            qw::reg_file_not_found);
}

TEST(MemoryRegistry, EnumeratesSubkeysIntoTheCallersBuffer) {
  qw::FakeRegistry registry;
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA2"}) {
    registry.create_key(RegistryHive::current_user, std::string("Root\\") + name);
  }
  auto key = must_open(registry, RegistryHive::current_user, u"Root");
  ASSERT_TRUE(key);
  // The order follows the names without regard to case and not the order of creation. "Alpha"
  // comes before "ALPHA2" because it is the shorter of two names that otherwise match.
  EXPECT_EQ(subkeys(*key), (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"gamma"}));

  std::array<char16_t, 8> buffer{};
  buffer.fill(u'#');
  std::uint32_t length = 5;  // "Alpha" needs 6 with its NUL
  EXPECT_EQ(key->enum_subkey(0, buffer, length), qw::reg_more_data);
  // Unlike query_value, a failed enumeration does not say how much room is needed: length and
  // buffer stay as they were, so the caller has to choose a larger size itself.
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(buffer[0], u'#');
  length = 6;
  EXPECT_EQ(key->enum_subkey(0, buffer, length), qw::reg_success);
  EXPECT_EQ(length, 5u);
  length = 100;  // capped at the buffer's size
  // "ALPHA2" needs 7 units with its NUL. The span has 6, and the claimed length of 100 must not
  // widen it.
  EXPECT_EQ(key->enum_subkey(1, std::span(buffer).first(6), length), qw::reg_more_data);
  length = 8;
  // There are four subkeys, so index 4 is the first one past the end.
  EXPECT_EQ(key->enum_subkey(4, buffer, length), qw::reg_no_more_items);
}

TEST(MemoryRegistry, ThirtyTwoBitViewOfSoftware) {
  // With wow64 off the registry has a single view, and asking for the 32-bit one must read the
  // plain Software tree, even though a Wow6432Node key exists.
  for (const bool wow64 : {true, false}) {
    qw::FakeRegistry registry(wow64);
    registry.set_string(RegistryHive::local_machine, R"(Software\Wow6432Node\GOG.com\Games\1)", "path", "32");
    registry.set_string(RegistryHive::local_machine, R"(Software\GOG.com\Games\1)", "path", "64");
    registry.set_string(RegistryHive::current_user, R"(Software\X)", "v", "user");
    auto key32 = must_open(registry, RegistryHive::local_machine, u"SOFTWARE\\GOG.com\\Games\\1",
                           RegistryView::wow64_32);
    auto key64 = must_open(registry, RegistryHive::local_machine, u"SOFTWARE\\GOG.com\\Games\\1",
                           RegistryView::wow64_64);
    ASSERT_TRUE(key32 && key64);
    // On a 64-bit registry the 32-bit view goes through Wow6432Node and finds "32"; without wow64
    // the same open finds "64".
    EXPECT_EQ(query(*key32, u"path").data, utf16z(wow64 ? u"32" : u"64")) << "wow64 " << wow64;
    EXPECT_EQ(query(*key64, u"path").data, utf16z(u"64"));
    // Named explicitly, the 32-bit tree is not redirected a second time.
    auto direct = must_open(registry, RegistryHive::local_machine,
                            u"Software\\Wow6432Node\\GOG.com\\Games\\1", RegistryView::wow64_32);
    ASSERT_TRUE(direct);
    EXPECT_EQ(query(*direct, u"path").data, utf16z(u"32"));
    // The current user's Software is one tree for both views.
    auto user32 = must_open(registry, RegistryHive::current_user, u"Software\\X", RegistryView::wow64_32);
    ASSERT_TRUE(user32);
  }
  EXPECT_EQ(qw::view_from_access(qw::key_read | qw::key_wow64_32key), RegistryView::wow64_32);
  EXPECT_EQ(qw::view_from_access(qw::key_read | qw::key_wow64_64key), RegistryView::wow64_64);
  // Without either view flag the access mask leaves the choice at native.
  EXPECT_EQ(qw::view_from_access(qw::key_read), RegistryView::native);
}

// A subkey opened from its parent key is the key a full open of the
// joined path gives, in every view, through links, and also where the
// 32-bit view sends the parent's subkeys below Wow6432Node.
TEST(MemoryRegistry, SubkeysOpenRelativeToTheirKey) {
  qw::FakeRegistry registry;
  registry.set_string(RegistryHive::local_machine, R"(Software\Wow6432Node\Vendor\App)", "v", "32");
  registry.set_string(RegistryHive::local_machine, R"(Software\Vendor\App)", "v", "64");
  registry.set_string(RegistryHive::local_machine, R"(Software\Target\Sub)", "v", "linked");
  // Link targets are full paths that start with \REGISTRY\Machine, not paths relative to the hive.
  registry.set_link(RegistryHive::local_machine, R"(Software\Alias)", R"(\REGISTRY\Machine\Software\Target)");
  registry.set_string(RegistryHive::current_user, R"(Software\Vendor\App)", "v", "user");
  struct Case {
    RegistryHive hive;
    RegistryView view;
    std::u16string parent;
    std::u16string sub;
  };
  // The parent "Software" in the 32-bit view is the delicate one: opening Vendor\App below it must
  // reach Wow6432Node, yet a sub path that already names Wow6432Node must not pass through it
  // twice. The link is tried both in the parent and in the sub path.
  const Case cases[] = {
      {RegistryHive::local_machine, RegistryView::wow64_32, u"Software\\Vendor", u"APP"},
      {RegistryHive::local_machine, RegistryView::wow64_64, u"Software\\Vendor", u"App"},
      {RegistryHive::local_machine, RegistryView::wow64_32, u"Software", u"Vendor\\App"},
      {RegistryHive::local_machine, RegistryView::wow64_32, u"Software", u"Wow6432Node\\Vendor\\App"},
      {RegistryHive::local_machine, RegistryView::wow64_32, u"", u"Software\\Vendor\\App"},
      {RegistryHive::local_machine, RegistryView::native, u"Software\\Alias", u"sub"},
      {RegistryHive::local_machine, RegistryView::native, u"Software", u"Alias\\Sub"},
      {RegistryHive::current_user, RegistryView::wow64_32, u"Software", u"Vendor\\App"},
  };
  for (const Case& c : cases) {
    std::u16string joined = c.parent;
    // No separator after an empty parent, since a path with a leading backslash would be refused.
    if (!joined.empty()) joined += u"\\";
    joined += c.sub;
    const std::string where = qw::utf16_to_utf8(joined);
    auto parent = must_open(registry, c.hive, c.parent, c.view);
    auto full = must_open(registry, c.hive, joined, c.view);
    ASSERT_TRUE(parent && full) << where;
    auto relative = parent->open_subkey(c.sub);
    ASSERT_TRUE(relative.has_value()) << where;
    EXPECT_EQ(query(**relative, u"v").data, query(*full, u"v").data) << where;
    // Two failed queries would both have empty data and compare equal, so the success of one is
    // checked as well.
    EXPECT_EQ(query(**relative, u"v").status, qw::reg_success) << where;
  }
  auto vendor = must_open(registry, RegistryHive::local_machine, u"Software\\Vendor");
  ASSERT_TRUE(vendor);
  // The errors are those of open_key: a missing key and a malformed path stay distinct.
  EXPECT_EQ(vendor->open_subkey(u"Missing").error(), qw::reg_file_not_found);
  EXPECT_EQ(vendor->open_subkey(u"\\App").error(), qw::reg_bad_pathname);
  // An empty sub path opens the key itself, shown by its subkey App being listed.
  auto again = vendor->open_subkey(u"");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(subkeys(**again), std::vector<std::u16string>{u"App"});
}

TEST(MemoryRegistry, FollowsSymbolicLinkKeys) {
  qw::FakeRegistry registry;
  registry.set_string(RegistryHive::local_machine, R"(Software\Target\Sub)", "v", "found");
  registry.set_link(RegistryHive::local_machine, R"(Software\Alias)", R"(\REGISTRY\Machine\Software\Target)");
  // The two links point at each other. Following them has to give up at some point with "not
  // found" instead of going round forever.
  registry.set_link(RegistryHive::local_machine, R"(Software\Loop1)", R"(\Registry\Machine\Software\Loop2)");
  registry.set_link(RegistryHive::local_machine, R"(Software\Loop2)", R"(\Registry\Machine\Software\Loop1)");
  // The target names no known hive, so the open fails although the link key itself exists.
  registry.set_link(RegistryHive::local_machine, R"(Software\Elsewhere)", R"(\Registry\Nowhere\X)");
  // The link is in the middle of the path: the rest, SUB, is looked up below the target, again
  // without regard to case.
  auto key = must_open(registry, RegistryHive::local_machine, u"software\\alias\\SUB");
  ASSERT_TRUE(key);
  EXPECT_EQ(query(*key, u"v").data, utf16z(u"found"));
  EXPECT_EQ(registry.open_key(RegistryHive::local_machine, u"Software\\Loop1", RegistryView::native).error(),
            qw::reg_file_not_found);
  EXPECT_FALSE(registry.open_key(RegistryHive::local_machine, u"Software\\Elsewhere", RegistryView::native));
}

TEST(MemoryRegistry, ValueCanChangeBetweenProbeAndRead) {
  qw::FakeRegistry registry;
  registry.set_string(RegistryHive::local_machine, R"(Software\Ubisoft)", "InstallDir", "C:\\A");
  // The hook replaces the value when the size probe arrives, while the probe still answers for the
  // old one. Limiting it to size probes keeps the actual read from changing the value again.
  registry.on_query([&](const qw::ValueQuery& q) {
    if (q.size_probe && q.value_name == u"InstallDir") {
      registry.set_string(RegistryHive::local_machine, R"(Software\Ubisoft)", "InstallDir", "C:\\Longer");
    }
  });
  auto key = must_open(registry, RegistryHive::local_machine, u"Software\\Ubisoft");
  ASSERT_TRUE(key);
  std::uint32_t size = 0;
  ASSERT_EQ(key->query_value(u"InstallDir", nullptr, nullptr, &size), qw::reg_success);
  std::vector<std::uint8_t> data(size);
  // The probe saw "C:\A", 5 units with the NUL or 10 bytes. The read meets "C:\Longer", 10 units
  // or 20 bytes, so it has to report the new size instead of cutting the text. A caller must be
  // ready to repeat the pair.
  EXPECT_EQ(key->query_value(u"InstallDir", nullptr, data.data(), &size), qw::reg_more_data);
  EXPECT_EQ(size, 20u) << "the size of the new value";
}

TEST(MemoryRegistry, KeyNamesNeedNotBeUnicode) {
  qw::FakeRegistry registry;
  // 0xD800 is half of a surrogate pair standing alone. Key names are plain 16-bit units, so such a
  // name is allowed although it is not valid UTF-16.
  const std::u16string odd = {u'G', 0xD800, u'x'};
  registry.create_key(RegistryHive::local_machine, u"Software\\Uninstall\\" + odd);
  auto parent = must_open(registry, RegistryHive::local_machine, u"Software\\Uninstall");
  ASSERT_TRUE(parent);
  const auto names = subkeys(*parent);
  ASSERT_EQ(names, std::vector<std::u16string>{odd}) << "enumeration hands out the units as stored";
  EXPECT_TRUE(
      registry.open_key(RegistryHive::local_machine, u"Software\\Uninstall\\" + odd, RegistryView::native));
  // Going through UTF-8 and back replaces the lone unit with U+FFFD. A name from an enumeration
  // must therefore be passed on in its original units if the key is to be opened again.
  const std::u16string decoded = qw::utf8_to_utf16(qw::utf16_to_utf8(odd));
  EXPECT_FALSE(registry.open_key(RegistryHive::local_machine, u"Software\\Uninstall\\" + decoded,
                                 RegistryView::native))
      << "the name decoded with U+FFFD names another key";
}

// The hash of a key's content: a change anywhere below the key changes it,
// one beside or above it does not, and the same content hashes alike in
// any registry.
TEST(MemoryRegistry, ContentHashFollowsEverythingBelowTheKeyAndNothingElse) {
  constexpr auto machine = RegistryHive::local_machine;
  // Hashes the Games key. A failed open is reported and gives 0.
  const auto games = [](const qw::FakeRegistry& registry) {
    auto key = registry.open_key(machine, u"Software\\GOG.com\\Games", RegistryView::native);
    EXPECT_TRUE(key.has_value());
    return key ? (*key)->content_hash() : 0;
  };
  // The common starting content. It includes a value in the key above Games and a key beside it,
  // so that changes there can be shown to leave the hash alone.
  const auto base = [](qw::FakeRegistry& r) {
    r.set_string(machine, R"(Software\GOG.com\Games\1)", "gameName", "Witcher");
    r.set_string(machine, R"(Software\GOG.com\Games\1)", "path", R"(C:\GOG Games\Witcher)");
    r.create_key(machine, R"(Software\GOG.com\Games\2)");
    r.set_string(machine, R"(Software\GOG.com)", "client", "1");
    r.set_string(machine, R"(Software\Other)", "v", "1");
  };
  qw::FakeRegistry reference;
  base(reference);
  const std::uint64_t before = games(reference);

  struct Change {
    const char* what;
    std::function<void(qw::FakeRegistry&)> apply;
    bool changes;
  };
  // The last field says whether the hash of Games must differ from the reference. Besides names
  // and data, the hash has to cover the type of a value, subkeys without values, keys several
  // levels down and link keys.
  const std::vector<Change> changes = {
      {"nothing", [](qw::FakeRegistry&) {}, false},
      {"a value of a game's key",
       [](qw::FakeRegistry& r) { r.set_string(machine, R"(Software\GOG.com\Games\1)", "path", "D:\\W"); },
       true},
      {"a value's type alone",
       [](qw::FakeRegistry& r) {
         r.set_string(machine, R"(Software\GOG.com\Games\1)", "gameName", "Witcher", qw::reg_expand_sz);
       },
       true},
      {"a value gone",
       [](qw::FakeRegistry& r) { r.remove_value(machine, R"(Software\GOG.com\Games\1)", "path"); }, true},
      {"a game's key added, empty",
       [](qw::FakeRegistry& r) { r.create_key(machine, R"(Software\GOG.com\Games\3)"); }, true},
      {"a key three levels down",
       [](qw::FakeRegistry& r) { r.create_key(machine, R"(Software\GOG.com\Games\2\a\b)"); }, true},
      {"a value moved to the next key",
       [](qw::FakeRegistry& r) {
         // The name and data of the value stay the same and only its key changes, so a hash that
         // merely collected values, without regard to where they sit, would miss this.
         r.remove_value(machine, R"(Software\GOG.com\Games\1)", "path");
         r.set_string(machine, R"(Software\GOG.com\Games\2)", "path", R"(C:\GOG Games\Witcher)");
       },
       true},
      {"a link key in place of an empty one",
       [](qw::FakeRegistry& r) {
         r.set_link(machine, R"(Software\GOG.com\Games\4)", R"(\REGISTRY\Machine\Software\Other)");
       },
       true},
      {"a value of the key above",
       [](qw::FakeRegistry& r) { r.set_string(machine, R"(Software\GOG.com)", "client", "2"); }, false},
      {"a key beside it", [](qw::FakeRegistry& r) { r.set_string(machine, R"(Software\Other)", "v", "2"); },
       false},
  };
  for (const Change& change : changes) {
    // Each change starts from a new registry with the same base, so changes do not add up. The
    // "nothing" row thereby also shows that two separate registries with equal content hash alike.
    qw::FakeRegistry registry;
    base(registry);
    change.apply(registry);
    EXPECT_EQ(games(registry) != before, change.changes) << change.what;
  }
}

// --- the fixture prefix, written by real Wine --------------------------------

class FixturePrefix : public ::testing::Test {
 protected:
  // Must be declared before the registry: members are built in this order, and the registry takes
  // its root folder from the prefix.
  quorlane::testing::TestPrefix prefix;
  qw::WineRegistry registry{prefix.root()};
};

TEST_F(FixturePrefix, HivesReadWithoutProblems) {
  EXPECT_TRUE(registry.problems().empty());
  EXPECT_TRUE(registry.wow64());
}

TEST_F(FixturePrefix, RawBytesWhateverTheType) {
  auto key = must_open(registry, RegistryHive::current_user, u"Software\\QuorlaneTest\\Values");
  ASSERT_TRUE(key);
  // Queries hand out the stored bytes with no treatment as text. "letters" is a number whose bytes
  // could pass for two characters, "odd" has half a unit too many, and "unterminated" gets no NUL
  // added.
  const ValueCase cases[] = {
      {u"text", qw::reg_sz, utf16z(u"abc")},
      {u"empty", qw::reg_sz, {0, 0}},
      {u"expand", qw::reg_expand_sz, utf16z(u"C:\\%GAMES%\\X")},
      {u"multi", qw::reg_multi_sz, utf16z(std::u16string(u"a\0b\0", 4))},
      {u"number", qw::reg_dword, {0x41, 0, 0, 0}},
      {u"letters", qw::reg_dword, {0x42, 0, 0x41, 0}},
      {u"zero", qw::reg_dword, {0, 0, 0, 0}},
      {u"odd", qw::reg_binary, {0x41, 0, 0x42}},
      {u"unterminated", qw::reg_binary, {0x61, 0, 0x62, 0, 0x63, 0}},
      {u"wide", qw::reg_qword, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {u"POK\u00c9MON", qw::reg_sz, utf16z(u"\u00dcn\u00efc\u00f6d\u00e9 \U0001F600 \"q\" back\\slash")},
      {u"", qw::reg_sz, utf16z(u"default value")},
  };
  for (const ValueCase& c : cases) {
    const Answer answer = query(*key, c.name);
    EXPECT_EQ(answer.status, qw::reg_success) << qw::utf16_to_utf8(c.name);
    EXPECT_EQ(answer.type, c.type) << qw::utf16_to_utf8(c.name);
    EXPECT_EQ(answer.data, c.data) << qw::utf16_to_utf8(c.name);
  }
  const Answer continued = query(*key, u"long");
  ASSERT_EQ(continued.data.size(), 48u) << "hex data continued over three lines";
  // Each byte equals its position, so a continued line that was lost, repeated or out of place
  // would show at once.
  for (std::size_t i = 0; i < continued.data.size(); ++i) EXPECT_EQ(continued.data[i], i);

  auto steam = must_open(registry, RegistryHive::current_user, u"Software\\Valve\\Steam");
  ASSERT_TRUE(steam);
  EXPECT_EQ(query(*steam, u"SteamPath").data, utf16z(u"c:/program files (x86)/steam"));
}

TEST_F(FixturePrefix, SubkeysInCaseInsensitiveOrderWithNameBuffers) {
  auto order = must_open(registry, RegistryHive::current_user, u"Software\\QuorlaneTest\\Order");
  ASSERT_TRUE(order);
  // Sorting by plain unit values would put "Zed" before "a1"; here case is ignored, and the
  // accented letter comes after Z.
  EXPECT_EQ(subkeys(*order), (std::vector<std::u16string>{u"A", u"a1", u"b", u"c", u"Zed", u"\u00c4"}));

  auto parent_only = must_open(registry, RegistryHive::current_user, u"Software\\QuorlaneTest");
  ASSERT_TRUE(parent_only) << "a key written only as the parent of others";
  EXPECT_EQ(subkeys(*parent_only), (std::vector<std::u16string>{u"K\u00e9y\U0001F600", u"Long", u"Order",
                                                                u"Parent", u"Shared", u"Values"}));
  EXPECT_EQ(subkeys(*must_open(registry, RegistryHive::current_user, u"Software\\QuorlaneTest\\Parent")),
            std::vector<std::u16string>{u"Child"});

  // A buffer of 128 units holds names of up to 127 units.
  auto long_names = must_open(registry, RegistryHive::current_user, u"Software\\QuorlaneTest\\Long");
  ASSERT_TRUE(long_names);
  std::vector<char16_t> buffer(128);
  std::uint32_t length = 128;
  // The first name has 127 units and just fits into 128 with its NUL.
  EXPECT_EQ(long_names->enum_subkey(0, buffer, length), qw::reg_success);
  EXPECT_EQ(length, 127u);
  // Set again because the call before stored 127 here. The second name has 128 units, so a buffer
  // of 128 lacks room for the NUL and one of 129 is enough.
  length = 128;
  EXPECT_EQ(long_names->enum_subkey(1, buffer, length), qw::reg_more_data);
  length = 129;
  buffer.resize(129);
  EXPECT_EQ(long_names->enum_subkey(1, buffer, length), qw::reg_success);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(long_names->enum_subkey(2, buffer, length), qw::reg_no_more_items);
}

TEST_F(FixturePrefix, ViewsOfTheMachineHive) {
  // Reads the text of the value "view", or gives "missing" if the key does not open. Dividing by 2
  // turns bytes into units and the 1 taken off is the NUL: "64" is stored in 6 bytes, 3 units, of
  // which 2 are kept.
  auto view_of = [&](std::u16string_view path, RegistryView view) -> std::string {
    auto key = registry.open_key(RegistryHive::local_machine, path, view);
    if (!key) return "missing";
    return qw::utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(query(**key, u"view").data.data()),
                            query(**key, u"view").data.size() / 2 - 1));
  };
  EXPECT_EQ(view_of(u"Software\\QuorlaneTest\\Both", RegistryView::native), "64");
  EXPECT_EQ(view_of(u"Software\\QuorlaneTest\\Both", RegistryView::wow64_64), "64");
  EXPECT_EQ(view_of(u"Software\\QuorlaneTest\\Both", RegistryView::wow64_32), "32");
  // Neither view falls back to the other: a key that exists only on the 32-bit side is missing
  // from the native view, and Only64 is missing from the 32-bit one.
  EXPECT_EQ(view_of(u"Software\\QuorlaneTest\\Only32", RegistryView::native), "missing");
  EXPECT_EQ(view_of(u"Software\\QuorlaneTest\\Only32", RegistryView::wow64_32), "32");
  EXPECT_EQ(view_of(u"Software\\QuorlaneTest\\Only64", RegistryView::wow64_32), "missing");

  // This key exists only on the 32-bit side, so a caller that asks for the 64-bit view alone finds
  // no games here.
  auto gog =
      must_open(registry, RegistryHive::local_machine, u"SOFTWARE\\GOG.com\\Games", RegistryView::wow64_32);
  ASSERT_TRUE(gog);
  EXPECT_EQ(subkeys(*gog), std::vector<std::u16string>{u"1207658924"});
  EXPECT_FALSE(
      registry.open_key(RegistryHive::local_machine, u"SOFTWARE\\GOG.com\\Games", RegistryView::wow64_64));
  auto ubisoft = must_open(registry, RegistryHive::local_machine,
                           u"SOFTWARE\\Ubisoft\\Launcher\\Installs\\635", RegistryView::wow64_32);
  ASSERT_TRUE(ubisoft);
  EXPECT_EQ(query(*ubisoft, u"InstallDir").data, utf16z(u"C:\\Games\\Some Game\\"));

  // The two views hold separate lists with no entry in common here, so a full list of installed
  // programs needs both.
  constexpr std::u16string_view uninstall = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  EXPECT_EQ(subkeys(*must_open(registry, RegistryHive::local_machine, uninstall, RegistryView::wow64_64)),
            (std::vector<std::u16string>{u"Hidden", u"Installer", u"Racer", u"TextFlag", u"WideFlag"}));
  EXPECT_EQ(subkeys(*must_open(registry, RegistryHive::local_machine, uninstall, RegistryView::wow64_32)),
            std::vector<std::u16string>{u"Legacy32"});
  auto shared = must_open(registry, RegistryHive::current_user, u"Software\\QuorlaneTest\\Shared",
                          RegistryView::wow64_32);
  EXPECT_TRUE(shared) << "Wine keeps the user's /reg:32 keys in the one Software tree";
}

TEST_F(FixturePrefix, FourByteFlagReads) {
  const std::u16string uninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  // Reads a flag the short way, with a fixed four-byte buffer and no probe, and puts the bytes
  // together low one first. The type is not asked for, so any value of up to four bytes is read as
  // a number.
  auto flag = [&](std::u16string_view entry, std::u16string_view name) {
    auto key = must_open(registry, RegistryHive::local_machine, uninstall + std::u16string(entry));
    std::array<std::uint8_t, 4> buffer{};
    std::uint32_t size = 4;
    const qw::RegStatus status = key->query_value(name, nullptr, buffer.data(), &size);
    const std::uint32_t number =
        buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (static_cast<std::uint32_t>(buffer[3]) << 24);
    return std::make_pair(status, number);
  };
  EXPECT_EQ(flag(u"Hidden", u"SystemComponent"), std::make_pair(qw::reg_success, 1u));
  EXPECT_EQ(flag(u"Racer", u"SystemComponent"), std::make_pair(qw::reg_success, 0u));
  EXPECT_EQ(flag(u"Installer", u"WindowsInstaller"), std::make_pair(qw::reg_success, 1u));
  // 0x31 stands for the bytes 31 00 00 00, which is also the text "1" with its NUL. It fits
  // exactly and gives 49, so such a flag is nonzero but not equal to 1.
  EXPECT_EQ(flag(u"TextFlag", u"WindowsInstaller"), std::make_pair(qw::reg_success, 0x31u));
  // Data longer than four bytes is refused, so the number is meaningless and only the status is
  // compared.
  EXPECT_EQ(flag(u"WideFlag", u"WindowsInstaller").first, qw::reg_more_data);
  // The Racer entry exists but has no such value, which is reported apart from a stored 0.
  EXPECT_EQ(flag(u"Racer", u"WindowsInstaller").first, qw::reg_file_not_found);
}

TEST_F(FixturePrefix, LinkKeysWrittenByWine) {
  // Wine links the 32-bit profile list to the 64-bit one.
  auto key =
      must_open(registry, RegistryHive::local_machine,
                u"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", RegistryView::wow64_32);
  ASSERT_TRUE(key);
  EXPECT_EQ(query(*key, u"ProgramData").data, utf16z(u"C:\\ProgramData"));
  EXPECT_EQ(subkeys(*key), std::vector<std::u16string>{u"S-1-5-21-0-0-0-1000"});
}

TEST_F(FixturePrefix, ReadsTheHivesAgainWhenWineRewritesThem) {
  // Opened before the file changes, to be compared with a key opened afterwards.
  auto before = must_open(registry, RegistryHive::current_user, u"Software\\Valve\\Steam");
  ASSERT_TRUE(before);
  std::ifstream in(prefix.root() / "user.reg");
  std::stringstream text;
  text << in.rdbuf();
  std::string rewritten = text.str();
  const std::string old_value = "c:/program files (x86)/steam";
  // The file doubles backslashes, and so does the C++ literal: four here are two in the hive and
  // one in the value that is read back.
  rewritten.replace(rewritten.find(old_value), old_value.size(), "D:\\\\Steam");
  rewritten += "\n[Software\\\\New] 1\n\"v\"=\"1\"\n";
  prefix.write("user.reg", rewritten);
  // The first entry is the access time, the second the modification time, set to one second after
  // the epoch. Without this a rewrite within the clock's resolution could keep the old time and go
  // unnoticed.
  struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};  // another modification time for certain
  ASSERT_EQ(utimensat(AT_FDCWD, (prefix.root() / "user.reg").c_str(), times, 0), 0);

  // Nothing asks for a reload; opening a key is enough for the registry to notice the changed
  // file.
  EXPECT_TRUE(registry.open_key(RegistryHive::current_user, u"Software\\New", RegistryView::native));
  auto after = must_open(registry, RegistryHive::current_user, u"Software\\Valve\\Steam");
  EXPECT_EQ(query(*after, u"SteamPath").data, utf16z(u"D:\\Steam"));
  EXPECT_EQ(query(*before, u"SteamPath").data, utf16z(u"c:/program files (x86)/steam"))
      << "a key opened before keeps its hive";
}

// Wine writes a hive whole whenever any key changed: written again with
// the same keys it is read again, and every key's content hashes as before.
TEST_F(FixturePrefix, AHiveWrittenAgainHashesAsBeforeWhereItsKeysAreTheSame) {
  EXPECT_EQ(registry.source_files(),
            (std::vector<std::filesystem::path>{prefix.root() / "system.reg", prefix.root() / "user.reg"}));
  // Takes one snapshot and reads both the generation and the hash from it, so the two belong to
  // the same state even if the files change in between.
  const auto hash = [&](RegistryHive hive, std::u16string_view path) {
    const auto snapshot = registry.snapshot();
    auto key = snapshot->registry->open_key(hive, path, RegistryView::native);
    EXPECT_TRUE(key.has_value());
    return std::pair{snapshot->generation, key ? (*key)->content_hash() : 0};
  };
  // Three hashes are kept from before the rewrite: a key the new entry does not touch, a key in
  // the other hive, and the key that will contain the new entry.
  const auto [first, valve] = hash(RegistryHive::current_user, u"Software\\Valve");
  const auto machine = hash(RegistryHive::local_machine, u"Software\\Microsoft\\Windows").second;
  const auto software = hash(RegistryHive::current_user, u"Software").second;

  std::ifstream in(prefix.root() / "user.reg");
  std::stringstream text;
  text << in.rdbuf();
  // The old text is written back unchanged with one key added below Software\Wine, beside Valve.
  prefix.write("user.reg", text.str() + "\n[Software\\\\Wine\\\\Something] 2\n\"v\"=\"1\"\n");
  struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (prefix.root() / "user.reg").c_str(), times, 0), 0);
  const auto [second, valve_again] = hash(RegistryHive::current_user, u"Software\\Valve");
  // The generation moves on because the file was loaded again; the hash of Valve beside it must
  // still be the same, so a caller can tell from the hash that its own keys did not change.
  EXPECT_NE(second, first) << "read again";
  EXPECT_EQ(valve_again, valve);
  EXPECT_EQ(hash(RegistryHive::local_machine, u"Software\\Microsoft\\Windows").second, machine);
  EXPECT_NE(hash(RegistryHive::current_user, u"Software").second, software)
      << "the key that holds the new one";
}

TEST(WineRegistry, MissingOrBrokenHivesAreEmpty) {
  // This prefix is made without hive files. Missing files are not a problem worth reporting: the
  // hives count as empty, their roots still open, and anything below is not found.
  quorlane::testing::TestPrefix bare(false);
  qw::WineRegistry empty(bare.root());
  EXPECT_FALSE(empty.open_key(RegistryHive::local_machine, u"Software", RegistryView::native));
  EXPECT_TRUE(empty.open_key(RegistryHive::local_machine, u"", RegistryView::native));
  EXPECT_TRUE(empty.problems().empty());

  // A file without the Wine header gives one problem, named after the file, and leaves the machine
  // hive empty. The user hive is still read.
  bare.write("system.reg", "not a hive\n");
  // This hive has its own #arch line and a Wow6432Node key, but neither may decide wow64, which
  // follows the machine hive.
  bare.write("user.reg",
             "WINE REGISTRY Version 2\n#arch=win32\n[Software\\\\Wow6432Node\\\\X] 1\n[Software\\\\Y] 1\n");
  qw::WineRegistry broken(bare.root());
  ASSERT_EQ(broken.problems().size(), 1u);
  EXPECT_EQ(broken.problems()[0].rfind("system.reg: not a Wine registry hive", 0), 0u)
      << broken.problems()[0];
  EXPECT_FALSE(broken.wow64()) << "no #arch and no Wow6432Node in the machine hive";
  EXPECT_TRUE(broken.open_key(RegistryHive::current_user, u"Software\\Y", RegistryView::wow64_32));
}

TEST(WineRegistry, ThirtyTwoBitPrefixHasOneView) {
  quorlane::testing::TestPrefix prefix;
  std::ifstream in(prefix.root() / "system.reg");
  std::stringstream text;
  text << in.rdbuf();
  std::string hive = text.str();
  // 11 is the length of "#arch=win64", so exactly that text is exchanged.
  hive.replace(hive.find("#arch=win64"), 11, "#arch=win32");
  prefix.write("system.reg", hive);
  // Built after the file is written, so it sees the changed architecture from the start.
  qw::WineRegistry registry(prefix.root());
  EXPECT_FALSE(registry.wow64());
  // On the unchanged prefix this same key is missing from the 32-bit view, so finding it here
  // shows that the redirection is off.
  auto key = registry.open_key(RegistryHive::local_machine, u"Software\\QuorlaneTest\\Only64",
                               RegistryView::wow64_32);
  EXPECT_TRUE(key) << "on a 32-bit prefix the 32-bit view is the only one";
}

}  // namespace
