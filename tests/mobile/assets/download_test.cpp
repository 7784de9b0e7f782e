// The download cache against the HTTPS test server: digests, stale files,
// and one asset's download with resume, its faults and its progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "mobile/assets/asset_origin.hpp"
#include "mobile/assets/download.hpp"
#include "support/poison.hpp"

namespace quorlane::mobile::assets {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;
using platform::testing::TempDir;
using platform::testing::write_text;
using testing::AssetOrigin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TestServices;

// The step of 7 runs through all 26 letters and the i / 251 term shifts the pattern by one letter
// every 251 bytes, so the text repeats only after 251 * 26 = 6526 bytes. It starts "ahov", and
// byte 251 is 'q' where the plain step would give 'p'. A resume that joins at the wrong offset,
// say 10 bytes off, therefore shows up as a content or digest mismatch.
std::string payload(std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

TEST(AssetDigest, ComparesHexWithoutCaseAndNothingElse) {
  TempDir dir;
  write_text(dir.path() / "abc", "abc");
  write_text(dir.path() / "empty", "");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(sha256_file_hex(dir.path() / "abc", abc));
  EXPECT_TRUE(sha256_file_hex(dir.path() / "abc",
                              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  // A file of no bytes still has a digest, so an empty file is compared like any other and is not
  // an error in itself.
  EXPECT_TRUE(sha256_file_hex(dir.path() / "empty",
                              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // Nothing is trimmed or stripped from the wanted digest: a blank on either side, an algorithm
  // prefix, 63 digits or no digits at all count as a mismatch. The message gives the computed
  // digest in lower case and repeats the wanted text as it came.
  for (const std::string& expected : {" " + abc, abc + " ", "sha256:" + abc, abc.substr(1), std::string()}) {
    auto result = sha256_file_hex(dir.path() / "abc", expected);
    ASSERT_FALSE(result) << expected;
    EXPECT_EQ(result.error(), "sha256 mismatch: got " + abc + ", want " + expected);
  }
  EXPECT_EQ(sha256_file_hex(dir.path() / "abc", "AB").error(), "sha256 mismatch: got " + abc + ", want AB");
  // A file that cannot be opened reports the system's error text, not a mismatch, so the two
  // failures can be told apart.
  EXPECT_EQ(sha256_file_hex(dir.path() / "missing", abc).error(), "No such file or directory (os error 2)");
}

// One `now` serves for setting the ages and for both prunes, so the result does not depend on how
// long the test runs. The ages of 6 and 8 days lie on either side of the limit after which a
// complete file is stale.
TEST(DownloadCache, PruneDropsPartialAndStaleFilesOnly) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // ASSERT_EQ returns from the function it stands in, so it needs a lambda without a result, and a
  // failure here ends the lambda but not the test.
  const auto age = [&](const fs::path& path, std::chrono::hours hours) {
    const auto at = std::chrono::system_clock::to_time_t(now - hours);
    const utimbuf times{at, at};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  };
  const fs::path d = dir.path();
  // "a.part" and "c.bin.part" go although they are fresh, because the suffix alone marks a partial
  // file. "a.PART" stays since the match minds case, "old.part.x" since its extension is ".x", and
  // ".part" since a leading dot makes the whole name a stem without an extension.
  for (const char* name : {"a.part", "a.bin", "b.bin", "a.PART", ".part", "old.part.x", "c.bin.part"}) {
    write_text(d / name, "x");
  }
  // A folder stays even when both its name and its age of 30 days would condemn a file.
  fs::create_directories(d / "old-folder.part");
  age(d / "a.bin", std::chrono::hours(6 * 24));
  age(d / "b.bin", std::chrono::hours(8 * 24));
  age(d / "old-folder.part", std::chrono::hours(30 * 24));
  prune_download_cache(d, now);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(d)) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_THAT(left, ElementsAre(".part", "a.PART", "a.bin", "old-folder.part", "old.part.x"));

  // The bare ".part" is not a partial file but still falls under the age rule, so it goes once it
  // is 8 days old.
  age(d / ".part", std::chrono::hours(8 * 24));
  prune_download_cache(d, now);
  EXPECT_FALSE(fs::exists(d / ".part"));
  prune_download_cache(d / "missing", now);  // nothing to do, nothing said
}

TEST(DownloadCache, AResetEmptiesTheRuntimeFolderButItsDownloads) {
  TempDir dir;
  const fs::path root = dir.path() / "runtime";
  auto manager = mobile_asset_manager_new(root, {"https://h/m.json", ""});
  // "Downloads" differs from the kept folder in case alone and is removed like the others, as is a
  // working folder such as "qemu.tmp".
  for (const char* file : {"qemu/bin/qemu-img", "adb/adb", "image/system.img", "Downloads/x", "qemu.tmp/y"}) {
    write_text(root / file, "x");
  }
  // The downloads folder is kept but pruned on the way: the partial file goes, while the fresh
  // "adb.bin" stays and can save a download later.
  write_text(root / "downloads" / "qemu.bin.part", "x");
  write_text(root / "downloads" / "adb.bin", "x");
  write_text(root / "installed.json", "{}");
  // Of the plain files in the root, "installed.json" is removed and this one is left, so the reset
  // takes folders and the install record, not whatever it finds.
  write_text(root / "installed.json.tmp", "{");
  write_text(dir.path() / "elsewhere" / "keep", "x");
  // The link points outside the runtime folder. The reset must neither follow it nor empty its
  // target, or it would delete files that are not its own; here both the link and "elsewhere/keep"
  // survive.
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "linked");
  *manager->installed_manifest.lock() = InstalledManifest{};
  *manager->progress.lock() = AssetInstallProgress{"complete", {}, 0, 0, 1, 1, "Installed"};

  EXPECT_TRUE(reset_runtime_assets(*manager, std::chrono::system_clock::now()));
  std::vector<std::string> left;
  // The iterator does not descend into linked folders by default, so "linked" appears in the list
  // without the "keep" file behind it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    left.push_back(entry.path().lexically_relative(root).string());
  }
  std::ranges::sort(left);
  EXPECT_THAT(left, ElementsAre("downloads", "downloads/adb.bin", "installed.json.tmp", "linked"));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "keep"));
  // The record in memory is cleared together with the file on disk, while the last progress stays
  // readable.
  EXPECT_FALSE(read_installed_manifest(*manager));
  EXPECT_EQ(read_asset_progress(*manager).phase, "complete");

