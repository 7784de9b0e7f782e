// The install pipeline end to end against the HTTPS test server: a signed
// manifest, ZIP assets holding the real qemu-img and adb, a raw system
// image; reuse, resume, repair, update, refusals, and the roll-back of a
// failed run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mobile/assets/asset_origin.hpp"
#include "mobile/assets/pipeline.hpp"
#include "platform/time.hpp"
#include "support/poison.hpp"

namespace quorlane::mobile::assets {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;
using platform::testing::run_tool;
using platform::testing::TempDir;
using platform::testing::write_text;
using testing::AssetOrigin;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::phases;
using ::testing::StartsWith;
using testing::TestServices;

// Publishes manifests built from Entry values, runs the installer on them and compares disk,
// in-memory record, server requests and progress events with the expected ones. The archives are
// made once on a server shared by the suite, while each test has its own folder. The usual path is
// publish, then use_manifest, then install, which empties the logs first, so assertions after it
// speak of that run alone. A second use_manifest in a test keeps the folder, which is how updates,
// resumes and roll-backs are staged.
struct Entry {
  // Sets the five fields an entry needs; the others keep their defaults until a test overrides one
  // to bend the manifest away from the file.
  Entry(std::string i, std::string f, std::string c, std::string e, std::string entry)
      : id(std::move(i)),
        file(std::move(f)),
        compression(std::move(c)),
        extract_to(std::move(e)),
        entry_file(std::move(entry)) {}
  std::string id;
  std::string file;  // in www: gives the digest and the size
  std::string compression;
  std::string extract_to;
  std::string entry_file;
  std::string url_path;  // default: `file`
  // Pasted into the manifest as raw JSON. An empty list fits this platform: entries left at it get
  // installed.
  std::string platforms = "[]";
  // When unset, taken from `file`; a set value goes into the manifest as it is, right or wrong.
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
};

class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = new AssetOrigin();
    const fs::path www = origin_->www();
    // Mode 493 is octal 0755 (7*64 + 5*8 + 5) in JSON's decimal; without the execute bits the
    // installed program could not be run. VERSION is what tells the v1 and v2 archives apart.
    origin_->make_zip(www / "qemu-v1.zip",
                      R"([{"name":"bin/qemu-img","file":"/usr/bin/qemu-img","mode":493},)"
                      R"({"name":"VERSION","text":"1"}])");
    origin_->make_zip(www / "qemu-v2.zip",
                      R"([{"name":"bin/qemu-img","file":"/usr/bin/qemu-img","mode":493},)"
                      R"({"name":"VERSION","text":"2"}])");
    origin_->make_zip(www / "adb.zip", R"([{"name":"adb","file":"/usr/bin/adb","mode":493}])");
    origin_->make_zip(www / "escape.zip",
                      R"([{"name":"bin/qemu-img","text":"x"},{"name":"../../outside/x","text":"x"}])");
    origin_->make_zip(www / "link.zip", R"([{"name":"bin/qemu-img","link":"/usr/bin/qemu-img"}])");
    std::string image(256 * 1024, '\0');
    // Writes the block number into the first byte of each 4096-byte block, 0 to 63, so blocks that
    // were lost or swapped show up in the comparison; offset 8192 holds 2.
    for (std::size_t i = 0; i < image.size(); i += 4096) image[i] = static_cast<char>(i / 4096);
    origin_->put("system.img", image);
  }
  static void TearDownTestSuite() { delete origin_; }

  static Entry qemu(const std::string& zip = "qemu-v1.zip") {
    return {"qemu", zip, "zip", "qemu", "bin/qemu-img"};
  }
  static Entry adb() { return {"adb", "adb.zip", "zip", "adb", "adb"}; }
  // A raw asset is stored under entryFile's name, so system.img ends up as image/system-image.bin.
  static Entry image() { return {"system-image", "system.img", "raw", "image", "system-image.bin"}; }

  // Publishes (and signs) a manifest under `name`.
  static void publish(const std::string& name, const std::string& version,
                      const std::vector<Entry>& entries) {
    std::string assets;
    for (const Entry& e : entries) {
      // Digest and size come from this local file even if url_path points elsewhere, so an entry
      // served by a failing URL still describes the whole file.
      const fs::path file = origin_->www() / e.file;
      if (!assets.empty()) assets += ",";
      assets += fmt::format(
          R"({{"id":"{}","kind":"required","platforms":{},"url":"{}","sha256":"{}","sizeBytes":{},)"
          R"("compression":"{}","extractTo":"{}","entryFile":"{}"}})",
          e.id, e.platforms, origin_->url(e.url_path.empty() ? e.file : e.url_path),
          e.sha256.value_or(testing::sha256_of(file)),
          e.size.value_or(fs::exists(file) ? fs::file_size(file) : 1), e.compression, e.extract_to,
          e.entry_file);
    }
    origin_->put(name, fmt::format(R"({{"runtimeVersion":"{}","publishedAt":"2025-06-01","assets":[{}]}})",
                                   version, assets));
    // Signing comes after put, as it covers the stored text; publishing a name again renews both.
    origin_->sign(name);
  }

  void use_manifest(const std::string& name) {
    // A new manager on the same folder: it starts with a free busy flag, and the record of an
    // earlier install reaches it through installed.json.
    manager_ = mobile_asset_manager_new(root(), {origin_->url(name), origin_->public_key()});
  }
  [[nodiscard]] fs::path root() const { return dir_.path() / "mobile" / "runtime"; }

  std::expected<InstalledManifest, std::string> install() {
    origin_->clear_requests();
    test_.clear_events();
    // Moves the fake time so that two runs in a row get different stamps.
    test_.clock.advance(std::chrono::seconds(1));
    return install_assets_exclusive(test_.services(), manager_);
  }
  // The asset files the server sent (manifest and signature left out).
  [[nodiscard]] std::vector<std::string> asset_requests() const {
    std::vector<std::string> out;
    for (const std::string& r : origin_->requests()) {
      // Filters by first letter, so manifest names in these tests must start with v or m and asset
      // paths must not.
      if (!r.starts_with("/v") && !r.starts_with("/m")) out.push_back(r);
    }
    return out;
  }
  [[nodiscard]] std::string installed_file() const { return read_text(root() / "installed.json"); }
  // The runtime folder beside the runtime folder stays empty of our things.
  void expect_nothing_outside() const {
    // Walks the parent of the runtime folder; a stray `outside` or `runtime.prev` there fails.
    // `../outside` from the runtime folder would land here.
    for (const auto& entry : fs::directory_iterator(dir_.path() / "mobile")) {
      EXPECT_EQ(entry.path().filename(), "runtime") << entry.path();
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
  }

  static AssetOrigin* origin_;
  TempDir dir_;
  TestServices test_{*origin_};
  std::shared_ptr<MobileAssetManager> manager_;
};

