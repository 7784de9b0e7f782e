// Unpacking an asset into its folder, with archives made by make_zip.py and
// the zip tool: what lands where, what is refused, and that the previous
// copy survives every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mobile/assets/asset_origin.hpp"
#include "mobile/assets/extraction.hpp"

namespace quorlane::mobile::assets {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;
using platform::testing::run_tool;
using platform::testing::TempDir;
using platform::testing::write_text;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Every path below `root`, relative, sorted; folders end in '/'.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A folder that was never made counts as empty; the iterator would throw on it.
  // expect_untouched() relies on this for "outside".
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    // The slash tells an empty folder from a file of the same name.
    if (entry.is_directory()) name += '/';
    out.push_back(name);
  }
  // Directory iteration has no fixed order, so the lists compared with ElementsAre have to be
  // sorted first.
  std::ranges::sort(out);
  return out;
}

// `entries` is a complete JSON array, brackets included. A failed ASSERT ends only this helper:
// the test is marked as failed but its caller runs on.
void make_zip(const fs::path& out, const std::string& entries) {
  auto made = run_tool(
      {"/usr/bin/python3", QUORLANE_SOURCE_DIR "/tests/mobile/assets/make_zip.py", out.string(), entries});
  ASSERT_TRUE(made) << made.error();
}

// Each test starts with a previous copy in runtime/qemu, so a failed extraction can be seen to
// leave it alone and a successful one to replace it.
class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "runtime";
    write_text(root_ / "qemu" / "old.txt", "previous copy");
  }
  fs::path zip(const std::string& entries) {
    // The counter gives each archive its own name (a1.bin, a2.bin), so a table of cases can hold
    // several at once.
    const fs::path out = dir_.path() / fmt::format("a{}.bin", ++made_);
    make_zip(out, entries);
    return out;
  }
  // The runtime folder holds the previous copy and nothing beside it.
  void expect_untouched() {
    // The exact list also rules out a leftover working folder and anything that climbed one level,
    // such as runtime/outside. The second line looks one level higher still, beside the runtime
    // folder.
    EXPECT_THAT(tree(root_), ElementsAre("qemu/", "qemu/old.txt"));
    EXPECT_THAT(tree(dir_.path() / "outside"), ElementsAre());
  }

  TempDir dir_;
  fs::path root_;
  int made_ = 0;
};