  // A poisoned record lock keeps the record; the files go all the same.
  *manager->installed_manifest.lock() = InstalledManifest{};
  write_text(root / "qemu" / "x", "x");
  quorlane::testing::poison(manager->installed_manifest);
  EXPECT_TRUE(reset_runtime_assets(*manager, std::chrono::system_clock::now()));
  EXPECT_FALSE(fs::exists(root / "qemu"));
  EXPECT_TRUE(manager->installed_manifest.lock()->has_value());

  // A new manager is needed because the lock of the first one is poisoned for good. With the root
  // folder gone, the reset still succeeds and clears the record.
  auto gone = mobile_asset_manager_new(root, {"https://h/m.json", ""});
  *gone->installed_manifest.lock() = InstalledManifest{};
  fs::remove_all(root);
  EXPECT_TRUE(reset_runtime_assets(*gone, std::chrono::system_clock::now()));
  EXPECT_FALSE(read_installed_manifest(*gone));
}

// The origin is shared by the whole suite, while each test gets its own runtime folder, manager
// and services. Since `test_` dereferences `origin_` while the fixture is constructed, the origin
// has to exist before that; gtest runs SetUpTestSuite ahead of the first fixture.
class AssetDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = new AssetOrigin();
    // The other sizes hang on these 300000 bytes: the default of asset(), the cut at 120000 and
    // the declared sizes in the overrun test.
    origin_->put("qemu.zip", payload(300000));
  }
  static void TearDownTestSuite() { delete origin_; }

  void SetUp() override {
    manager_ = mobile_asset_manager_new(dir_.path() / "runtime", {origin_->url("m.json"), ""});
    // The request log belongs to the shared server, so without this a test would also see the GETs
    // of the tests before it.
    origin_->clear_requests();
  }

  // The digest is that of www/qemu.zip whatever `url_path` says. An asset behind a fault path such
  // as "cut/120000/qemu.zip" is therefore accepted only when the bytes of the true file arrive.
  AssetSpec asset(std::string url_path, std::uint64_t size = 300000) const {
    AssetSpec a;
    a.id = "qemu";
    a.url = origin_->url(url_path);
    a.sha256 = testing::sha256_of(origin_->www() / "qemu.zip");
    a.sizeBytes = size;
    a.compression = AssetCompression::zip;
    a.extractTo = "qemu";
    a.entryFile = "bin/qemu-img";
    return a;
  }
  // The cache names come from the asset's id, not its URL, which is why a download begun at one
  // URL can be continued from another. Tests write these two files beforehand to stage the state
  // of the cache.
  [[nodiscard]] fs::path partial() const { return manager_->downloads_dir / "qemu.bin.part"; }
  [[nodiscard]] fs::path complete() const { return manager_->downloads_dir / "qemu.bin"; }
  [[nodiscard]] std::string served() const { return read_text(origin_->www() / "qemu.zip"); }

  static AssetOrigin* origin_;
  TempDir dir_;
  std::shared_ptr<MobileAssetManager> manager_;
  TestServices test_{*origin_};
};