AssetOrigin* Pipeline::origin_ = nullptr;

TEST_F(Pipeline, InstallsAFreshRuntimeAndThenReusesIt) {
  Entry windows_only = qemu();
  windows_only.id = "qemu-win";
  windows_only.platforms = R"(["windows-x86_64"])";
  // The address has no file behind it, so a fetch for the foreign platform would fail the run.
  windows_only.url_path = "never-fetched.zip";
  publish("v1.json", "1.0.0", {qemu(), windows_only, adb(), image()});
  use_manifest("v1.json");

  auto first = install();
  ASSERT_TRUE(first) << first.error();
  const std::int64_t now = platform::millis_since_epoch(test_.clock.wall_now());
  EXPECT_EQ(first->runtime_version, "1.0.0");
  EXPECT_TRUE(first->signature_verified);
  EXPECT_EQ(first->installed_at, now);
  EXPECT_EQ(first->last_verified_at, now);
  EXPECT_EQ(first->last_update_check_at, now);
  EXPECT_FALSE(first->last_repair_at);
  // Three of the four entries; the Windows one is left out of the record and of the progress
  // counts.
  ASSERT_EQ(first->assets.size(), 3u);
  EXPECT_EQ(first->assets[0], (InstalledAsset{"qemu", testing::sha256_of(origin_->www() / "qemu-v1.zip"),
                                              fs::file_size(origin_->www() / "qemu-v1.zip"), "qemu",
                                              "bin/qemu-img", AssetCompression::zip}));
  EXPECT_EQ(first->assets[2].compression, AssetCompression::raw) << "how each asset was installed";
  EXPECT_EQ(deserialize_installed_manifest(installed_file()).value(), *first);
  EXPECT_EQ(read_installed_manifest(*manager_), *first);

  // The real programs run from where they were installed.
  auto qemu_version = run_tool({(root() / "qemu" / "bin" / "qemu-img").string(), "--version"});
  ASSERT_TRUE(qemu_version) << qemu_version.error();
  EXPECT_THAT(*qemu_version, StartsWith("qemu-img version"));
  auto adb_version = run_tool({(root() / "adb" / "adb").string(), "version"});
  ASSERT_TRUE(adb_version) << adb_version.error();
  EXPECT_THAT(*adb_version, StartsWith("Android Debug Bridge"));
  EXPECT_EQ(read_text(root() / "image" / "system-image.bin"), read_text(origin_->www() / "system.img"));
  const InstalledComponentPaths paths = installed_component_paths(*manager_);
  EXPECT_EQ(paths.qemu_path, root() / "qemu" / "bin" / "qemu-img");
  EXPECT_EQ(paths.adb_path, root() / "adb" / "adb");
  EXPECT_EQ(paths.system_image_path, root() / "image" / "system-image.bin");

  EXPECT_THAT(asset_requests(), ElementsAre("/qemu-v1.zip -", "/adb.zip -", "/system.img -"));
  // The folder itself stays; the downloads in it are gone once installed.
  EXPECT_TRUE(fs::is_empty(root() / "downloads"));
  expect_nothing_outside();
  const std::vector<std::string> one_asset = {"download:Downloading", "download", "verify:Verifying",
                                              "extract:Installing"};
  std::vector<std::string> expected = {"manifest:Fetching manifest"};
  // Four phases for each of three assets, between one opening and one closing event: 14 in total.
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), one_asset.begin(), one_asset.end());
  expected.push_back("complete:Installed");
  const auto events = test_.events();
  EXPECT_EQ(phases(events), expected);
  // The total is 1 until the manifest has been read; the closing event then counts 3 of 3.
  EXPECT_EQ(events.front().progress, (AssetInstallProgress{"manifest", {}, 0, 0, 0, 1, "Fetching manifest"}));
  EXPECT_EQ(events.back().progress, (AssetInstallProgress{"complete", {}, 0, 0, 3, 3, "Installed"}));
  EXPECT_EQ(events.back().kind, "runtime.installed");
  EXPECT_EQ(events[1].progress.assetIndex, 0u);
  EXPECT_EQ(events[2].progress.assetIndex, 1u);  // the download's closing record counts it done
  // Index 0 is the manifest and 1 to 4 are qemu's, so 5 is adb's first event.
  EXPECT_EQ(events[5].progress.assetId, "adb");
  EXPECT_EQ(read_asset_progress(*manager_), events.back().progress);

  // Again: nothing but the manifest goes over the network.
  auto second = install();
  ASSERT_TRUE(second) << second.error();
  EXPECT_THAT(origin_->requests(), ElementsAre("/v1.json -", "/v1.json.sig -"));
  EXPECT_THAT(phases(test_.events()), ElementsAre("manifest:Fetching manifest", "asset-cached",
                                                  "asset-cached", "asset-cached", "complete:Installed"));
  // A reused asset reports its full size as both done and total and is counted as finished: adb is
  // the second of three.
  EXPECT_EQ(test_.events()[2].progress,
            (AssetInstallProgress{"asset-cached", "adb", fs::file_size(origin_->www() / "adb.zip"),
                                  fs::file_size(origin_->www() / "adb.zip"), 2, 3, std::nullopt}));
  EXPECT_EQ(second->assets, first->assets);
  // A run that reuses everything still renews installed_at.
  EXPECT_GT(second->installed_at, first->installed_at);
  EXPECT_FALSE(second->last_repair_at);
}

