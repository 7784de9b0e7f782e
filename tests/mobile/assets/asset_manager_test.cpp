// The asset manager on real folders: what it creates and holds at start,
// its settings, the installed components it finds, and its locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>

#include "mobile/assets/asset_manager.hpp"
#include "platform/linux/support.hpp"
#include "support/poison.hpp"
#include "support/scoped_env.hpp"

namespace quorlane::mobile::assets {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;
using platform::testing::TempDir;
using platform::testing::write_text;

using testing::ScopedEnv;

// The fields around the assets get fixed values, so that two records built from the same assets
// compare equal and a test states only the assets it is about.
InstalledManifest record_of(std::vector<InstalledAsset> assets) {
  InstalledManifest m;
  m.runtime_version = "1.0.0";
  m.installed_at = 10;
  m.last_verified_at = 10;
  m.signature_verified = true;
  m.assets = std::move(assets);
  return m;
}

// Passed in by hand, so that variables in the environment of the test run cannot change the tests
// that are not about them.
MobileAssetSettings settings() { return {"https://127.0.0.1/m.json", ""}; }

TEST(AssetManager, CreatesItsFoldersAndStartsIdleWithNothingInstalled) {
  TempDir dir;
  // Neither of the two folders exists yet, so the manager has to create the whole chain above
  // "downloads".
  const fs::path root = dir.path() / "mobile" / "runtime";
  auto manager = mobile_asset_manager_new(root, settings());
  EXPECT_TRUE(fs::is_directory(root / "downloads"));
  EXPECT_EQ(manager->installed_path, root / "installed.json");
  EXPECT_EQ(manager->downloads_dir, root / "downloads");
  EXPECT_FALSE(read_installed_manifest(*manager));
  EXPECT_EQ(read_asset_progress(*manager), AssetInstallProgress{});
  // The exact text is pinned because others read it: an absent asset id or message is written as
  // null, not left out.
  EXPECT_EQ(
      serialize_install_progress(read_asset_progress(*manager)),
      R"({"phase":"idle","assetId":null,"bytesCompleted":0,"bytesTotal":0,"assetIndex":0,"assetCount":0,)"
      R"("message":null})");
  // The guard lives until the end of its statement, so the lock is free again before the next line
  // takes it.
  EXPECT_FALSE(manager->busy.lock().poisoned());
  EXPECT_FALSE(*manager->busy.lock());
  EXPECT_EQ(installed_component_paths(*manager), InstalledComponentPaths{});
}

TEST(AssetManager, HoldsAValidInstalledFileAndLeavesARejectedOneAlone) {
  TempDir dir;
  const InstalledManifest record = record_of({{"qemu", "ab", 1, "qemu", "bin/qemu-img"}});
  ASSERT_TRUE(save_installed_manifest(dir.path() / "installed.json", record));
  // A new manager is made over the same folder, so the record must have come from the file and not
  // from memory.
  EXPECT_EQ(read_installed_manifest(*mobile_asset_manager_new(dir.path(), settings())), record);

  // An empty file, an object without the required fields, one behind a byte order mark, and a good
  // record with one character too many. Each reads as nothing installed, and the file keeps its
  // bytes, since starting up must not destroy what it cannot read.
  for (const std::string& bytes : {std::string(""), std::string("{}"), std::string("\xEF\xBB\xBF{}"),
                                   serialize_installed_manifest(record) + "x"}) {
    write_text(dir.path() / "installed.json", bytes);
    EXPECT_FALSE(read_installed_manifest(*mobile_asset_manager_new(dir.path(), settings()))) << bytes;
    EXPECT_EQ(read_text(dir.path() / "installed.json"), bytes);
  }
}

TEST(AssetManager, RemovesTheTemporariesOfADeadWriterOnly) {
  TempDir dir;
  const pid_t child = ::fork();
  // _exit leaves at once, without running the parent's exit handlers or gtest's own ending in the
  // child. The wait below is needed as well: until the child is reaped its process id still
  // exists, and its file would seem to belong to a living writer.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const fs::path dead = dir.path() / fmt::format(".installed.json.tmp-{}-0", child);
  // The parent of the test is a process that is certain to be running and is not the test itself,
  // so its file stands for another writer at work.
  const fs::path alive = dir.path() / fmt::format(".installed.json.tmp-{}-0", ::getppid());
  write_text(dead, "{");
  write_text(alive, "{");
  // This name carries no process id, so nothing says whose it is, and it stays.
  write_text(dir.path() / "installed.json.tmp", "{");
  (void)mobile_asset_manager_new(dir.path(), settings());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(dir.path() / "installed.json.tmp"));
}