AssetOrigin* AssetDownload::origin_ = nullptr;

TEST_F(AssetDownload, FetchesTheWholeFileIntoTheCache) {
  auto got = download_asset(test_.services(), *manager_, asset("qemu.zip"), 0, 3);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, complete());
  EXPECT_EQ(read_text(complete()), served());
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_THAT(origin_->requests(), ElementsAre("/qemu.zip -"));
  // Done within 250 ms on the fake clock: only the closing record.
  const auto events = test_.events();
  ASSERT_EQ(events.size(), 1u);
  // The caller passes the index from 0, and the closing record counts the asset as done: index 0
  // of 3 is reported as 1 of 3.
  EXPECT_EQ(events[0].progress,
            (AssetInstallProgress{"download", "qemu", 300000, 300000, 1, 3, std::nullopt}));
  EXPECT_EQ(events[0].kind, "runtime.updated");
}

TEST_F(AssetDownload, ACutDownloadResumesFromItsPartialFile) {
  auto cut = download_asset(test_.services(), *manager_, asset("cut/120000/qemu.zip"), 0, 1);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error(), ::testing::StartsWith("download qemu: "));
  // What arrived before the cut is kept byte for byte, as the next attempt asks for the rest from
  // exactly this length.
  EXPECT_EQ(read_text(partial()), served().substr(0, 120000));
  test_.clear_events();

  auto resumed = download_asset(test_.services(), *manager_, asset("qemu.zip"), 0, 1);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(read_text(complete()), served());
  EXPECT_THAT(origin_->requests(), ElementsAre("/cut/120000/qemu.zip -", "/qemu.zip bytes=120000-"));
  // The count includes the 120000 bytes of the first attempt, so a resumed download ends at the
  // full size and not at 180000.
  EXPECT_EQ(test_.events().back().progress.bytesCompleted, 300000u);
}

TEST_F(AssetDownload, RecordsProgressAtMostEvery250msCountingWhatWasThere) {
  write_text(partial(), served().substr(0, 10));
  // Every read of the monotonic clock moves it on; the records thin out to
  // one per passing of 250 ms.
  struct SteppingClock final : platform::Clock {
    // Each reading adds 100 ms, so the third one after a record is the first to pass 250 ms, at
    // 300 ms. It is mutable because the interface's method is const.
    mutable std::chrono::steady_clock::time_point at{std::chrono::hours(1)};
    std::chrono::steady_clock::time_point monotonic_now() const override {
      return at += std::chrono::milliseconds(100);
    }
    std::chrono::system_clock::time_point wall_now() const override {
      return std::chrono::system_clock::now();
    }
  } clock;
  AssetServices services = test_.services();
  // The services hold a bare pointer, so the clock has to outlive the download; both are locals of
  // this test.
  services.clock = &clock;
  auto got = download_asset(services, *manager_, asset("qemu.zip"), 1, 2);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_text(complete()), served());
  EXPECT_THAT(origin_->requests(), ElementsAre("/qemu.zip bytes=10-"));
  const auto events = test_.events();
  ASSERT_GE(events.size(), 3u);
  // Starting from the 10 bytes already in the partial file makes the first record prove that they
  // are counted, and each later one must be strictly larger.
  std::uint64_t last = 10;
  // The last event is the closing record and is compared as a whole below. Until then the index
  // stays at the 1 that was passed in; the closing record raises it to 2.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].progress.assetIndex, 1u);
    EXPECT_GT(events[i].progress.bytesCompleted, last);
    last = events[i].progress.bytesCompleted;
    EXPECT_FALSE(events[i].progress.message);
  }
  EXPECT_EQ(events.back().progress,
            (AssetInstallProgress{"download", "qemu", 300000, 300000, 2, 2, std::nullopt}));
}