TEST_F(Pipeline, ResumesADownloadThatWasCutInTheMiddle) {
  const std::uint64_t half = fs::file_size(origin_->www() / "qemu-v1.zip") / 2;
  Entry cut = qemu();
  // The server sends the first `half` bytes and stops. The manifest still gives the digest and
  // size of the whole archive.
  cut.url_path = fmt::format("cut/{}/qemu-v1.zip", half);
  publish("m-cut.json", "1.0.0", {cut});
  use_manifest("m-cut.json");
  auto broken = install();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith("download qemu: "));
  EXPECT_FALSE(fs::exists(root() / "installed.json"));
  // The part file is named after the asset id, not the URL, so the next manifest can go on with it
  // from a different address.
  EXPECT_EQ(fs::file_size(root() / "downloads" / "qemu.bin.part"), half);

  publish("m-whole.json", "1.0.0", {qemu()});
  use_manifest("m-whole.json");
  auto resumed = install();
  ASSERT_TRUE(resumed) << resumed.error();
  // The request starts at the first missing byte: for a 1000-byte archive 500 are held and the
  // range is `bytes=500-`.
  EXPECT_THAT(asset_requests(), ElementsAre(fmt::format("/qemu-v1.zip bytes={}-", half)));
  EXPECT_TRUE(run_tool({(root() / "qemu" / "bin" / "qemu-img").string(), "--version"}));
}

