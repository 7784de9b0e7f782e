/*
 * Checks how version strings and the presence of a certificate table are read out of Windows
 * executables. The first tests put fixture executables into a fake file system or a Wine prefix
 * and read them by Windows path. The later ones go a level lower: one builds version blocks in
 * memory and queries single strings, the other builds bare PE headers byte by byte with head().
 * Cases sit in tables, and a failing case prints its file name or label.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "detection/scan/exe_version.hpp"
#include "platform/fake/fake_files.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/version_block.hpp"
#include "platform/winside/wine_files.hpp"

namespace qw = quorlane::platform::winside;
namespace qp = quorlane::detection::providers;
namespace fs = std::filesystem;

namespace {

// An empty result fails the running test with the file's name but does not stop it, so one missing
// fixture still lets the other cases run.
std::string fixture(const std::string& name) {
  std::string bytes = quorlane::testing::winside_fixture(fs::path("pe") / name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// The braces fill ExeVersionInfo by position, so the order product, description, company, version
// must match its member order. nullopt means the string was not found, while "" means it was found
// empty, as odd64.exe has it for the product.
qp::ExeVersionInfo info(std::optional<std::string> product, std::optional<std::string> description,
                        std::optional<std::string> company, std::optional<std::string> version,
                        bool is_signed) {
  return {std::move(product), std::move(description), std::move(company), std::move(version), is_signed};
}

TEST(ExeVersionInfo, KnownStringsOfTheFixtureExecutables) {
  qw::FakeFileSystem files;
  struct Case {
    const char* file;
    std::optional<qp::ExeVersionInfo> expected;
  };
  // Two outcomes must stay apart: a file without version data gives no record at all, while
  // mismatch64.exe gives a record whose texts are all absent. no_version64_signed.exe shows that a
  // signature alone does not bring a record.
  const Case cases[] = {
      {"racer64.exe", info("Racer Deluxe", "Racer Deluxe Game", "Quorlane Test Games", "1.2.3.4", false)},
      {"racer64_signed.exe",
       info("Racer Deluxe", "Racer Deluxe Game", "Quorlane Test Games", "1.2.3.4", true)},
      // PE32, translation 0409 with code page 04E4; blanks are kept.
      {"classic32.exe", info("Racer Classic", "  Racer Classic  ", "Quorlane Test Games", "2.0", false)},
      // The table lists 0407/04B0, the strings stand under 040904B0.
      {"mismatch64.exe", info(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false)},
      // No translation table: 040904B0.
      {"untranslated32.exe", info("Untranslated", std::nullopt, "Quorlane Test Games", std::nullopt, false)},
      {"odd64.exe", info("", "x\xEF\xBF\xBDy",
                         "\xC3\x9C"
                         "ber Spiele GmbH",
                         std::nullopt, false)},
      {"no_version64.exe", std::nullopt},
      {"no_version64_signed.exe", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(R"(C:\Games\)") + c.file;
    files.add_file(path, fixture(c.file));
    EXPECT_EQ(qp::read_exe_version_info(files, path), c.expected) << c.file;
  }
  // Content that is no executable, a path that does not exist and a path that names a folder all
  // end in nullopt.
  files.add_file(R"(C:\Games\readme.txt)", "just text");
  EXPECT_EQ(qp::read_exe_version_info(files, R"(C:\Games\readme.txt)"), std::nullopt);
  EXPECT_EQ(qp::read_exe_version_info(files, R"(C:\Games\missing.exe)"), std::nullopt);
  EXPECT_EQ(qp::read_exe_version_info(files, R"(C:\Games)"), std::nullopt);
}

TEST(ExeVersionInfo, ThroughAWinePrefix) {
  quorlane::testing::TestPrefix prefix(false);
  prefix.write("drive_c/Program Files/Racer/Racer.exe", fixture("racer64_signed.exe"));
  const qw::WineFileSystem files(qw::DriveMap::from_prefix(prefix.root()));
  // The case differs from the file written above in the drive, the folders and the name, so the
  // lookup has to match names as Windows does even where the host tells case apart.
  const auto read = qp::read_exe_version_info(files, R"(c:\program files\RACER\racer.EXE)");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->product_name, "Racer Deluxe");
  EXPECT_TRUE(read->is_signed);
}

TEST(ExeVersionInfo, StringQueries) {
  using quorlane::testing::make_version_block;
  struct Case {
    const char* what;
    std::u16string units;
    std::uint16_t length;
    std::optional<std::string> text;
  };
  // The length is given apart from the units because the two can disagree. NULs at the end of the
  // counted units are cut, so 'a', 'b' and three NULs give "ab", but a NUL between characters
  // stays. A length of 400 over three units is held to what the node has.
  const Case cases[] = {
      {"length 1 is empty", {0}, 1, ""},
      {"length 0 is absent", {}, 0, std::nullopt},
      {"NULs inside the length", {u'a', u'b', 0, 0, 0}, 5, "ab"},
      {"only NULs", {0, 0, 0}, 3, ""},
      {"NUL in the middle stays", {u'a', 0, u'b', 0}, 4, std::string("a\0b", 3)},
      {"blanks stay", {u' ', u'x', u' ', 0}, 4, " x "},
      {"lone surrogate", {0xDC00, 0}, 2, "\xEF\xBF\xBD"},
      {"length past the node", {u'a', u'b', 0}, 400, std::string("ab\0", 3).substr(0, 2)},
  };
  for (const Case& c : cases) {
    const auto block = make_version_block(u"ProductName", c.units, c.length);
    EXPECT_EQ(qp::query_version_string(block, 0x0409, 0x04B0, "ProductName"), c.text) << c.what;
  }
  // The translation key is found although its hex digits are in lower case, and the code page has
  // to match: 04E4 finds the text, 04B0 does not.
  const auto block = make_version_block(u"ProductName", u"x", 2, u"040904e4");
  EXPECT_EQ(qp::query_version_string(block, 0x0409, 0x04E4, "ProductName"), "x");
  EXPECT_EQ(qp::query_version_string(block, 0x0409, 0x04B0, "ProductName"), std::nullopt);
}

// The first bytes of a PE file with a certificate-table entry.
std::vector<std::uint8_t> head(std::size_t size, std::uint32_t header, std::uint16_t magic,
                               std::size_t entry_at, std::uint32_t offset, std::uint32_t length) {
  // Bytes not set below stay zero, so an entry written at one offset leaves the other format's
  // offset reading as absent.
  std::vector<std::uint8_t> bytes(size, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // A write that would run past the end is dropped, so any header offset can be combined with a
    // small size.
    if (at + 4 > bytes.size()) return;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put32(0x3C, header);
  // Low byte first this is 'P', 'E', 0, 0, the PE signature.
  put32(header, 0x00004550);
  // The magic opens the optional header, 24 bytes on: 4 for the signature and 20 for the file
  // header.
  if (header + 26 <= bytes.size()) {
    bytes[header + 24] = static_cast<std::uint8_t>(magic);
    bytes[header + 25] = static_cast<std::uint8_t>(magic >> 8);
  }
  put32(header + entry_at, offset);
  put32(header + entry_at + 4, length);
  return bytes;
}

TEST(CertificateTable, TheHeaderTest) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool is_signed;
  };
  // The entry is the fifth data directory: 24 + 96 + 4 * 8 = 152 in PE32 and 24 + 112 + 4 * 8 =
  // 168 in PE32+. Both its fields must be nonzero, but they are not compared with the file size,
  // as offset 0x400 passes in a file of 512 bytes. The files with headers at 3847 and 3848 are
  // equally long, so that limit does not come from the file's length.
  const Case cases[] = {
      {"PE32 at +152", head(1024, 0x80, 0x10B, 152, 0x400, 0x100), true},
      {"PE32+ at +168", head(1024, 0x80, 0x20B, 168, 0x400, 0x100), true},
      {"PE32+ read at +152", head(1024, 0x80, 0x20B, 152, 0x400, 0x100), false},
      {"other magic as PE32", head(1024, 0x80, 0x107, 152, 0x400, 0x100), true},
      {"offset without size", head(1024, 0x80, 0x20B, 168, 0x400, 0), false},
      {"size without offset", head(1024, 0x80, 0x20B, 168, 0, 0x100), false},
      {"fewer than 512 bytes", head(511, 0x80, 0x10B, 152, 0x400, 0x100), false},
      {"exactly 512 bytes", head(512, 0x80, 0x10B, 152, 0x400, 0x100), true},
      {"header at 3847", head(8192, 3847, 0x20B, 168, 0x400, 0x100), true},
      {"header at 3848", head(8192, 3848, 0x20B, 168, 0x400, 0x100), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qp::has_certificate_table(qw::MemoryFile(c.bytes)), c.is_signed) << c.what;
  }
  // Same arguments as the first case above, which reads as signed, so the one changed byte alone
  // turns the answer.
  auto no_mz = head(1024, 0x80, 0x10B, 152, 0x400, 0x100);
  no_mz[0] = 'N';
  EXPECT_FALSE(qp::has_certificate_table(qw::MemoryFile(no_mz)));
  auto no_pe = head(1024, 0x80, 0x10B, 152, 0x400, 0x100);
  no_pe[0x80] = 'X';
  EXPECT_FALSE(qp::has_certificate_table(qw::MemoryFile(no_pe)));
}

}  // namespace