TEST(AssetManager, TakesItsSettingsFromTheEnvironmentOnce) {
  TempDir dir;
  const MobileAssetSettings built_in = built_in_asset_settings();
  EXPECT_THAT(built_in.manifest_url, ::testing::StartsWith("https://"));
  EXPECT_THAT(built_in.manifest_url, ::testing::EndsWith("/mobile/runtime-manifest.json"));
  {
    // Each block sets the variables for its own check and ends before the next. A null value
    // stands for a variable that is not set, which gives the built-in address.
    ScopedEnv url(std::string(kManifestUrlVariable), nullptr);
    EXPECT_EQ(mobile_asset_manager_new(dir.path())->manifest_url, built_in.manifest_url);
  }
  {
    // Set but empty is a choice of its own and is kept, not replaced by the built-in address.
    ScopedEnv url(std::string(kManifestUrlVariable), "");
    EXPECT_EQ(mobile_asset_manager_new(dir.path())->manifest_url, "");
  }
  {
    // The value is taken as it stands, with its blanks; creating the manager does not trim or
    // check it.
    ScopedEnv url(std::string(kManifestUrlVariable), "  https://h/m.json ");
    ScopedEnv key(std::string(kManifestKeyVariable), "a2V5");
    auto manager = mobile_asset_manager_new(dir.path());
    EXPECT_EQ(manager->manifest_url, "  https://h/m.json ");
    EXPECT_EQ(manager->manifest_public_key, "a2V5");
  }
  {
    // 0xff is not valid UTF-8, so the value cannot be used as text and counts as not set.
    ScopedEnv url(std::string(kManifestUrlVariable), "https://h/\xff");
    EXPECT_EQ(mobile_asset_manager_new(dir.path())->manifest_url, built_in.manifest_url);
  }
}

TEST(AssetManager, FindsThePresentInstalledComponents) {
  TempDir dir;
  const fs::path root = dir.path();
  write_text(root / "q1" / "qemu-img", "a");
  write_text(root / "adb" / "adb", "b");
  fs::create_directories(root / "image" / "system.img");  // a folder counts as present
  // This file lies in the root itself, where the record "q1/.." with "escape" leads. It exists, so
  // only the rule on paths can keep it out of the result.
  write_text(root / "escape", "c");
  auto manager = mobile_asset_manager_new(root, settings());

  struct Case {
    const char* what;
    std::vector<InstalledAsset> assets;
    InstalledComponentPaths expected;
  };
  // Each row replaces the whole record. For a repeated id the last entry whose file is present
  // wins: with both there it is q1, and with q2 missing it is still q1. Ids are compared letter by
  // letter, so "QEMU" is not "qemu".
  const Case cases[] = {
      {"all three",
       {{"qemu", "", 0, "q1", "qemu-img"},
        {"adb", "", 0, "adb", "adb"},
        {"system-image", "", 0, "image", "system.img"}},
       {root / "q1" / "qemu-img", root / "adb" / "adb", root / "image" / "system.img"}},
      {"the later of two present",
       {{"qemu", "", 0, "adb", "adb"}, {"qemu", "", 0, "q1", "qemu-img"}},
       {root / "q1" / "qemu-img", {}, {}}},
      {"the earlier when the later is missing",
       {{"qemu", "", 0, "q1", "qemu-img"}, {"qemu", "", 0, "q2", "x"}},
       {root / "q1" / "qemu-img", {}, {}}},
      {"ids with letter case and other ids",
       {{"QEMU", "", 0, "q1", "qemu-img"}, {"tools", "", 0, "adb", "adb"}},
       {}},
      {"records that break the path rules",
       {{"qemu", "", 0, "q1/..", "escape"}, {"adb", "", 0, "/", "etc/hostname"}},
       {}},
      {"everything missing", {{"qemu", "", 0, "gone", "x"}, {"adb", "", 0, "adb", "nope"}}, {}},
  };
  // The record is changed in memory under its lock and not on disk. The paths are worked out anew
  // from that record at each call, so one manager serves all rows.
  for (const Case& c : cases) {
    *manager->installed_manifest.lock() = record_of(c.assets);
    EXPECT_EQ(installed_component_paths(*manager), c.expected) << c.what;
  }
  // Comes last, since the lock stays poisoned. A poisoned record reads as nothing installed and no
  // exception reaches the caller.
  testing::poison(manager->installed_manifest);
  EXPECT_EQ(installed_component_paths(*manager), InstalledComponentPaths{});
  EXPECT_FALSE(read_installed_manifest(*manager));
}

TEST(AssetManager, APoisonedProgressReadsIdle) {
  TempDir dir;
  auto manager = mobile_asset_manager_new(dir.path(), settings());
  *manager->progress.lock() = AssetInstallProgress{"download", "qemu", 1, 2, 0, 1, std::nullopt};
  // Read once before the poisoning, so that the idle answer after it cannot come from progress
  // that was never stored.
  EXPECT_EQ(read_asset_progress(*manager).phase, "download");
  testing::poison(manager->progress);
  EXPECT_EQ(read_asset_progress(*manager), AssetInstallProgress{});
}

TEST(InstalledManifestSave, WritesWholeFilesAndCreatesNoFolder) {
  TempDir dir;
  const InstalledManifest record = record_of({{"adb", "ab", 7, "adb", "adb"}});
  const fs::path path = dir.path() / "installed.json";
  ASSERT_TRUE(save_installed_manifest(path, record));
  const std::string first = read_text(path);
  // Saving over an existing file must work, and the same record must give the same bytes.
  ASSERT_TRUE(save_installed_manifest(path, record));
  EXPECT_EQ(read_text(path), first);
  EXPECT_EQ(first, serialize_installed_manifest(record));
  EXPECT_EQ(fs::directory_iterator(dir.path())->path(), path);  // no temporary left

  // The folder is missing, and error 2 is "no such file or directory". Making folders is the
  // manager's task at start; a save that did it as well could bring back a folder that had been
  // removed.
  auto failed = save_installed_manifest(dir.path() / "gone" / "installed.json", record);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::HasSubstr("(os error 2)"));
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

}  // namespace
}  // namespace quorlane::mobile::assets