TEST_F(Pipeline, RepairsAnAssetWhoseEntryFileWasDeletedAndUpdatesToANewerRelease) {
  publish("v1.json", "1.0.0", {qemu(), adb(), image()});
  use_manifest("v1.json");
  ASSERT_TRUE(install());
  // installed.json still lists adb with the right digest, so the installer has to look at the disk
  // to notice.
  fs::remove(root() / "adb" / "adb");
  auto repaired = install();
  ASSERT_TRUE(repaired) << repaired.error();
  // The earlier download was removed after the first install, so the archive is fetched again.
  EXPECT_THAT(asset_requests(), ElementsAre("/adb.zip -"));
  EXPECT_THAT(phases(test_.events()),
              ElementsAre("manifest:Fetching manifest", "asset-cached", "download:Downloading", "download",
                          "verify:Verifying", "extract:Installing", "asset-cached", "complete:Installed"));
  EXPECT_TRUE(fs::exists(root() / "adb" / "adb"));

  publish("v2.json", "2.0.0", {qemu("qemu-v2.zip"), adb(), image()});
  use_manifest("v2.json");
  auto updated = install();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->runtime_version, "2.0.0");
  EXPECT_THAT(asset_requests(), ElementsAre("/qemu-v2.zip -"));
  EXPECT_EQ(read_text(root() / "qemu" / "VERSION"), "2");
  // The folder that was set aside for a roll-back is gone after success.
  EXPECT_FALSE(fs::exists(root() / "qemu.prev"));
  EXPECT_FALSE(fs::exists(dir_.path() / "mobile" / "runtime.prev"));
}

TEST_F(Pipeline, AFailedRunLeavesThePreviousRuntimeAsItWas) {
  publish("v1.json", "1.0.0", {qemu(), adb(), image()});
  use_manifest("v1.json");
  ASSERT_TRUE(install());
  const std::string before = installed_file();
  const auto held = read_installed_manifest(*manager_);

  Entry wrong_digest = qemu("qemu-v2.zip");
  // 64 characters, so it has the length of a real digest. The error repeats it as written,
  // capitals included.
  wrong_digest.sha256 = "00" + std::string(62, 'A');
  Entry missing_adb = adb();
  missing_adb.url_path = "gone/adb.zip";
  // Differs from the installed adb's digest; with the same one the asset would be reused and the
  // dead URL not asked.
  missing_adb.sha256 = std::string(64, 'b');
  Entry escape = qemu("escape.zip");
  Entry link = qemu("link.zip");
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
  };
  // In the 404 case qemu has already been replaced when adb fails, so the roll-back must bring v1
  // back. In the last case the archive is sound but holds no bin/qemu-system.
  const Case cases[] = {
      {"a wrong digest",
       {wrong_digest},
       "sha256 mismatch: got " + testing::sha256_of(origin_->www() / "qemu-v2.zip") + ", want " +
           *wrong_digest.sha256},
      {"a 404 after a replaced asset",
       {qemu("qemu-v2.zip"), missing_adb},
       "download adb: HTTP 404 Not Found"},
      {"a ZIP with a ../ entry",
       {escape},
       "refused Zip entry `../../outside/x`: its name climbs out of its folder with `..`"},
      {"a ZIP with a link", {link}, "refused Zip entry `bin/qemu-img`: it is a symbolic link"},
      {"an entry file the archive lacks",
       {adb(), Entry("qemu", "qemu-v2.zip", "zip", "qemu", "bin/qemu-system")},
       "asset qemu missing entry file after extract"},
  };
  for (const Case& c : cases) {
    publish("v2.json", "2.0.0", c.entries);
    use_manifest("v2.json");
    auto failed = install();
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error(), c.error) << c.what;
    // Equal byte for byte, so the failed run did not even rewrite the time stamps.
    EXPECT_EQ(installed_file(), before) << c.what;
    EXPECT_EQ(read_installed_manifest(*manager_), held) << c.what;
    EXPECT_EQ(read_text(root() / "qemu" / "VERSION"), "1") << c.what;
    EXPECT_TRUE(run_tool({(root() / "adb" / "adb").string(), "version"})) << c.what;
    EXPECT_FALSE(fs::exists(root() / "qemu.tmp")) << c.what;
    EXPECT_EQ(installed_component_paths(*manager_).qemu_path, root() / "qemu" / "bin" / "qemu-img") << c.what;
    expect_nothing_outside();
  }

  // The download that the rolled-back run made is used by the next run.
  publish("v2.json", "2.0.0", {qemu("qemu-v2.zip"), adb(), image()});
  use_manifest("v2.json");
  auto next = install();
  ASSERT_TRUE(next) << next.error();
  // qemu-v2.zip is already in downloads from a failed run, and adb and the image are still
  // installed from v1.
  EXPECT_TRUE(asset_requests().empty());
  EXPECT_THAT(phases(test_.events()), Contains("download:Cached"));
  EXPECT_EQ(read_text(root() / "qemu" / "VERSION"), "2");
}