TEST_F(AssetDownload, StartsAgainWhenThePartialFileCannotBeContinued) {
  struct Case {
    const char* what;
    std::string partial;  // what lies in the cache
    std::string url;
    std::vector<std::string> requests;
  };
  const std::string whole = served();
  // An empty partial file has nothing to continue and a full-length one leaves nothing to ask for,
  // so both start without a Range. When the server answers a range with the whole body, the old
  // bytes must be replaced, not appended to; after a 416 a second GET goes out without a Range.
  // The 'x' filler would spoil the digest if any of it were kept.
  const Case cases[] = {
      {"an empty partial file", "", "qemu.zip", {"/qemu.zip -"}},
      {"a partial file as long as the asset", std::string(300000, 'x'), "qemu.zip", {"/qemu.zip -"}},
      {"a server that ignores the range",
       std::string(5000, 'x'),
       "no-range/qemu.zip",
       {"/no-range/qemu.zip bytes=5000-"}},
      {"a server that refuses the range (416)",
       std::string(5000, 'x'),
       "refuse-range/qemu.zip",
       {"/refuse-range/qemu.zip bytes=5000-", "/refuse-range/qemu.zip -"}},
  };
  for (const Case& c : cases) {
    write_text(partial(), c.partial);
    // The complete file of the previous case has the right digest and would be taken from the
    // cache, leaving no request to compare.
    fs::remove(complete());
    origin_->clear_requests();
    auto got = download_asset(test_.services(), *manager_, asset(c.url), 0, 1);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(read_text(complete()), whole) << c.what;
    EXPECT_EQ(origin_->requests(), c.requests) << c.what;
  }
}

TEST_F(AssetDownload, UsesACompleteFileWhoseDigestMatchesAndDropsAWrongOne) {
  write_text(complete(), served());
  // A hit in the cache returns before the partial file is looked at, so even this useless one is
  // left as it is.
  write_text(partial(), "left alone");
  auto cached = download_asset(test_.services(), *manager_, asset("qemu.zip"), 0, 1);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_TRUE(origin_->requests().empty());
  EXPECT_EQ(read_text(partial()), "left alone");
  EXPECT_EQ(phases(test_.events()), std::vector<std::string>{"download:Cached"});
  EXPECT_EQ(test_.events()[0].progress,
            (AssetInstallProgress{"download", "qemu", 300000, 300000, 1, 1, "Cached"}));

  write_text(complete(), "stale bytes");
  // Left in place, its 10 bytes would turn the next request into "bytes=10-" instead of a fresh
  // start.
  fs::remove(partial());
  auto fetched = download_asset(test_.services(), *manager_, asset("qemu.zip"), 0, 1);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(read_text(complete()), served());
  EXPECT_THAT(origin_->requests(), ElementsAre("/qemu.zip -"));
}

TEST_F(AssetDownload, FailsWithTheStatusAndKeepsThePartialFile) {
  write_text(partial(), "12345");
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"missing.zip", "download qemu: HTTP 404 Not Found"},
           {"status/503/qemu.zip", "download qemu: HTTP 503 Service Unavailable"},
           {"status/599/qemu.zip", "download qemu: HTTP 599 <unknown status code>"}}) {
    auto got = download_asset(test_.services(), *manager_, asset(path), 0, 1);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), text);
    // The body of an error answer must not be appended to the partial file, or a later resume
    // would build on it.
    EXPECT_EQ(read_text(partial()), "12345") << path;
    EXPECT_FALSE(fs::exists(complete()));
  }
  // A client that cannot be built fails before any request, and its message is passed on without
  // the "download qemu: " prefix.
  test_.http_builder_fails = true;
  EXPECT_EQ(download_asset(test_.services(), *manager_, asset("qemu.zip"), 0, 1).error(), "builder error");
}

TEST_F(AssetDownload, StopsABodyThatRunsPastTheDeclaredSize) {
  // One size is a single byte short of the 300000 served, the other far below it, so the limit is
  // tested at its edge and well past it.
  for (const std::uint64_t declared : {std::uint64_t{299999}, std::uint64_t{1000}}) {
    fs::remove(partial());
    auto got = download_asset(test_.services(), *manager_, asset("qemu.zip", declared), 0, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              fmt::format("download qemu: the answer runs past the declared size of {} bytes", declared));
    // Unlike a cut or an error status, an overrun also drops the partial file, so the next attempt
    // starts from nothing.
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(complete()));
  }
  // A shorter body is taken; the digest decides.
  auto longer = download_asset(test_.services(), *manager_, asset("qemu.zip", 400000), 0, 1);
  ASSERT_TRUE(longer) << longer.error();
  EXPECT_EQ(read_text(complete()), served());
}

TEST_F(AssetDownload, ReportsAnUnreachableServerWithTheAssetId) {
  AssetSpec a = asset("qemu.zip");
  a.url = "https://127.0.0.1:1/qemu.zip";
  auto got = download_asset(test_.services(), *manager_, a, 0, 1);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), ::testing::StartsWith("download qemu: https://127.0.0.1:1/qemu.zip: "));
  a.url = "http://127.0.0.1:1/qemu.zip";
  // For plain http only the prefix with the asset's id is compared, which leaves the reason for
  // the failure open.
  EXPECT_THAT(download_asset(test_.services(), *manager_, a, 0, 1).error(), HasSubstr("download qemu: "));
}

}  // namespace
}  // namespace quorlane::mobile::assets