TEST_F(Extraction, UnpacksFilesFoldersAndExecutableBits) {
  // Mode 493 is octal 0755, of which only the owner's bits survive as 0700. "./" adds nothing,
  // "./dot/./x.txt" lands as dot/x.txt, and the JSON "win\\style.txt" is a name with one
  // backslash, which separates folders here. The second "share/readme.txt" overwrites the first.
  const fs::path archive =
      zip(R"([{"name":"bin/qemu-img","file":"/usr/bin/qemu-img","mode":493},)"
          R"({"name":"share/readme.txt","text":"hello","method":"store"},)"
          R"({"name":"data/"},{"name":"./"},{"name":"./dot/./x.txt","text":"x"},)"
          R"({"name":"win\\style.txt","text":"w"},{"name":"share/readme.txt","text":"again"}])");
  ASSERT_TRUE(extract_zip_asset(archive, root_ / "qemu", true));
  EXPECT_THAT(tree(root_), ElementsAre("qemu/", "qemu/bin/", "qemu/bin/qemu-img", "qemu/data/", "qemu/dot/",
                                       "qemu/dot/x.txt", "qemu/share/", "qemu/share/readme.txt", "qemu/win/",
                                       "qemu/win/style.txt"));
  EXPECT_EQ(read_text(root_ / "qemu" / "share" / "readme.txt"), "again");
  struct stat info {};
  // Its user's only: programs 0700, other files 0600, every folder 0700.
  ASSERT_EQ(::stat((root_ / "qemu" / "bin" / "qemu-img").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "qemu" / "share" / "readme.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only "data" has an entry of its own. The others are created as parents of files or as the
  // destination itself and must get the same mode.
  for (const char* folder : {"qemu", "qemu/bin", "qemu/data", "qemu/dot", "qemu/share", "qemu/win"}) {
    ASSERT_EQ(::stat((root_ / folder).c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // Running the unpacked program shows that both its bytes and its executable bit came through.
  auto version = run_tool({(root_ / "qemu" / "bin" / "qemu-img").string(), "--version"});
  ASSERT_TRUE(version) << version.error();
  EXPECT_THAT(*version, StartsWith("qemu-img version"));
  // The previous copy is replaced and no working folder stays.
  EXPECT_FALSE(fs::exists(root_ / "qemu.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "qemu.prev"));
}

TEST_F(Extraction, RefusesEntriesThatWouldLeaveTheFolder) {
  struct Case {
    const char* entries;
    const char* error;
  };
  // The first case puts a good entry before the bad one, so a refusal must also leave nothing of
  // "ok/a.txt". "a/../b.txt" is refused although it would stay inside: any ".." is enough.
  // Backslashes count as separators in this judgement too, and a control character is printed
  // escaped, as \x01, in the message.
  const Case cases[] = {
      {R"([{"name":"ok/a.txt","text":"a"},{"name":"../outside/evil.txt","text":"e"}])",
       "refused Zip entry `../outside/evil.txt`: its name climbs out of its folder with `..`"},
      {R"([{"name":"a/../b.txt","text":"b"}])", "refused Zip entry `a/../b.txt`: its name climbs out"},
      {R"([{"name":"..\\..\\evil.txt","text":"e"}])",
       "refused Zip entry `..\\..\\evil.txt`: its name climbs out"},
      {R"([{"name":"/abs.txt","text":"a"}])", "refused Zip entry `/abs.txt`: its name is absolute"},
      {R"([{"name":"C:/x.txt","text":"c"}])", "refused Zip entry `C:/x.txt`: its name starts with a drive"},
      {R"([{"name":"ok/a.txt","text":"a"},{"name":"link","link":"../outside"}])",
       "refused Zip entry `link`: it is a symbolic link"},
      {R"([{"name":"bad\u0001name","text":"a"}])",
       "refused Zip entry `bad\\x01name`: its name holds a control"},
      // The archive reader hands a NUL in a name on as a blank; the rest of
      // the name is judged as usual.
      {R"([{"name":"dir/"},{"name":"evil@../../x","text":"n","nul":true}])",
       "refused Zip entry `evil ../../x`: its name climbs out"},
  };
  for (const Case& c : cases) {
    auto done = extract_zip_asset(zip(c.entries), root_ / "qemu", true);
    ASSERT_FALSE(done) << c.entries;
    // Most of the texts in the table stop early, so only the start of the message is compared.
    EXPECT_THAT(done.error(), StartsWith(c.error)) << c.entries;
    expect_untouched();
  }
}

TEST_F(Extraction, FailsOnArchivesItCannotReadAndKeepsThePreviousCopy) {
  write_text(dir_.path() / "secret" / "s.txt", "secret");
  const fs::path encrypted = dir_.path() / "encrypted.bin";
  // The shell changes into the folder first, so the entry is called "s.txt" with no folder before
  // it.
  ASSERT_TRUE(run_tool(
      {"sh", "-c",
       "cd " + (dir_.path() / "secret").string() + " && zip -q -P pw " + encrypted.string() + " s.txt"}));
  const fs::path not_zip = dir_.path() / "plain.bin";
  write_text(not_zip, "not an archive at all");
  struct Case {
    fs::path archive;
    const char* error;
  };
  // In the bzip2 archive the second entry has a forbidden name, yet the method of the first is
  // what gets reported. The bad checksum can only be found by reading the entry's data, so it is
  // the case where unpacking has gone furthest before it fails.
  const Case cases[] = {
      {encrypted, "unsupported Zip archive: Password required to decrypt file"},
      {zip(R"([{"name":"a.txt","text":"bzip","method":"bzip2"},{"name":"../x","text":"x"}])"),
       "unsupported Zip archive: Compression method not supported"},
      {zip(R"([{"name":"a.txt","text":"checksummed","method":"store","badcrc":true}])"), "Invalid checksum"},
      {not_zip, "invalid Zip archive: "},
      {dir_.path() / "missing.bin", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto done = extract_zip_asset(c.archive, root_ / "qemu", true);
    ASSERT_FALSE(done) << c.archive;
    EXPECT_THAT(done.error(), StartsWith(c.error)) << c.archive;
    expect_untouched();
    // A failure leaves the archive where it was; the missing one never existed, hence the
    // exception.
    EXPECT_TRUE(fs::exists(c.archive) || c.archive.filename() == "missing.bin");
  }
}

TEST_F(Extraction, AnArchiveOverItsLimitsWritesNothing) {
  // At most 3 entries and 1000 unpacked bytes.
  const ZipLimits limits{3, 1000};
  const auto text = [](char c, std::size_t n) { return std::string(n, c); };
  struct Case {
    std::string entries;
    const char* error;  // none: it fits
  };
  // Folders count as entries: a, b/, b/c and d make 4. The bytes are added up over the archive, so
  // two files of 600 fail at 1200 though each would fit alone. The last case meets both limits
  // exactly, with 3 entries and 400 + 600 = 1000 bytes, and is accepted. Doubled braces are fmt's
  // escape for a single one.
  const Case cases[] = {
      {fmt::format(R"([{{"name":"a","text":"a"}},{{"name":"b/"}},{{"name":"b/c","text":"c"}},)"
                   R"({{"name":"d","text":"d"}}])"),
       "unsupported Zip archive: more than 3 entries"},
      {fmt::format(R"([{{"name":"a","text":"{}"}},{{"name":"b","text":"{}"}}])", text('a', 600),
                   text('b', 600)),
       "unsupported Zip archive: it unpacks to more than 1000 bytes"},
      {fmt::format(R"([{{"name":"a","text":"{}"}},{{"name":"b/"}},{{"name":"b/c","text":"{}"}}])",
                   text('a', 400), text('c', 600)),
       nullptr},
  };
  for (const Case& c : cases) {
    auto done = extract_zip_asset(zip(c.entries), root_ / "qemu", true, std::nullopt, limits);
    if (c.error == nullptr) {
      EXPECT_TRUE(done) << done.error();
      // This case replaces the previous copy, so it has to stay last: expect_untouched() would
      // fail in any case after it.
      EXPECT_THAT(tree(root_ / "qemu"), ElementsAre("a", "b/", "b/c"));
      continue;
    }
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    expect_untouched();
    EXPECT_FALSE(fs::exists(root_ / "qemu.tmp"));
  }
}

TEST_F(Extraction, CopiesARawAssetUnderItsOwnName) {
  write_text(dir_.path() / "system-image.bin", "disk image");
  // With `false` the asset is not an archive. The destination is still a folder, and the file goes
  // into it under the name it had in the cache; it is copied, so the source remains.
  ASSERT_TRUE(extract_zip_asset(dir_.path() / "system-image.bin", root_ / "image", false));
  EXPECT_EQ(read_text(root_ / "image" / "system-image.bin"), "disk image");
  EXPECT_TRUE(fs::exists(dir_.path() / "system-image.bin"));
}

TEST_F(Extraction, WorksBesideTheDestinationAndCanKeepThePreviousCopy) {
  // The working folder takes the destination's name with its extension replaced, so image.new is
  // prepared in image.tmp. A leftover there has to be cleared first, or its files would end up in
  // the new copy.
  write_text(root_ / "image.tmp" / "leftover", "from an interrupted run");
  write_text(root_ / "image.new" / "v1", "one");
  const fs::path archive = zip(R"([{"name":"v2","text":"two"}])");
  // The folder runtime.prev does not exist yet and is made on the way. Given such a path, the
  // extraction moves the replaced copy there instead of discarding it.
  const fs::path keep = dir_.path() / "runtime.prev" / "0";
  ASSERT_TRUE(extract_zip_asset(archive, root_ / "image.new", true, keep));
  EXPECT_THAT(tree(root_ / "image.new"), ElementsAre("v2"));
  EXPECT_FALSE(fs::exists(root_ / "image.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "image.prev"));
  EXPECT_THAT(tree(keep), ElementsAre("v1"));

  // An empty archive gives an empty folder.
  ASSERT_TRUE(extract_zip_asset(zip("[]"), root_ / "empty", true));
  EXPECT_TRUE(fs::is_directory(root_ / "empty"));
  EXPECT_THAT(tree(root_ / "empty"), ElementsAre());
}

}  // namespace
}  // namespace quorlane::mobile::assets