TEST_F(Pipeline, AFailedSaveOfInstalledJsonRollsBackToo) {
  publish("v1.json", "1.0.0", {qemu()});
  use_manifest("v1.json");
  ASSERT_TRUE(install());
  publish("v2.json", "2.0.0", {qemu("qemu-v2.zip")});
  use_manifest("v2.json");
  const auto held = read_installed_manifest(*manager_);
  // installed.json as a folder that holds something cannot be replaced.
  fs::remove(root() / "installed.json");
  // Writing `keep` makes installed.json a folder, so the run gets through download and extraction
  // and fails when it saves the record.
  write_text(root() / "installed.json" / "keep", "");
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::HasSubstr("installed.json"));
  EXPECT_EQ(read_text(root() / "qemu" / "VERSION"), "1");
  EXPECT_EQ(read_installed_manifest(*manager_), held);
}

TEST_F(Pipeline, RefusesBeforeDownloadingAnything) {
  Entry bad_folder = qemu();
  bad_folder.extract_to = "../outside";
  Entry bad_id = qemu();
  bad_id.id = "../qemu";
  Entry reserved = qemu();
  reserved.extract_to = "downloads";
  Entry bad_entry = qemu();
  bad_entry.entry_file = "/etc/passwd";
  Entry big = qemu();
  big.size = kMaxAssetBytes + 1;
  Entry limit = qemu();
  limit.size = kMaxAssetBytes;
  limit.url_path = "status/500/q.zip";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::uint64_t free_mb;
    std::string error;
  };
  // The first case puts a valid adb ahead of the bad entry and still expects no download: the
  // whole list is checked first. Free space is checked before the size limit, so the same big
  // asset gives either error depending on free_mb. It needs 33280 MiB, the 32768 of its 32 GiB
  // plus 512; 1 << 16 is 65536 MiB and enough.
  const Case cases[] = {
      {"an extractTo that climbs out",
       {adb(), bad_folder},
       1 << 20,
       "asset qemu refused: extractTo `../outside`"},
      {"an id with a separator",
       {bad_id},
       1 << 20,
       "asset ../qemu refused: asset id `../qemu` holds a path separator"},
      {"the downloads folder",
       {reserved},
       1 << 20,
       "asset qemu refused: extractTo `downloads` names the runtime"},
      {"an absolute entry file",
       {bad_entry},
       1 << 20,
       "asset qemu refused: entryFile `/etc/passwd` is not relative"},
      {"less than 8192 MiB free", {qemu()}, 8191, "insufficient-disk: 8191 MB free, 8192 MB required"},
      {"less than the assets need", {big}, 33279, "insufficient-disk: 33279 MB free, 33280 MB required"},
      {"an asset above 32 GiB", {big}, 1 << 16, "asset qemu exceeds MAX_ASSET_BYTES"},
      {"an asset of exactly 32 GiB passes",
       {limit},
       1 << 16,
       "download qemu: HTTP 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    publish("m.json", "1.0.0", c.entries);
    use_manifest("m.json");
    test_.disk.set_free_bytes(c.free_mb * 1048576);
    auto failed = install();
    ASSERT_FALSE(failed) << c.what;
    EXPECT_THAT(failed.error(), StartsWith(c.error)) << c.what;
    // The entry at the limit passes the checks and does ask the server, so the assertions below do
    // not apply.
    if (c.error.starts_with("download")) continue;
    EXPECT_TRUE(asset_requests().empty()) << c.what;
    EXPECT_THAT(phases(test_.events()), ElementsAre("manifest:Fetching manifest")) << c.what;
    EXPECT_FALSE(fs::exists(root() / "installed.json")) << c.what;
    expect_nothing_outside();
  }
  // Exactly enough room passes.
  publish("m.json", "1.0.0", {qemu()});
  use_manifest("m.json");
  test_.disk.set_free_bytes(std::uint64_t{8192} * 1048576);
  EXPECT_TRUE(install());
}

