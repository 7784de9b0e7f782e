/*
 * Checks how the version block is found inside a PE image and how single values are looked up in
 * it. Fixture programs are loaded as bytes and wrapped in a MemoryFile, read_version_resource
 * returns the block or an error text, and query_version_value follows a backslash-separated path
 * down the nodes of the block. Other tests build a block or overwrite single bytes, to show that
 * wrong lengths and offsets in the data end in a refusal or a shortened value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/winside/pe_version.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/version_block.hpp"

namespace qw = quorlane::platform::winside;

namespace {

std::vector<std::uint8_t> fixture(const std::string& name) {
  const std::string bytes = quorlane::testing::winside_fixture(std::filesystem::path("pe") / name);
  EXPECT_FALSE(bytes.empty()) << name;
  return {bytes.begin(), bytes.end()};
}

// ASSERT macros need a void function, so a failure is recorded here and an empty block returned;
// the tests' own size and value checks then stop them.
std::vector<std::uint8_t> block_of(const std::vector<std::uint8_t>& image) {
  const qw::MemoryFile file(image);
  auto block = qw::read_version_resource(file);
  EXPECT_TRUE(block.has_value()) << (block ? "" : block.error());
  return block ? *block : std::vector<std::uint8_t>{};
}

// Joins two bytes, low one first, into each UTF-16 unit and drops an odd last byte. The closing
// NUL is kept, which is why the expected strings spell out "\0" and a length.
std::string text_of(const qw::VersionValue& value) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
  }
  return qw::utf16_to_utf8(units);
}

TEST(PeVersion, FindsTheVersionBlockOfPe32AndPe32Plus) {
  for (const char* name : {"racer64.exe", "classic32.exe", "racer64_signed.exe"}) {
    const auto block = block_of(fixture(name));
    // The root node takes 6 bytes of header and 32 for its key VS_VERSION_INFO with the NUL, is
    // padded from 38 to 40, and then holds the 52-byte fixed part: 92 in all.
    ASSERT_GE(block.size(), 92u) << name;
    const auto fixed = qw::query_version_value(block, u"\\");
    ASSERT_TRUE(fixed.has_value()) << name;
    ASSERT_EQ(fixed->length, 52u) << "VS_FIXEDFILEINFO";
    EXPECT_EQ(fixed->data[0] | (fixed->data[1] << 8) | (fixed->data[2] << 16) | (fixed->data[3] << 24),
              0xFEEF04BD);
  }
  const auto image = fixture("no_version64.exe");
  EXPECT_EQ(qw::read_version_resource(qw::MemoryFile(image)).error(), "no resources");
}

TEST(PeVersion, QueriesLikeVerQueryValue) {
  const auto block = block_of(fixture("racer64.exe"));
  const auto translation = qw::query_version_value(block, u"\\VarFileInfo\\Translation");
  ASSERT_TRUE(translation.has_value());
  // The length of a binary value counts bytes, that of a text value counts characters.
  EXPECT_FALSE(translation->text);
  EXPECT_EQ(translation->length, 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(translation->data.begin(), translation->data.end()),
            (std::vector<std::uint8_t>{0x09, 0x04, 0xB0, 0x04, 0x07, 0x04, 0xB0, 0x04}));

  const auto product = qw::query_version_value(block, u"\\StringFileInfo\\040904b0\\ProductName");
  ASSERT_TRUE(product.has_value());
  EXPECT_TRUE(product->text);
  EXPECT_EQ(product->length, 13u) << "characters with the NUL";
  EXPECT_EQ(text_of(*product), std::string("Racer Deluxe\0", 13));
  const auto german = qw::query_version_value(block, u"stringfileinfo\\040704B0\\PRODUCTNAME");
  ASSERT_TRUE(german.has_value()) << "names compare without regard to case; leading '\\' optional";
  EXPECT_EQ(text_of(*german), std::string("Rennfahrer Deluxe\0", 18));
  // A missing string and a missing language table both give no value; there is no fallback to
  // another table.
  EXPECT_FALSE(qw::query_version_value(block, u"\\StringFileInfo\\040904b0\\Comments"));
  EXPECT_FALSE(qw::query_version_value(block, u"\\StringFileInfo\\041104b0\\ProductName"));

  const auto odd = block_of(fixture("odd64.exe"));
  const auto empty = qw::query_version_value(odd, u"\\StringFileInfo\\040904B0\\ProductName");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->length, 1u) << "windres writes an empty value as its NUL alone";
}

TEST(PeVersion, StaysInsideTheBlock) {
  // The node claims 500 characters although "abc" with its NUL fills only 4, that is 8 bytes.
  const auto block = quorlane::testing::make_version_block(u"ProductName", u"abc", 500);
  const auto value = qw::query_version_value(block, u"\\StringFileInfo\\040904b0\\ProductName");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->length, 500u) << "the stored length is reported";
  EXPECT_LE(value->data.size(), 8u) << "the value's bytes end with its node";

  auto broken = quorlane::testing::make_version_block(u"ProductName", u"abc", 4);
  broken[0] = 0xFF;  // a root longer than the block
  EXPECT_FALSE(qw::query_version_value(broken, u"\\StringFileInfo\\040904b0\\ProductName"));
  // Three bytes cannot even hold a node's header of three 16-bit fields.
  EXPECT_FALSE(qw::query_version_value(std::vector<std::uint8_t>(3, 0), u"\\"));
  // A child whose length is 0 ends the search instead of being read again.
  auto looping = quorlane::testing::make_version_block(u"ProductName", u"abc", 4);
  const std::u16string key = u"ProductName";
  const auto* key_bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  const auto found = std::search(looping.begin(), looping.end(), key_bytes, key_bytes + key.size() * 2);
  ASSERT_NE(found, looping.end());
  // The key text follows the node's three 16-bit fields, so stepping back 6 bytes reaches the
  // node's length, whose two bytes are then zeroed.
  const auto string_node = static_cast<std::size_t>(found - looping.begin()) - 6;
  looping[string_node] = 0;
  looping[string_node + 1] = 0;
  EXPECT_FALSE(qw::query_version_value(looping, u"\\StringFileInfo\\040904b0\\ProductName"));
}

TEST(PeVersion, RefusesDamagedImages) {
  auto image = fixture("racer64.exe");
  struct Damage {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  // The DOS header stores the offset of the PE signature at 0x3C; its two low bytes are enough for
  // a small file.
  const std::uint32_t pe = image[0x3C] | (image[0x3D] << 8);
  // From the signature, +7 is the high byte of the section count, so 0xFF claims at least 65280
  // sections, and +24 is the optional header's magic, past 4 signature and 20 file header bytes.
  // Setting 0x3D to 0x7F moves the PE offset to at least 0x7F00.
  const Damage damages[] = {{"no MZ", 0, 'X'},
                            {"no PE signature", pe, 'Q'},
                            {"unknown magic", pe + 24, 0x07},
                            {"too many sections", pe + 7, 0xFF},
                            {"PE offset past the end", 0x3D, 0x7F}};
  for (const Damage& d : damages) {
    auto copy = image;
    copy[d.at] = d.value;
    EXPECT_FALSE(qw::read_version_resource(qw::MemoryFile(copy)).has_value()) << d.what;
  }
  // 63 is one byte short of the 64-byte DOS header; the longer cuts end further into the image.
  for (std::size_t cut : {0u, 63u, 200u, 1000u}) {
    std::vector<std::uint8_t> truncated(image.begin(), image.begin() + cut);
    EXPECT_FALSE(qw::read_version_resource(qw::MemoryFile(truncated)).has_value()) << "cut at " << cut;
  }
}

}  // namespace
