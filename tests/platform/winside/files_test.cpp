/*
 * Runs one set of expectations against two file systems, a fake filled by calls and a Wine prefix
 * on the real disk, then tests apart what just one of them can show. The shared tests start from a
 * small tree that the fixture builds through the backend's dir, file and link, and read it through
 * the common const interface. Many Wine tests change the disk under a file system already in use:
 * the file system itself must follow the change, while a view from for_one_build answers lookups,
 * counts and metadata from what it read before. In those tests the order is the point: the view
 * reads first, then the disk changes, then old view, file system and new view are compared.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_files.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/win_path.hpp"
#include "platform/winside/wine_files.hpp"

namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;

namespace {

// The same tree built in a backend: paths are Windows texts on drive C:.
class WineBackend {
 public:
  // prefix_ is declared before files_ and so built first; the drive map is read from a prefix that
  // already exists.
  WineBackend() : files_(qw::DriveMap::from_prefix(prefix_.root())) {}
  void dir(std::string_view path) { fs::create_directories(host(path)); }
  // Without a time the file is dated to the epoch, not to now, so times do not vary between runs.
  void file(std::string_view path, std::string_view content, std::int64_t last_write_ms = 0) {
    prefix_.write(fs::relative(host(path), prefix_.root()), content);
    // Split into seconds and nanoseconds: 1'700'000'000'123 ms becomes 1'700'000'000 s and
    // 123'000'000 ns. Access and write time get the same value.
    const struct timespec times[2] = {{last_write_ms / 1000, (last_write_ms % 1000) * 1'000'000},
                                      {last_write_ms / 1000, (last_write_ms % 1000) * 1'000'000}};
    // Must follow the write, which would itself set the time to now.
    utimensat(AT_FDCWD, host(path).c_str(), times, 0);
  }
  // create_symlink takes the target first, the reverse of this method. The target need not exist,
  // which is how the broken link is made.
  void link(std::string_view path, std::string_view target) { fs::create_symlink(host(target), host(path)); }
  [[nodiscard]] const qw::FileSystem& files() const { return files_; }
  // Puts the components under drive_c exactly as spelled, without looking for a name in another
  // case and without regard to the drive letter. Tests rely on this to make a second folder whose
  // name differs in case alone.
  [[nodiscard]] fs::path host(std::string_view windows) const {
    fs::path out = prefix_.drive_c();
    const qw::PathParts parts = qw::split_path(windows);
    for (const qw::PathComponent& c : parts.components) out /= std::string(c.text);
    return out;
  }
  // Public because tests reach through it to change the disk behind the file system's back.
  quorlane::testing::TestPrefix prefix_{false};

 private:
  qw::WineFileSystem files_;
};

// Offers the same calls as WineBackend without a common base; the typed fixture needs nothing but
// matching names and arguments.
class FakeBackend {
 public:
  void dir(std::string_view path) { files_.add_directory(path); }
  void file(std::string_view path, std::string_view content, std::int64_t last_write_ms = 0) {
    files_.add_file(path, content, last_write_ms);
  }
  void link(std::string_view path, std::string_view target) { files_.add_link(path, target); }
  [[nodiscard]] const qw::FileSystem& files() const { return files_; }
  qw::FakeFileSystem files_;
};

// The tree is built anew for each test, so a test may change it through `b` without touching the
// others.
template <class Backend>
class WindowsFiles : public ::testing::Test {
 protected:
  // The seven entries of Racer are chosen for the listing tests: names that sort differently with
  // and without case, a non-ASCII name, a plain folder, a link to a folder and a link to nothing.
  WindowsFiles() {
    b.dir(R"(C:\Games\Racer\Data)");
    b.file(R"(C:\Games\Racer\Racer.exe)", "MZ racer", 1'700'000'000'123);
    b.file(R"(C:\Games\Racer\b.txt)", "b");
    b.file(R"(C:\Games\Racer\A.txt)", "a");
    // A raw literal takes no escapes, so the two UTF-8 bytes of the umlaut stand in an ordinary
    // literal joined to it.
    b.file(R"(C:\Games\Racer\)"
           "\xC3\x84"
           ".txt",
           "umlaut");
    b.link(R"(C:\Games\Racer\Linked)", R"(C:\Games\Racer\Data)");
    b.link(R"(C:\Games\Racer\Broken)", R"(C:\Games\Nowhere)");
    // A link at the drive's root, for paths that pass through a link on their way to a file.
    b.link(R"(C:\Shortcut)", R"(C:\Games)");
  }
  Backend b;
  const qw::FileSystem& files() const { return b.files(); }

  // Drains a listing into its names. A step has two layers: an empty optional is the end, while a
  // present one holds either an entry or an error. On an error the check fails and the names read
  // so far are returned.
  std::vector<std::string> names(std::string_view folder) const {
    std::vector<std::string> out;
    auto listing = files().list_directory(folder);
    EXPECT_TRUE(listing.has_value()) << folder;
    if (!listing) return out;
    while (auto entry = (*listing)->next()) {
      EXPECT_TRUE(entry->has_value());
      if (!*entry) break;
      out.push_back((*entry)->name);
    }
    return out;
  }
};

using Backends = ::testing::Types<WineBackend, FakeBackend>;
// Each TYPED_TEST below runs once per backend, so an expectation put there must hold for the fake
// and for the real disk alike.
TYPED_TEST_SUITE(WindowsFiles, Backends);

TYPED_TEST(WindowsFiles, NamesResolveWithoutRegardToCase) {
  // The base class depends on the type parameter, so its members are found just through `this->`.
  const auto& f = this->files();
  EXPECT_TRUE(f.exists(R"(c:\GAMES\racer\RACER.EXE)"));
  EXPECT_TRUE(f.exists("C:/Games/Racer/racer.exe"));
  EXPECT_TRUE(f.is_directory(R"(C:\games\)"));
  EXPECT_FALSE(f.is_directory(R"(C:\Games\Racer\Racer.exe)"));
  EXPECT_TRUE(f.exists(R"(\\?\C:\Games\Racer\Racer.exe)"));
  EXPECT_TRUE(f.exists(R"(C:\Games\..\Games\.\Racer)"));
  EXPECT_TRUE(f.exists(R"(C:\..\Games)")) << "'..' stops at the drive's root";
  EXPECT_TRUE(f.exists(R"(C:\)"));
  // Each fails for its own reason: a missing name, a file used as a folder, a letter without a
  // drive, a network path, a relative path, an empty one, and `..` behind `\\?\`, where it is not
  // resolved.
  for (const char* absent : {R"(C:\Games\Missing)", R"(C:\Games\Racer\Racer.exe\x)", R"(Q:\Games)",
                             R"(\\server\share\Games)", "Games", "", R"(\\?\C:\Games\..\Games)"}) {
    EXPECT_FALSE(f.exists(absent)) << absent;
  }
}

TYPED_TEST(WindowsFiles, MetadataAndLinks) {
  const auto& f = this->files();
  const auto exe = f.metadata(R"(C:\Games\Racer\Racer.exe)");
  ASSERT_TRUE(exe.has_value());
  // "MZ racer" is 8 bytes long.
  EXPECT_EQ(exe->size, 8u);
  EXPECT_EQ(exe->last_write_ms, 1'700'000'000'123);
  EXPECT_FALSE(exe->is_directory());

  EXPECT_TRUE(f.is_directory(R"(C:\Games\Racer\Linked)")) << "metadata follows links";
  const auto link = f.link_metadata(R"(C:\Games\Racer\Linked)");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->is_name_surrogate());
  // The folder bit tells what the link leads to, while is_directory() also asks that the entry be
  // no link. Code that tests the bit alone would walk into links.
  EXPECT_TRUE(link->attributes & qw::file_attribute_directory);
  EXPECT_FALSE(link->is_directory()) << "a link to a folder is no folder of its own";

  // exists follows the link and finds nothing; link_metadata looks at the link itself and so still
  // succeeds.
  EXPECT_FALSE(f.exists(R"(C:\Games\Racer\Broken)"));
  const auto broken = f.link_metadata(R"(C:\Games\Racer\Broken)");
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(broken->is_name_surrogate());
  // With no target there is nothing to take the folder bit from.
  EXPECT_FALSE(broken->attributes & qw::file_attribute_directory);
  EXPECT_TRUE(f.exists(R"(C:\Shortcut\Racer\Racer.exe)")) << "links inside a path are followed";
}

TYPED_TEST(WindowsFiles, ListingsComeSortedWithoutRegardToCase) {
  // The folder is asked for in lower case but names come back as stored. Sorted by bytes, b.txt
  // would come after Racer.exe; here it follows A.txt, and the umlaut comes after the ASCII names.
  EXPECT_EQ(
      this->names(R"(c:\games\racer)"),
      (std::vector<std::string>{"A.txt", "b.txt", "Broken", "Data", "Linked", "Racer.exe", "\xC3\x84.txt"}));
  auto listing = this->files().list_directory(R"(C:\Games\Racer)");
  ASSERT_TRUE(listing.has_value());
  std::vector<qw::DirEntry> entries;
  while (auto entry = (*listing)->next()) entries.push_back(**entry);
  // The indexes below follow the order checked above: 0 is A.txt, 3 Data, 4 Linked, 5 Racer.exe.
  EXPECT_EQ(entries[0].path, R"(C:\Games\Racer\A.txt)");
  EXPECT_EQ(entries[3].metadata.attributes & qw::file_attribute_directory, qw::file_attribute_directory);
  EXPECT_TRUE(entries[4].metadata.is_name_surrogate());
  EXPECT_EQ(entries[5].metadata.size, 8u);
  EXPECT_FALSE((*listing)->next().has_value()) << "an ended listing stays ended";
  EXPECT_FALSE(this->files().list_directory(R"(C:\Games\Racer\Racer.exe)").has_value());
  EXPECT_FALSE(this->files().list_directory(R"(C:\Missing)").has_value());
}

TYPED_TEST(WindowsFiles, TypedListingsAndCountsAgreeWithTheFullListing) {
  const auto& f = this->files();
  const auto typed = f.list_entry_types(R"(c:\games\racer)");
  ASSERT_TRUE(typed.has_value());
  std::vector<std::string> names;
  std::vector<std::string> folders;
  std::vector<std::string> links;
  std::vector<std::string> full_listing_links;
  for (const qw::TypedEntry& entry : *typed) {
    names.push_back(entry.name);
    if (entry.directory) folders.push_back(entry.name);
    if (entry.link) links.push_back(entry.name);
  }
  // A second, independent reading of the same folder; its link marks are what the typed listing is
  // held against.
  auto listing = f.list_directory(R"(c:\games\racer)");
  ASSERT_TRUE(listing.has_value());
  while (auto step = (*listing)->next()) {
    ASSERT_TRUE(step->has_value());
    if ((*step)->metadata.is_name_surrogate()) full_listing_links.push_back((*step)->name);
  }
  EXPECT_EQ(names, this->names(R"(c:\games\racer)")) << "the full listing's order";
  EXPECT_EQ(folders, (std::vector<std::string>{"Data", "Linked"}))
      << "links followed; a broken link is no folder";
  EXPECT_FALSE(links.empty());
  EXPECT_EQ(links, full_listing_links) << "links, broken ones too, as the full listing marks them";
  // The folder part keeps the caller's spelling, the name part the stored one.
  EXPECT_EQ(typed->front().path, R"(c:\games\racer\A.txt)");
  // The broken link is counted too: four files, one folder and two links make 7.
  EXPECT_EQ(f.count_entries(R"(C:\Games\Racer)"), 7u);
  EXPECT_EQ(f.count_entries(R"(C:\Games\Racer\Data)"), 0u);
  // The names without order: the same names and links.
  const auto named = f.list_names(R"(c:\games\racer)");
  ASSERT_TRUE(named.has_value());
  std::vector<std::string> unordered_names;
  std::vector<std::string> unordered_links;
  for (const qw::NamedLink& entry : *named) {
    unordered_names.push_back(entry.name);
    if (entry.link) unordered_links.push_back(entry.name);
  }
  // list_names promises no order, so both sides are sorted before they are compared.
  std::sort(unordered_names.begin(), unordered_names.end());
  std::sort(unordered_links.begin(), unordered_links.end());
  std::sort(names.begin(), names.end());
  std::sort(links.begin(), links.end());
  EXPECT_EQ(unordered_names, names);
  EXPECT_EQ(unordered_links, links);
  // The fallback holds one entry, so a failed listing shows up as size 1 and cannot pass for an
  // empty folder.
  EXPECT_EQ(f.list_names(R"(C:\Games\Racer\Data)").value_or(std::vector<qw::NamedLink>{{"x"}}).size(), 0u);
  for (const char* no_folder : {R"(C:\Games\Racer\Racer.exe)", R"(C:\Missing)", R"(Q:\)"}) {
    EXPECT_FALSE(f.list_entry_types(no_folder).has_value()) << no_folder;
    EXPECT_FALSE(f.count_entries(no_folder).has_value()) << no_folder;
    EXPECT_FALSE(f.list_names(no_folder).has_value()) << no_folder;
  }
}

// A folder read again tells whether its names changed since a listing:
// a name added, removed or turned into a link is a change; a folder still
// missing is none.
TYPED_TEST(WindowsFiles, AListingOfNamesIsToldUnchangedOrChanged) {
  const auto& f = this->files();
  const std::string folder = R"(C:\Games\Racer)";
  // The whole result is kept, success or failure, because lists_same_names compares against
  // either.
  const auto before = f.list_names(folder);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(f.lists_same_names(folder, before));
  EXPECT_TRUE(f.lists_same_names(R"(c:\games\racer)", before)) << "the same folder, spelled otherwise";
  EXPECT_FALSE(f.lists_same_names(R"(C:\Games\Racer\Data)", before));

  // `f` refers to the backend's live file system, so a change made through `b` is there for the
  // next call.
  this->b.file(R"(C:\Games\Racer\new.txt)", "n");
  EXPECT_FALSE(f.lists_same_names(folder, before)) << "a name added";
  const auto added = f.list_names(folder);
  EXPECT_TRUE(f.lists_same_names(folder, added));

  // Now the list is altered and the folder left alone, which tests the comparison from its other
  // side.
  auto fewer = *added;
  fewer.pop_back();
  EXPECT_FALSE(f.lists_same_names(folder, fewer)) << "a name the folder holds beyond the list";
  auto relinked = *added;
  // The names still agree; the flipped link flag by itself must count as a difference.
  relinked.front().link = !relinked.front().link;
  EXPECT_FALSE(f.lists_same_names(folder, relinked)) << "a file become a link, or a link a file";

  const auto missing = f.list_names(R"(C:\Games\Later)");
  ASSERT_FALSE(missing.has_value());
  // A failed listing matches a folder that still cannot be listed, so a caller waiting for the
  // folder sees a change once it appears.
  EXPECT_TRUE(f.lists_same_names(R"(C:\Games\Later)", missing));
  this->b.dir(R"(C:\Games\Later)");
  EXPECT_FALSE(f.lists_same_names(R"(C:\Games\Later)", missing)) << "a missing folder made since";
}

TYPED_TEST(WindowsFiles, ReadsWholeFilesAndRanges) {
  const auto& f = this->files();
  EXPECT_EQ(f.read_file(R"(C:\GAMES\Racer\Racer.exe)", UINT64_MAX), "MZ racer");
  EXPECT_FALSE(f.read_file(R"(C:\Games)", UINT64_MAX).has_value());
  EXPECT_FALSE(f.read_file(R"(C:\Games\None.txt)", UINT64_MAX).has_value());
  const auto file = f.open_file(R"(C:\Games\Racer\Racer.exe)");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)->size(), 8u);
  std::array<std::uint8_t, 16> buffer{};
  // From offset 3 of 8 bytes five are left, though the buffer has room for 16; a short read is a
  // success, and the first byte is the r of "racer".
  EXPECT_EQ((*file)->read_at(3, buffer), 5u);
  EXPECT_EQ(buffer[0], 'r');
  // Reading exactly at the end gives 0 bytes, not an error.
  EXPECT_EQ((*file)->read_at(8, buffer), 0u);
}

TYPED_TEST(WindowsFiles, FinalPathIsCanonical) {
  const auto& f = this->files();
  // The stored case replaces the caller's, and the trailing backslash goes.
  EXPECT_EQ(f.final_path(R"(c:\games\RACER\)"), R"(\\?\C:\Games\Racer)");
  // Two links are resolved on the way: shortcut leads to C:\Games, then linked leads to
  // C:\Games\Racer\Data.
  EXPECT_EQ(f.final_path(R"(C:\shortcut\racer\linked)"), R"(\\?\C:\Games\Racer\Data)");
  EXPECT_FALSE(f.final_path(R"(C:\Games\Missing)").has_value());
  EXPECT_EQ(f.drive_letters(), std::vector<char>{'C'});
}

// --- Wine only: the drive map and the host ------------------------------------

TEST(WineDrives, ZResolvesButIsNotScanned) {
  quorlane::testing::TestPrefix prefix(false);
  fs::create_directories(prefix.root() / "games_d");
  // A relative link is resolved from the folder that holds it, so `..` climbs from dosdevices to
  // the prefix root.
  fs::create_directory_symlink("../games_d", prefix.root() / "dosdevices" / "d:");
  fs::create_directory_symlink("/nonexistent-quorlane", prefix.root() / "dosdevices" / "e:");
  // Two colons name a device in Wine, not a drive, so F must not appear among the drives.
  fs::create_directory_symlink("/dev/null", prefix.root() / "dosdevices" / "f::");
  const qw::DriveMap drives = qw::DriveMap::from_prefix(prefix.root());
  // Z is missing here though find and has_drive know it: the letters to scan are fewer than the
  // letters that resolve.
  EXPECT_EQ(drives.scannable_letters(), (std::vector<char>{'C', 'D'}));
  ASSERT_NE(drives.find('z'), nullptr);
  EXPECT_EQ(drives.find('Z')->host, fs::path("/"));
  EXPECT_EQ(drives.find('E'), nullptr) << "a drive link that leads nowhere";

  const qw::WineFileSystem files(drives);
  EXPECT_TRUE(files.is_directory(R"(Z:\etc)"));
  EXPECT_EQ(files.drive_letters(), (std::vector<char>{'C', 'D'}));
  // Z: names files though no scan walks it; a link that leads nowhere or a
  // letter with no link names nothing.
  for (const auto& [letter, held] : std::vector<std::pair<char, bool>>{
           {'C', true}, {'d', true}, {'Z', true}, {'E', false}, {'F', false}, {'Q', false}}) {
    EXPECT_EQ(files.has_drive(letter), held) << letter;
  }
  // Made canonical first, so that a link somewhere in the temporary path cannot keep the host path
  // from matching its drive.
  const fs::path canonical_c = fs::canonical(prefix.drive_c());
  EXPECT_EQ(drives.to_windows(canonical_c / "users" / "root"), R"(C:\users\root)");
  // This folder also lies under Z:, whose host is /, yet the drive mapped nearer to it wins. A
  // drive's own root keeps its backslash.
  EXPECT_EQ(drives.to_windows(fs::canonical(prefix.root() / "games_d")), R"(D:\)");
  // No other drive holds this path, so Z: takes it.
  EXPECT_EQ(drives.to_windows("/etc/hosts"), R"(Z:\etc\hosts)");
  // relative_path drops the leading slash so that the host path can follow `Z:\`; the forward
  // slashes left in it are accepted as separators.
  EXPECT_EQ(files.final_path(R"(Z:\)" + (canonical_c / "users").relative_path().string()), R"(\\?\C:\users)")
      << "a path reached through Z: maps back to the drive that holds it";
}

// "." and ".." are taken as Windows takes them before the path reaches
// the host; a wrong step would read a neighbour of the same name.
TEST(WineFiles, DotAndDotDotComponentsReachTheRightFile) {
  WineBackend b;
  b.file(R"(C:\x.txt)", "x");
  b.file(R"(C:\a\x.txt)", "ax");
  b.file(R"(C:\a\b\x.txt)", "abx");
  // The drive's host path as seen through Z:, with the slashes turned to backslashes.
  std::string drive_c_on_z = "Z:" + b.prefix_.drive_c().native();
  std::replace(drive_c_on_z.begin(), drive_c_on_z.end(), '/', '\\');
  // In the third case the first `..` leaves a and the second stays at the root, so the path ends
  // at C:\a\b\x.txt. Behind `\\?\` the dots are not resolved, and such paths name nothing.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(C:\a\b\..\x.txt)", "ax"},
      {R"(C:\a\b\..\..\x.txt)", "x"},
      {R"(C:\a\..\..\a\b\x.txt)", "abx"},
      {R"(C:\.\a\.\b\.\x.txt)", "abx"},
      {R"(C:/a//b\\x.txt)", "abx"},
      {R"(C:\a\b\..)"
       R"(\x.txt)",
       "ax"},
      {R"(\\?\C:\a\x.txt)", "ax"},
      {R"(\\?\C:\a\b\..\x.txt)", std::nullopt},
      {R"(\\?\C:\a\.\x.txt)", std::nullopt},
      {drive_c_on_z + R"(\a\b\..\x.txt)", "ax"},
      {R"(Z:\..\..)" + drive_c_on_z.substr(2) + R"(\a\x.txt)", "ax"},
  };
  for (const auto& [path, content] : cases) {
    const auto text = b.files().read_file(path, UINT64_MAX);
    // An error becomes an empty optional, so these cases check that a read fails but not with what
    // text.
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, content) << path;
  }
}

TEST(WineDrives, PrefixWithoutDosdevicesHasDriveC) {
  const fs::path root = fs::temp_directory_path() / "quorlane-prefix-bare";
  // The folder has a fixed name, so leftovers of a run that stopped early are cleared first.
  fs::remove_all(root);
  fs::create_directories(root / "drive_c" / "Games");
  const qw::DriveMap drives = qw::DriveMap::from_prefix(root);
  EXPECT_EQ(drives.scannable_letters(), std::vector<char>{'C'});
  EXPECT_TRUE(qw::WineFileSystem(drives).is_directory(R"(C:\games)"));
  fs::remove_all(root);
  // With neither dosdevices nor drive_c there is no drive at all, and asking is not an error.
  EXPECT_TRUE(qw::DriveMap::from_prefix(root).drives().empty());
}

// Files are read to their end whatever their size (a size that is a
// multiple of the read size included), and so are pseudo files that report
// no size; folders with more entries than one read of
// the folder holds are listed and counted whole.
TEST(WineFiles, LargeFilesPseudoFilesAndLargeFolders) {
  WineBackend b;
  const auto& f = b.files();
  // The sizes lie just below, at and just above 65536, plus an empty file and one that needs
  // several such blocks.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{65537}, std::size_t{200'000}}) {
    std::string content(size, 'x');
    // A different last byte shows that the tail itself was read. The guard is needed because
    // back() on an empty string is undefined.
    if (!content.empty()) content.back() = 'y';
    // The same path is rewritten on each pass, so a length remembered from the pass before would
    // cut the text short.
    b.file(R"(C:\Big\file.bin)", content);
    EXPECT_EQ(f.read_file(R"(C:\Big\file.bin)", UINT64_MAX), content) << size;
  }
  EXPECT_FALSE(f.read_file(R"(C:\Big)", UINT64_MAX).has_value()) << "a folder is no file";
  // Files under /proc report size 0, so a reader that trusts the reported size would return
  // nothing.
  const auto status = f.read_file(R"(Z:\proc\self\status)", UINT64_MAX);
  // The streamed part runs just when the assertion fails, so error() is not asked of a good
  // result.
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_NE(status->find("\nVmRSS:"), std::string::npos) << "read past its first lines";

  constexpr int kEntries = 3000;  // far more than one read of the folder holds
  for (int i = 0; i < kEntries; ++i) b.dir(R"(C:\Many\folder with a long name )" + std::to_string(i));
  const auto typed = f.list_entry_types(R"(C:\Many)");
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_EQ(typed->size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(f.count_entries(R"(C:\Many)"), kEntries);
  EXPECT_EQ(f.final_path(R"(C:\MANY\FOLDER WITH A LONG NAME 7)"), R"(\\?\C:\Many\folder with a long name 7)");
}

TEST(WineFiles, HostNamesThatDifferOnlyInCaseOrAreNoUnicode) {
  WineBackend b;
  // Two files whose names differ in case alone need a host file system that tells case apart.
  b.file(R"(C:\Dir\Game.exe)", "upper");
  b.file(R"(C:\Dir\game.exe)", "lower");
  // The byte 0xFF occurs nowhere in valid UTF-8; the name must pass through unchanged rather than
  // be replaced or dropped.
  b.file(std::string(R"(C:\Dir\bad)") + "\xFF" + ".exe", "raw");
  const auto& f = b.files();
  EXPECT_EQ(f.read_file(R"(C:\Dir\game.exe)", UINT64_MAX), "lower") << "an exact name wins";
  // Neither stored name is spelled like this, and Game.exe sorts before game.exe because upper
  // case letters have the smaller byte values.
  EXPECT_EQ(f.read_file(R"(C:\Dir\GAME.EXE)", UINT64_MAX), "upper") << "else the first match in sorted order";
  std::vector<std::string> listed;
  auto listing = f.list_directory(R"(C:\Dir)");
  while (auto entry = (*listing)->next()) {
    listed.push_back((*entry)->name);
    // The path is fed back as listed, so the raw byte has to survive the way in as well as the way
    // out.
    EXPECT_TRUE(f.exists((*entry)->path)) << "every listed path names its file";
  }
  EXPECT_EQ(listed, (std::vector<std::string>{std::string("bad\xFF.exe"), "Game.exe", "game.exe"}));
}

TEST(WineFiles, RememberedLookupsFollowChangesOnDisk) {
  WineBackend b;
  b.file(R"(C:\Mixed\a.txt)", "first");
  const auto& f = b.files();
  const fs::path c = b.prefix_.drive_c();
  // This first read resolves MIXED to the stored Mixed, which gives the file system something to
  // remember before the disk changes.
  EXPECT_EQ(f.read_file(R"(c:\MIXED\a.txt)", UINT64_MAX), "first");

  // The folder now spelled otherwise: the remembered name is gone.
  fs::rename(c / "Mixed", c / "mIxEd");
  EXPECT_EQ(f.read_file(R"(c:\MIXED\a.txt)", UINT64_MAX), "first");
  EXPECT_EQ(f.final_path(R"(c:\MIXED)"), R"(\\?\C:\mIxEd)");

  // A folder of the exact name made since wins over the remembered one.
  b.file(R"(C:\MIXED\a.txt)", "exact");
  // Both mIxEd and MIXED now exist, and the exact spelling decides.
  EXPECT_EQ(f.read_file(R"(c:\MIXED\a.txt)", UINT64_MAX), "exact");
  // Neither folder is spelled like this. By sorted order MIXED would come first, so reading
  // "first" shows that the earlier match is kept while its folder still exists.
  EXPECT_EQ(f.read_file(R"(c:\mixed\A.TXT)", UINT64_MAX), "first")
      << "the other spelling still resolves as before";

  // A name that matched nothing is looked up again: a folder made since is found.
  EXPECT_FALSE(f.exists(R"(C:\LATER\x.txt)"));
  // Asked before the folder exists, so that an absence kept too long would show in the reads
  // below.
  EXPECT_FALSE(f.list_entry_types(R"(C:\LATER)").has_value());
  b.file(R"(C:\Later\x.txt)", "x");
  EXPECT_EQ(f.read_file(R"(C:\LATER\x.txt)", UINT64_MAX), "x");
  EXPECT_EQ(f.count_entries(R"(C:\LATER)"), 1u);

  // Gone altogether: nothing resolves, and a new folder is found again.
  fs::remove_all(c / "mIxEd");
  fs::remove_all(c / "MIXED");
  // Both remembered folders are gone; the answer must be the plain missing-file error, not a
  // result from an old match.
  EXPECT_EQ(f.read_file(R"(c:\mixed\A.TXT)", UINT64_MAX).error(), "No such file or directory (os error 2)");
  b.file(R"(C:\miXED\A.txt)", "again");
  EXPECT_EQ(f.read_file(R"(c:\mixed\A.TXT)", UINT64_MAX), "again");
}

TEST(WineFiles, ABuildsViewListsAFolderOnceForItsLookups) {
  WineBackend b;
  b.file(R"(C:\Lib\Game One\a.txt)", "one");
  for (int i = 0; i < 50; ++i) b.file(R"(C:\Lib\manifest_)" + std::to_string(i), "m");
  const auto whole = std::make_shared<qw::WineFileSystem>(qw::DriveMap::from_prefix(b.prefix_.root()));
  const auto view = whole->for_one_build(whole);
  // Were the view the same object, the differences checked below could not exist.
  ASSERT_NE(view, whole);
  // Neither folder is spelled as stored, so the view has to list C:\Lib to match GAME ONE, and
  // later lookups there use that listing.
  EXPECT_EQ(view->read_file(R"(C:\lib\GAME ONE\A.TXT)", 100), "one");
  EXPECT_FALSE(view->exists(R"(C:\Lib\Common\x)"));
  // Made after the view listed the folder: the view answers from its
  // listing, the file system itself and a later view look again.
  b.file(R"(C:\Lib\COMMON\x)", "late");
  // COMMON is on disk by now, but a name in another case can be matched just through the listing,
  // which is older.
  EXPECT_FALSE(view->exists(R"(C:\Lib\Common\x)"));
  EXPECT_TRUE(view->exists(R"(C:\Lib\COMMON\x)")) << "a name as stored needs no lookup";
  EXPECT_TRUE(whole->exists(R"(C:\Lib\Common\x)"));
  EXPECT_TRUE(whole->for_one_build(whole)->exists(R"(C:\Lib\Common\x)"));
}

// A folder the view listed in full is where its later lookups without
// regard to case are answered from, whichever listing read it, and whether
// the host names the folder as written or not.
TEST(WineFiles, ABuildsViewLooksNamesUpInWhatItsListingsRead) {
  // The first spelling is the host's own, the second must itself be looked up; both have to lead
  // to the same remembered listing.
  for (const std::string folder : {R"(C:\Lib\Game)", R"(C:\LIB\game)"}) {
    for (const bool typed : {true, false}) {
      WineBackend b;
      b.file(R"(C:\Lib\Game\game.exe)", "mz");
      const auto whole = std::make_shared<qw::WineFileSystem>(qw::DriveMap::from_prefix(b.prefix_.root()));
      const auto view = whole->for_one_build(whole);
      if (typed) {
        ASSERT_TRUE(view->list_entry_types(folder).has_value()) << folder;
      } else {
        ASSERT_TRUE(view->list_directory(folder).has_value()) << folder;
      }
      // Made after the listing and asked for below in another case, so the answer tells whether
      // the view read the folder again.
      b.file(R"(C:\Lib\Game\ToolManifest.VDF)", "late");
      EXPECT_FALSE(view->exists(folder + R"(\toolmanifest.vdf)")) << folder << " " << typed;
      // The remembered listing still matches names it holds: GAME.EXE leads to the stored
      // game.exe.
      EXPECT_EQ(view->read_file(folder + R"(\GAME.EXE)", 10), "mz") << folder << " " << typed;
      EXPECT_TRUE(whole->exists(folder + R"(\toolmanifest.vdf)")) << folder << " " << typed;
      EXPECT_TRUE(whole->for_one_build(whole)->exists(folder + R"(\toolmanifest.vdf)"))
          << folder << " " << typed;
    }
  }
}

// A folder a build's view counted is asked later in the build whether it
// still lists a merge's names: the view answers from what it counted, in
// list_names' order and with its links, and only the file system itself and
// the next build see a change since.
TEST(WineFiles, ABuildsViewTellsFromItsCountWhetherAFolderListsTheSameNames) {
  WineBackend b;
  for (const char* name : {"b game", "a game", "c game"})
    b.file(std::string(R"(C:\Lib\)") + name + R"(\x.exe)", "mz");
  const fs::path lib = b.host(R"(C:\Lib)");
  // A fourth entry that is a link, so the link flags have something to differ in.
  fs::create_symlink(lib / "a game", lib / "linked");
  const auto whole = std::make_shared<qw::WineFileSystem>(qw::DriveMap::from_prefix(b.prefix_.root()));
  // Taken from the file system before the view exists, as the list the view is later asked about.
  const auto names = whole->list_names(R"(C:\Lib)");
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 4u);
  auto unlinked = *names;
  // Clears the one flag that was set; names and order stay the same.
  for (auto& name : unlinked) name.link = false;
  auto reordered = *names;
  // The same four entries in another order.
  std::swap(reordered.front(), reordered.back());

  const auto view = whole->for_one_build(whole);
  // This count is the view's reading of the folder; without it the next question would find five
  // names on disk.
  EXPECT_EQ(view->count_entries(R"(C:\Lib)"), 4u);
  b.file(R"(C:\Lib\d game\x.exe)", "mz");
  EXPECT_TRUE(view->lists_same_names(R"(C:\Lib)", names));
  EXPECT_FALSE(view->lists_same_names(R"(C:\Lib)", unlinked)) << "a link counts as a link";
  EXPECT_FALSE(view->lists_same_names(R"(C:\Lib)", reordered)) << "in the order the folder gave them";
  // The file system reads the folder again, finds d game and reports the change.
  EXPECT_FALSE(whole->lists_same_names(R"(C:\Lib)", names));
  const auto next = whole->for_one_build(whole);
  EXPECT_EQ(next->count_entries(R"(C:\Lib)"), 5u);
  EXPECT_FALSE(next->lists_same_names(R"(C:\Lib)", names));
  EXPECT_TRUE(next->lists_same_names(R"(C:\Lib)", whole->list_names(R"(C:\Lib)")));
}

// A folder a build's view counts and looks a name up in (Steam's steamapps
// for its fingerprint and its libraryfolders.vdf) is read once, whichever
// comes first and however the caller spells the folder: the count, the
// lookups there and the question whether it lists the same names are all
// answered from that reading. The file system itself and the next build
// see a change since.
TEST(WineFiles, ABuildsViewReadsAFolderOnceForItsCountAndItsLookups) {
  for (const std::string folder : {R"(C:\Steam\steamapps)", R"(C:\STEAM\SteamApps)"}) {
    // Two spellings and two orders give four passes, each with a prefix and a view of its own.
    for (const bool count_first : {true, false}) {
      SCOPED_TRACE(folder + (count_first ? " counted first" : " looked up in first"));
      WineBackend b;
      b.file(R"(C:\Steam\steamapps\appmanifest_1.acf)", "a");
      b.file(R"(C:\Steam\steamapps\LibraryFolders.VDF)", "v");
      const auto whole = std::make_shared<qw::WineFileSystem>(qw::DriveMap::from_prefix(b.prefix_.root()));
      // Listed under the stored spelling, while the view is asked under either one; the comparison
      // must not depend on how the folder is written.
      const auto names = whole->list_names(R"(C:\Steam\steamapps)");
      ASSERT_TRUE(names.has_value());
      const auto view = whole->for_one_build(whole);
      // Adds two names, taking the folder from 2 entries to 4. It is called after the view's first
      // reading in both branches, so a 4 from the view would betray a second reading.
      const auto later = [&b] {
        b.file(R"(C:\Steam\steamapps\appmanifest_2.acf)", "b");
        b.file(R"(C:\Steam\steamapps\Config.VDF)", "c");
      };
      if (count_first) {
        EXPECT_EQ(view->count_entries(folder), 2u);
        later();
        EXPECT_FALSE(view->exists(folder + R"(\config.vdf)")) << "looked up in what the count read";
        EXPECT_EQ(view->read_file(folder + R"(\libraryfolders.vdf)", 10), "v");
      } else {
        // LibraryFolders.VDF is stored in another case, so this read cannot be served by the name
        // as given and makes the view list the folder.
        EXPECT_EQ(view->read_file(folder + R"(\libraryfolders.vdf)", 10), "v");
        later();
        EXPECT_EQ(view->count_entries(folder), 2u) << "counted in what the lookup read";
        EXPECT_FALSE(view->exists(folder + R"(\config.vdf)"));
      }
      EXPECT_EQ(view->count_entries(folder), 2u);
      EXPECT_TRUE(view->lists_same_names(folder, names));
      // The path is tried on the host as written first, so a file made since the reading is found
      // although the reading lacks it.
      EXPECT_TRUE(view->exists(R"(C:\Steam\steamapps\Config.VDF)")) << "a name as stored needs no lookup";

      EXPECT_EQ(whole->count_entries(folder), 4u);
      EXPECT_FALSE(whole->lists_same_names(folder, names));
      const auto next = whole->for_one_build(whole);
      EXPECT_TRUE(next->exists(folder + R"(\config.vdf)"));
      EXPECT_EQ(next->count_entries(folder), 4u);
      EXPECT_FALSE(next->lists_same_names(folder, names));
    }
  }
}

// A build reads every path's metadata once: what it saw first stands for
// the rest of the build, missing paths too; the file system itself and the
// next build see the change.
TEST(WineFiles, ABuildsViewAnswersMetadataAsItFirstSawIt) {
  WineBackend b;
  b.file(R"(C:\Lib\a.txt)", "one", 1'700'000'000'000);
  const auto whole = std::make_shared<qw::WineFileSystem>(qw::DriveMap::from_prefix(b.prefix_.root()));
  const auto view = whole->for_one_build(whole);
  const auto first = view->metadata(R"(C:\Lib\a.txt)");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size, 3u);
  // Asked while the file is missing, so that the absence itself is something the view has seen.
  EXPECT_FALSE(view->exists(R"(C:\Lib\b.txt)"));

  // Length (3 to 6 bytes) and time both change, so either one would reveal a second look at the
  // disk.
  b.file(R"(C:\Lib\a.txt)", "longer", 1'800'000'000'000);
  b.file(R"(C:\Lib\b.txt)", "b");
  const auto again = view->metadata(R"(C:\Lib\a.txt)");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size, 3u);
  EXPECT_EQ(again->last_write_ms, first->last_write_ms);
  EXPECT_FALSE(view->exists(R"(C:\Lib\b.txt)"));
  // Size and content can therefore disagree within one view: metadata says 3 bytes while the read
  // returns 6.
  EXPECT_EQ(view->read_file(R"(C:\Lib\a.txt)", 100), "longer") << "reading looks at the file itself";

  // The cast gives both list elements one type, which the braced list needs for its own type to be
  // deduced.
  for (const auto& files : {std::shared_ptr<const qw::FileSystem>(whole), whole->for_one_build(whole)}) {
    const auto now = files->metadata(R"(C:\Lib\a.txt)");
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->size, 6u);
    EXPECT_EQ(now->last_write_ms, 1'800'000'000'000);
    EXPECT_TRUE(files->exists(R"(C:\Lib\b.txt)"));
  }
}

TEST(WineFiles, ABuildsViewReadsWhatItsListingShowedAndWhatTookItsPlaceSince) {
  // Listed as the host names it (opened at once) and under another case
  // (read through the lookup).
  for (const std::string folder : {R"(C:\Lib)", R"(C:\LIB)"}) {
    WineBackend b;
    for (const char* name : {"a.acf", "b.acf", "c.acf", "d.acf"})
      b.file(std::string(R"(C:\Lib\)") + name, "old");
    const auto whole = std::make_shared<qw::WineFileSystem>(qw::DriveMap::from_prefix(b.prefix_.root()));
    const auto view = whole->for_one_build(whole);
    // The view now knows four regular files; the changes below replace them behind this listing.
    const auto listed = view->list_entry_types(folder);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 4u);

    const fs::path lib = b.host(R"(C:\Lib)");
    b.file(R"(C:\Lib\a.acf)", "new");
    fs::remove(lib / "b.acf");
    // Opening a pipe for reading normally waits for a writer, and none comes here, so a plain open
    // would hang the test.
    ASSERT_EQ(::mkfifo((lib / "b.acf").c_str(), 0600), 0);
    fs::remove(lib / "c.acf");
    // /dev/zero has no end, so following this link would read on until some limit stopped it.
    fs::create_symlink("/dev/zero", lib / "c.acf");
    fs::remove(lib / "d.acf");
    EXPECT_EQ(view->read_file(folder + R"(\a.acf)", 100), "new") << folder;
    for (const char* name : {"b.acf", "c.acf", "d.acf"}) {
      const auto read = view->read_file(folder + "\\" + name, 100);
      ASSERT_FALSE(read.has_value()) << folder << " " << name;
      // A pipe, a link to a device and a removed file get the same answer: what is no longer a
      // regular file counts as missing.
      EXPECT_EQ(read.error(), "No such file or directory (os error 2)") << folder << " " << name;
    }
  }
}

TEST(WineFiles, LinksIntoThePseudoFileSystemsAreNoFoldersAndLoopsAreMarked) {
  WineBackend b;
  b.dir(R"(C:\Walked\Real)");
  b.dir(R"(C:\Elsewhere)");
  const fs::path walked = b.host(R"(C:\Walked)");
  // The links are named after the last part of their target: self, sys, dev and shm.
  for (const char* target : {"/proc/self", "/sys", "/dev", "/dev/shm"}) {
    fs::create_directory_symlink(target, walked / fs::path(target).filename());
  }
  // An ordinary link to a folder, for contrast: it stays a folder and is not marked as a loop.
  b.link(R"(C:\Walked\other)", R"(C:\Elsewhere)");
  // Loops, still folders: the folder itself, one that holds it, the root.
  b.link(R"(C:\Walked\Real\again)", R"(C:\Walked\Real)");
  b.link(R"(C:\Walked\Real\up)", R"(C:\Walked)");
  // The host's root holds the prefix, so walking into this link would come back here.
  fs::create_directory_symlink("/", b.host(R"(C:\Walked\Real\root)"));
  const auto& f = b.files();
  const auto typed = f.list_entry_types(R"(C:\Walked)");
  ASSERT_TRUE(typed.has_value()) << typed.error();
  std::vector<std::string> folders;
  std::vector<std::string> links;
  for (const qw::TypedEntry& entry : *typed) {
    if (entry.directory) folders.push_back(entry.name);
    if (entry.link) links.push_back(entry.name);
  }
  EXPECT_EQ(folders, (std::vector<std::string>{"other", "Real"}));
  // The links into the pseudo file systems are listed and marked as links; what they lose is the
  // folder mark.
  EXPECT_EQ(links, (std::vector<std::string>{"dev", "other", "self", "shm", "sys"}));
  auto listing = f.list_directory(R"(C:\Walked)");
  ASSERT_TRUE(listing.has_value());
  while (auto entry = (*listing)->next()) {
    const bool folder = ((*entry)->metadata.attributes & qw::file_attribute_directory) != 0;
    // The full listing must leave out the folder bit for the same names as the typed one, or two
    // walks would differ.
    EXPECT_EQ(folder, (*entry)->name == "other" || (*entry)->name == "Real") << (*entry)->name;
  }
  const auto loops = f.list_entry_types(R"(C:\Walked\Real)");
  ASSERT_TRUE(loops.has_value()) << loops.error();
  ASSERT_EQ(loops->size(), 3u);
  for (const qw::TypedEntry& entry : *loops)
    EXPECT_TRUE(entry.link && entry.directory && entry.loops) << entry.name;
  // Real holds loops but is none itself, and `other` leads out of the tree being walked.
  for (const qw::TypedEntry& entry : *typed) EXPECT_FALSE(entry.loops) << entry.name;
  // A path through such a link still names what it names.
  EXPECT_TRUE(f.is_directory(R"(C:\Walked\self)"));
  // Goes through a link marked as a loop; the mark informs whoever walks folders and does not stop
  // a path from resolving.
  EXPECT_TRUE(f.is_directory(R"(C:\Walked\Real\up\Real)"));
}

// --- Fake only: what a real disk here cannot show -------------------------------

TEST(FakeFiles, ListingThatFailsPartWayAndSpecialEntries) {
  qw::FakeFileSystem files;
  files.add_file(R"(D:\Pkg\a.bin)", "12345");
  files.add_file(R"(D:\Pkg\b.bin)");
  // 5ull << 30 is 5 GiB, more than 32 bits can hold, and the size is set without storing such
  // content.
  files.set_size(R"(D:\Pkg\b.bin)", 5ull << 30);
  files.add_reparse_file(R"(D:\Pkg\cloud.bin)", 0x9000001A, 700);
  files.add_drive('Z', false);
  // Two entries are delivered before the third step fails, although the folder holds three.
  files.fail_listing_after(R"(D:\Pkg)", 2, "Access is denied. (os error 5)");
  auto listing = files.list_directory(R"(D:\Pkg)");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ((*(*listing)->next())->metadata.size, 5u);
  EXPECT_EQ((*(*listing)->next())->metadata.size, 5ull << 30);
  // The failure is a step of its own, a present optional with an error inside. The listing ends
  // after it, so a caller that goes on asking does not loop.
  const auto failed = (*listing)->next();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error(), "Access is denied. (os error 5)");
  EXPECT_FALSE((*listing)->next().has_value());

  const auto cloud = files.link_metadata(R"(D:\Pkg\cloud.bin)");
  ASSERT_TRUE(cloud.has_value());
  EXPECT_TRUE(cloud->attributes & qw::file_attribute_reparse_point);
  // A reparse point need not be a link: this one stands for itself and keeps its own size of 700,
  // so code must not treat the attribute alone as a link.
  EXPECT_FALSE(cloud->is_name_surrogate());
  EXPECT_EQ(cloud->size, 700u);
  // D exists because files were added on it; Z was added with false and is not among the letters.
  EXPECT_EQ(files.drive_letters(), std::vector<char>{'D'});
  files.remove(R"(D:\Pkg\A.BIN)");
  EXPECT_FALSE(files.exists(R"(D:\Pkg\a.bin)"));
}

}  // namespace