TEST_F(Pipeline, AManifestWithNothingForThisPlatformInstallsAnEmptyRuntime) {
  Entry other = qemu();
  // Neither name matches here, the capitalised one included.
  other.platforms = R"(["Linux-x86_64","windows-x86_64"])";
  publish("m.json", "3.0.0", {other});
  use_manifest("m.json");
  auto empty = install();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->assets.empty());
  EXPECT_THAT(installed_file(), ::testing::HasSubstr("\"assets\": []"));
  EXPECT_THAT(phases(test_.events()), ElementsAre("manifest:Fetching manifest", "complete:Installed"));
  // With nothing to install the total is 0, not the opening event's 1.
  EXPECT_EQ(test_.events().back().progress, (AssetInstallProgress{"complete", {}, 0, 0, 0, 0, "Installed"}));
}

TEST_F(Pipeline, FailsOnTheManifestWithItsStepAndChangesNothing) {
  publish("m.json", "1.0.0", {qemu()});
  const std::pair<std::string, std::string> cases[] = {
      {"missing.json", "manifest http: HTTP 404 Not Found"},
      {"v-unsigned.json", "manifest signature: HTTP 404 Not Found"},
  };
  // A copy of the signed text under a name that has no .sig file.
  origin_->put("v-unsigned.json", read_text(origin_->www() / "m.json"));
  for (const auto& [name, error] : cases) {
    use_manifest(name);
    auto failed = install();
    ASSERT_FALSE(failed) << name;
    EXPECT_THAT(failed.error(), StartsWith(error));
    EXPECT_TRUE(asset_requests().empty());
    // is_empty throws on a missing path, so this also shows that the folder exists although the
    // manifest failed.
    EXPECT_TRUE(fs::is_empty(root() / "downloads"));
  }
  // Signed with a key that is not the manifest key.
  manager_ = mobile_asset_manager_new(root(), {origin_->url("m.json"), origin_->public_key("other")});
  EXPECT_THAT(install().error(), StartsWith("manifest signature: made with the key "));
}

TEST_F(Pipeline, RunsOneAtATime) {
  publish("m.json", "1.0.0", {adb()});
  use_manifest("m.json");
  {
    // The slot sets the busy flag and gives it back at the end of the block.
    auto slot = acquire_install_slot(manager_);
    ASSERT_TRUE(slot);
    EXPECT_EQ(install().error(), "asset install already in progress");
    EXPECT_TRUE(origin_->requests().empty());
  }
  EXPECT_TRUE(install());
  EXPECT_FALSE(*manager_->busy.lock());
  // A failed run clears the flag too.
  use_manifest("missing.json");
  EXPECT_FALSE(install());
  EXPECT_FALSE(*manager_->busy.lock());
  quorlane::testing::poison(manager_->busy);
  // The install refuses on a poisoned flag, unlike the background check, which takes it as free.
  EXPECT_EQ(install().error(), "assets busy lock");
}

}  // namespace
}  // namespace quorlane::mobile::assets
