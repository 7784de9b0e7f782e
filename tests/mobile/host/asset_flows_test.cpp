// The flows around the pipeline on a real host (fake children and clock,
// recorded events) installing from the HTTPS test server: install, update,
// recovery, verification, the diagnostics reset, repair and summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "mobile/assets/asset_origin.hpp"
#include "mobile/assets/pipeline.hpp"
#include "mobile/commands/diagnostics_commands.hpp"
#include "mobile/host/asset_flows.hpp"
#include "mobile/host/runtime_state.hpp"
#include "mobile/mobile_fixture.hpp"
#include "platform/time.hpp"
#include "support/poison.hpp"

namespace quorlane::mobile::assets {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;
using platform::testing::write_text;
using testing::AssetOrigin;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

// Tests share one HTTPS origin, built once for the suite, while gtest creates a new fixture, and
// with it a new host and clock, for each test. A test calls host() to build a host that reads a
// chosen manifest, runs a flow on it, and then compares four places: the runtime state, the events
// in the sink, the files under runtime(), and the installed record in memory. Events pile up until
// f_.sink->clear(), so a test clears them right before the flow it wants to look at.
class Flows : public ::testing::Test {
 protected:
  // The order matters: publish() hashes and measures the files it names, so the archives and the
  // image have to be in place first.
  static void SetUpTestSuite() {
    origin_ = new AssetOrigin();
    const fs::path www = origin_->www();
    origin_->make_zip(www / "qemu.zip", R"([{"name":"bin/qemu-img","file":"/usr/bin/qemu-img","mode":493}])");
    origin_->make_zip(www / "adb.zip", R"([{"name":"adb","file":"/usr/bin/adb","mode":493}])");
    origin_->put("system.img", std::string(64 * 1024, 'i'));
    // The first two manifests differ in their version alone. The third names an archive that is
    // never put on the server, so its download ends in a 404.
    publish("m.json", "1.2.0", "qemu.zip");
    publish("m2.json", "2.0.0", "qemu.zip");
    publish("broken.json", "9.9.9", "missing.zip");
  }
  // The suite owns the origin through a plain pointer, and no test may delete it.
  static void TearDownTestSuite() { delete origin_; }

  // The three components from `qemu_file` (a 404 when it is not served).
  static void publish(const std::string& name, const std::string& version, const std::string& qemu_file) {
    // Doubled braces in the format are literal JSON braces, and single pairs take the arguments in
    // order.
    const auto entry = [](const std::string& id, const std::string& file, const std::string& compression,
                          const std::string& folder, const std::string& entry_file) {
      const fs::path path = origin_->www() / file;
      // A file that is not there cannot be hashed or measured. Its entry gets a hash of the right
      // length and a size of 10 instead, so the manifest still reads and the run fails at the
      // download, where the test wants it.
      const bool served = fs::exists(path);
      return fmt::format(R"({{"id":"{}","kind":"required","url":"{}","sha256":"{}","sizeBytes":{},)"
                         R"("compression":"{}","extractTo":"{}","entryFile":"{}"}})",
                         id, origin_->url(file), served ? testing::sha256_of(path) : std::string(64, '0'),
                         served ? fs::file_size(path) : 10, compression, folder, entry_file);
    };
    origin_->put(name, fmt::format(R"({{"runtimeVersion":"{}","publishedAt":"p","assets":[{},{},{}]}})",
                                   version, entry("qemu", qemu_file, "zip", "qemu", "bin/qemu-img"),
                                   entry("adb", "adb.zip", "zip", "adb", "adb"),
                                   entry("system-image", "system.img", "raw", "image", "system-image.bin")));
    // Signing comes after the manifest is put, since the signature has to fit the text being
    // served. Whoever puts a manifest again has to sign it again.
    origin_->sign(name);
  }

  // Can be called more than once in a test. The later host starts on the files the earlier one
  // left on disk, which is how tests put a failing manifest over a working runtime. From then on
  // they use the newer reference.
  MobileHost& host(const std::string& manifest = "m.json") {
    MobileHost& built = f_.build(testing::origin_asset_side(*origin_));
    testing::read_manifest_from(built, *origin_, manifest);
    return built;
  }
  [[nodiscard]] fs::path runtime() const { return f_.base / "mobile" / "runtime"; }
  [[nodiscard]] std::string detail() { return f_.host->state.lock()->detail.value_or("<none>"); }
  [[nodiscard]] std::string version() { return f_.host->state.lock()->version; }
  // The runtime events that are not progress records, as "kind state payload".
  [[nodiscard]] std::vector<std::string> flow_events() const {
    std::vector<std::string> out;
    for (const auto& event : f_.sink->events()) {
      const auto parsed = wire::parse_json(event.payload);
      if (!parsed) continue;
      const auto& payload = (*parsed)["payload"];
      // Progress records carry an object as payload, while the other runtime events carry null, a
      // string or a list. That difference is what separates them here.
      if (payload.is_object()) continue;
      // The payload is written as JSON, so a string keeps its quotes: an install reads as
      // runtime.installed installed "1.2.0".
      out.push_back(fmt::format("{} {} {}", (*parsed)["kind"].as_string(), (*parsed)["state"].as_string(),
                                wire::dump_json(payload)));
    }
    return out;
  }
  // The counterpart of flow_events(): it keeps the events with an object as payload, and keeps
  // them whole, so that kind and state can be checked as well.
  [[nodiscard]] std::vector<wire::Json> progress_events() const {
    std::vector<wire::Json> out;
    for (const auto& event : f_.sink->events()) {
      auto parsed = wire::parse_json(event.payload);
      if (parsed && (*parsed)["payload"].is_object()) out.push_back(*parsed);
    }
    return out;
  }
  // Reads the file anew at each call and does not ask the manager, so a test can tell what was
  // written to disk from what is held in memory. Text that does not parse gives an empty optional.
  [[nodiscard]] std::optional<InstalledManifest> installed_file() const {
    auto read = deserialize_installed_manifest(read_text(runtime() / "installed.json"));
    return read ? std::optional(*read) : std::nullopt;
  }

  // Static because the suite's set-up runs before any fixture exists. The request list lives on
  // between tests, so a test clears it before it looks at what was fetched.
  static AssetOrigin* origin_;
  mobile::testing::HostFixture f_;
};

AssetOrigin* Flows::origin_ = nullptr;

TEST_F(Flows, InstallMovesTheRuntimeToInstalledAndAnnouncesIt) {
  MobileHost& h = host();
  EXPECT_EQ(f_.state_name(), "uninstalled");
  // The install has to cope without this directory, and the snapshots directory has to exist when
  // it is done.
  fs::remove_all(f_.base / "mobile" / "instance");
  ASSERT_TRUE(install_runtime(h));
  EXPECT_EQ(f_.state_name(), "installed");
  EXPECT_EQ(version(), "1.2.0");
  EXPECT_EQ(detail(), "<none>");
  EXPECT_THAT(flow_events(),
              ElementsAre("runtime.started installing null", "runtime.installed installed \"1.2.0\""));
  const auto progress = progress_events();
  ASSERT_FALSE(progress.empty());
  // The state stays at installing through the whole run, even in the last record, whose kind is
  // already runtime.installed. The kind alone therefore does not tell a listener that the flow has
  // ended.
  for (const auto& event : progress) {
    EXPECT_EQ(event["state"], "installing");
    EXPECT_TRUE(event["detail"].is_null());
  }
  EXPECT_EQ(progress.front()["kind"], "runtime.updated");
  EXPECT_EQ(progress.back()["kind"], "runtime.installed");
  EXPECT_EQ(progress.back()["payload"]["phase"], "complete");
  EXPECT_EQ(h.state.lock()->logs.newest(1).at(0).message, "runtime installed v1.2.0");
  EXPECT_TRUE(fs::is_directory(h.paths.snapshots_dir));
  EXPECT_TRUE(missing_runtime_components(h).empty());
  EXPECT_EQ(resolve_adb_path(h), runtime() / "adb" / "adb");

  // The same install again: nothing changes but the times.
  f_.sink->clear();
  // Listeners get the same two events although the runtime was already in place, so they need not
  // tell a first install from a repeated one.
  ASSERT_TRUE(install_runtime(h));
  EXPECT_THAT(flow_events(),
              ElementsAre("runtime.started installing null", "runtime.installed installed \"1.2.0\""));
}

TEST_F(Flows, AFailedInstallNeedsRepairAndWritesNoLog) {
  MobileHost& h = host("broken.json");
  // Counted beforehand, because building the host may have logged something already.
  const std::size_t logs = h.state.lock()->logs.size();
  auto failed = install_runtime(h);
  ASSERT_FALSE(failed);
  // qemu is the first entry in the manifest, so its failure is the one reported. The same text
  // becomes the return value, the detail of the state and the payload of the event.
  EXPECT_EQ(failed.error(), "download qemu: HTTP 404 Not Found");
  // There was no runtime to fall back on, so the state ends at needs-repair. A failure over a
  // whole runtime returns to the state it found instead.
  EXPECT_EQ(f_.state_name(), "needs-repair");
  EXPECT_EQ(detail(), failed.error());
  EXPECT_THAT(flow_events(), ElementsAre("runtime.started installing null",
                                         "runtime.error needs-repair \"download qemu: HTTP 404 Not Found\""));
  EXPECT_EQ(h.state.lock()->logs.size(), logs);
  EXPECT_FALSE(fs::exists(runtime() / "installed.json"));
}

TEST_F(Flows, OnePipelineRunsAtATimeAndARefusedCallChangesNothing) {
  MobileHost& h = host();
  ASSERT_TRUE(install_runtime(h));
  write_text(h.paths.snapshots_dir / "snap-a.json", "{}");
  {
    // Takes the place of a running pipeline. The slot is given back when this variable leaves the
    // block, which lets the install after it go through.
    auto running = acquire_install_slot(h.asset_manager);
    ASSERT_TRUE(running);
    // Whatever else runs: the state it set stands, nothing is sent.
    set_runtime_state(h, RuntimeState::installing);
    // Cleared after the state is set, so that the check for no events covers just the five refused
    // calls.
    f_.sink->clear();
    // The five flows share one signature, so one loop holds them all to the same refusal.
    const std::pair<const char*, Status (*)(MobileHost&)> flows[] = {
        {"install", install_runtime},         {"recovery", recover_runtime},
        {"update", update_runtime},           {"reset", reset_and_install_runtime},
        {"repair", stop_and_recover_runtime},
    };
    for (const auto& [what, flow] : flows) {
      SCOPED_TRACE(what);
      EXPECT_EQ(flow(h).error(), "asset install already in progress");
      EXPECT_EQ(f_.state_name(), "installing");
      EXPECT_EQ(detail(), "<none>");
    }
    EXPECT_TRUE(f_.sink->events().empty());
    // The reset is the flow with something to lose: it has to get the slot before it deletes
    // snapshots or the installed record.
    EXPECT_TRUE(fs::exists(h.paths.snapshots_dir / "snap-a.json")) << "a reset removes nothing";
    EXPECT_TRUE(read_installed_manifest(*h.asset_manager));
  }
  EXPECT_TRUE(install_runtime(h));
  EXPECT_EQ(f_.state_name(), "installed");
}

TEST_F(Flows, RecoveryReinstallsAndStampsTheRepair) {
  MobileHost& h = host();
  ASSERT_TRUE(install_runtime(h));
  fs::remove(runtime() / "adb" / "adb");
  // Components have names of their own: the asset with the id adb is reported as device-bridge,
  // not under its id.
  EXPECT_EQ(missing_runtime_components(h), std::vector<std::string>{"device-bridge"});
  // Moves the repair time away from the install time, so that a stamp left over from the install
  // could not pass for it.
  f_.clock.advance(std::chrono::seconds(5));
  f_.sink->clear();
  ASSERT_TRUE(recover_runtime(h));
  EXPECT_EQ(f_.state_name(), "installed");
  EXPECT_THAT(flow_events(),
              ElementsAre("recovery.started recovering null", "recovery.completed installed null"));
  EXPECT_TRUE(missing_runtime_components(h).empty());
  const std::int64_t now = platform::millis_since_epoch(f_.clock.wall_now());
  // The fake clock stands still unless it is advanced, so the stamp can be compared exactly. File
  // and memory are checked separately because both have to carry it.
  EXPECT_EQ(installed_file()->last_repair_at, now);
  EXPECT_EQ(read_installed_manifest(*h.asset_manager)->last_repair_at, now);

  // The next install writes a fresh record without a repair time.
  ASSERT_TRUE(install_runtime(h));
  EXPECT_FALSE(installed_file()->last_repair_at);

  // A failed recovery changes installed.json not at all.
  const std::string before = read_text(runtime() / "installed.json");
  MobileHost& broken = host("broken.json");
  // With qemu gone the recovery has to download it, and this manifest leads to a 404. The runtime
  // is not whole afterwards either, hence needs-repair and not a return to installed.
  fs::remove(runtime() / "qemu" / "bin" / "qemu-img");
  auto failed = recover_runtime(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(f_.state_name(), "needs-repair");
  EXPECT_EQ(read_text(runtime() / "installed.json"), before);
}

TEST_F(Flows, UpdateRunsThePipelineWhateverTheVersion) {
  MobileHost& h = host("m2.json");
  // Nothing is installed at this point, and the update still brings a full runtime. It announces
  // itself with a single event and, unlike an install, sends none at its start.
  ASSERT_TRUE(update_runtime(h));
  EXPECT_EQ(f_.state_name(), "installed");
  EXPECT_EQ(version(), "2.0.0");
  EXPECT_THAT(flow_events(), ElementsAre("runtime.updated installed \"2.0.0\""));
  f_.sink->clear();
  // The version is already 2.0.0. The update does not stop at that and reports once more.
  ASSERT_TRUE(update_runtime(h));
  EXPECT_THAT(flow_events(), ElementsAre("runtime.updated installed \"2.0.0\""));

  MobileHost& broken = host("broken.json");
  f_.sink->clear();
  EXPECT_FALSE(update_runtime(broken));
  EXPECT_EQ(f_.state_name(), "installed") << "the runtime it found is back, and whole";
  // The error event carries the state the flow went back to, so a listener sees installed and the
  // reason together.
  EXPECT_THAT(flow_events(), ElementsAre("runtime.error installed \"download qemu: HTTP 404 Not Found\""));
}

// Files may grow to `bytes` only while it lives: a write past that fails
// with EFBIG as a full disk fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // By default SIGXFSZ ends the process. Once it is ignored, the write that goes too far returns
    // EFBIG, which the pipeline can report.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    // Only the soft limit is lowered. The hard limit stays, because an ordinary process may lower
    // it but not raise it again, and the destructor has to restore what was there.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // A copy would put the old limit back at its own end, while the other object still counts on the
  // lower one.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // The limit goes back before the signal handler does. The other way round, a large write in
  // between would end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit before_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(Flows, AFailedRunLeavesAWholeRuntimeAsItFoundItAndNamesItsStep) {
  // What a run that fails on the way writes: a bigger image, and a qemu
  // whose archive unpacks to far more than it weighs.
  origin_->put("system-big.img", std::string(256 * 1024, 'b'));
  // A mebibyte of zeros packs into very little, so the archive downloads within the 128 KiB limit
  // and goes over it only when it is unpacked. That moves the failure from the download step to
  // the extract step.
  origin_->put("zeros.bin", std::string(1024 * 1024, '\0'));
  origin_->make_zip(origin_->www() / "qemu-big.zip", R"([{"name":"bin/qemu-img","file":")" +
                                                         (origin_->www() / "zeros.bin").string() + R"("}])");
  // Works like publish(), but lets the image vary as well and expects each file to exist, since it
  // hashes and measures them without asking.
  const auto publish_with = [](const std::string& name, const std::string& qemu, const std::string& image) {
    const auto entry = [](const std::string& id, const std::string& file, const std::string& compression,
                          const std::string& folder, const std::string& entry_file) {
      const fs::path path = origin_->www() / file;
      return fmt::format(R"({{"id":"{}","kind":"required","url":"{}","sha256":"{}","sizeBytes":{},)"
                         R"("compression":"{}","extractTo":"{}","entryFile":"{}"}})",
                         id, origin_->url(file), testing::sha256_of(path), fs::file_size(path), compression,
                         folder, entry_file);
    };
    origin_->put(name, fmt::format(R"({{"runtimeVersion":"3.0.0","publishedAt":"p","assets":[{},{},{}]}})",
                                   entry("qemu", qemu, "zip", "qemu", "bin/qemu-img"),
                                   entry("adb", "adb.zip", "zip", "adb", "adb"),
                                   entry("system-image", image, "raw", "image", "system-image.bin")));
    origin_->sign(name);
  };
  // The limit of 128 KiB lies between the ordinary image of 64 KiB and this one of 256 KiB, so the
  // big image breaks off halfway through its download.
  publish_with("big-image.json", "qemu.zip", "system-big.img");
  publish_with("big-qemu.json", "qemu-big.zip", "system.img");

  MobileHost& h = host();
  ASSERT_TRUE(install_runtime(h));
  // The files are whole, yet the state says otherwise and has a detail of its own. A flow that
  // fell back to a fixed state, or left its own error as the detail, would show up.
  set_runtime_state(h, RuntimeState::needs_repair, "runtime process exited");
  const std::string record = read_text(runtime() / "installed.json");

  struct Case {
    const char* what;
    std::string manifest_url;  // empty: the origin's
    std::string manifest;
    // Takes the flow as a function pointer, so that install, update and recovery go through the
    // same checks.
    Status (*flow)(MobileHost&);
    std::string error;  // its beginning
  };
  const Case cases[] = {
      {"an update whose server is down", "https://127.0.0.1:9/m.json", "", update_runtime,
       "manifest fetch: "},
      {"an install whose server is down", "https://127.0.0.1:9/m.json", "", install_runtime,
       "manifest fetch: "},
      {"a repair whose server is down", "https://127.0.0.1:9/m.json", "", recover_runtime,
       "manifest fetch: "},
      {"an update that fills the disk as it downloads", "", "big-image.json", update_runtime,
       "download system-image: File too large (os error 27)"},
      {"an install that fills the disk as it unpacks", "", "big-qemu.json", install_runtime,
       "extract qemu: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Either the host reads a manifest from the origin, or its manager is replaced by one whose
    // address does not answer. The key stays the same, so the fetch is what differs.
    if (c.manifest_url.empty()) {
      testing::read_manifest_from(h, *origin_, c.manifest);
    } else {
      h.asset_manager =
          mobile_asset_manager_new(h.paths.runtime_dir, {c.manifest_url, origin_->public_key()});
    }
    f_.sink->clear();
    Status failed;
    {
      // The limit applies to the whole process, so it lives in a block around the flow alone. The
      // result is declared outside to outlast it, and the checks run with the old limit.
      FileSizeLimit room(128 * 1024);
      failed = c.flow(h);
    }
    ASSERT_FALSE(failed);
    // Just the beginning is compared, because the rest of a connection error depends on the
    // system.
    EXPECT_THAT(failed.error(), StartsWith(c.error));
    EXPECT_EQ(f_.state_name(), "needs-repair") << "the state it found";
    EXPECT_EQ(detail(), "runtime process exited");
    // Searches the list because the flows differ: install and recovery also send an event when
    // they start, the update does not.
    EXPECT_THAT(flow_events(), Contains(StartsWith("runtime.error needs-repair \"" + c.error)));
    EXPECT_TRUE(missing_runtime_components(h).empty());
    // The two disk cases offered version 3.0.0. The record still has to be the one from before,
    // byte for byte.
    EXPECT_EQ(read_text(runtime() / "installed.json"), record);
  }
  // The same failure from another starting point: the state comes back as installed, which shows
  // that it is restored and not simply set to needs-repair.
  set_runtime_state(h, RuntimeState::installed);
  h.asset_manager = mobile_asset_manager_new(h.paths.runtime_dir, {"https://127.0.0.1:9/m.json", ""});
  EXPECT_FALSE(update_runtime(h));
  EXPECT_EQ(f_.state_name(), "installed");
}

TEST_F(Flows, VerificationLooksForEveryEntryFile) {
  MobileHost& h = host();
  // Without an install there is nothing to verify. The call fails with a fixed reason and sends no
  // event.
  EXPECT_EQ(verify_runtime_assets(h).error(), "not-installed");
  EXPECT_TRUE(f_.sink->events().empty());

  ASSERT_TRUE(install_runtime(h));
  // Despite its name this holds the time of the last verification, as the install wrote it.
  const auto installed_at = installed_file()->last_verified_at;
  fs::remove(runtime() / "adb" / "adb");
  f_.clock.advance(std::chrono::seconds(7));
  f_.sink->clear();
  // The call itself succeeds and returns what it found, by asset id: adb here, where
  // missing_runtime_components() would say device-bridge.
  EXPECT_THAT(verify_runtime_assets(h).value(), ElementsAre("adb"));
  const auto progress = progress_events();
  // One record for each asset, and the raw image's file read whole.
  ASSERT_EQ(progress.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(progress[i]["kind"], "runtime.updated");
    EXPECT_EQ(progress[i]["payload"]["phase"], "verify");
    // For i from 0 to 3 this gives 1, 2, 3, 3: the fourth record belongs to the third asset, whose
    // content is read after its entry file was found.
    EXPECT_EQ(progress[i]["payload"]["assetIndex"], std::min<std::size_t>(i + 1, 3));
    EXPECT_EQ(progress[i]["payload"]["assetCount"], 3);
    EXPECT_TRUE(progress[i]["payload"]["message"].is_null());
  }
  EXPECT_EQ(progress[3]["payload"]["assetId"], "system-image");
  // A record of the content read counts bytes, and both figures are the full 65536 of the image.
  EXPECT_EQ(progress[3]["payload"]["bytesCompleted"], 64 * 1024);
  EXPECT_EQ(progress[3]["payload"]["bytesTotal"], 64 * 1024);
  EXPECT_THAT(flow_events(), ElementsAre("runtime.needs_repair installed [\"adb\"]"));
  // A verification that finds something missing leaves the old time in place, although the clock
  // has moved on by seven seconds.
  EXPECT_EQ(installed_file()->last_verified_at, installed_at);
  EXPECT_EQ(read_asset_progress(*h.asset_manager).assetIndex, 3u);
  // The event is called runtime.needs_repair, but the state is not changed: verifying reports and
  // leaves the repair to another flow.
  EXPECT_EQ(f_.state_name(), "installed");

  ASSERT_TRUE(recover_runtime(h));
  f_.clock.advance(std::chrono::seconds(7));
  f_.sink->clear();
  EXPECT_TRUE(verify_runtime_assets(h).value().empty());
  EXPECT_THAT(flow_events(), ElementsAre("runtime.ready installed \"verified\""));
  // With nothing missing the time is stamped, and it is the time of this call, not that of the
  // recovery before it.
  EXPECT_EQ(installed_file()->last_verified_at, platform::millis_since_epoch(f_.clock.wall_now()));

  // A record behind a poisoned lock cannot be read and counts as not installed, even though the
  // files on disk are whole.
  quorlane::testing::poison(h.asset_manager->installed_manifest);
  EXPECT_EQ(verify_runtime_assets(h).error(), "not-installed");
}

TEST_F(Flows, AnAlteredRawAssetIsNamedByVerifyAndRestoredByRepair) {
  MobileHost& h = host();
  ASSERT_TRUE(install_runtime(h));
  const fs::path image = runtime() / "image" / "system-image.bin";
  const std::string original = read_text(image);
  {
    // The first bytes overwritten in place: same size, same entry file.
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    // The stream was opened for reading and writing, which does not truncate the file. It closes
    // at the end of the block, so the bytes are written before the verification reads them.
    file.write("XXXX", 4);
  }
  f_.sink->clear();
  EXPECT_THAT(verify_runtime_assets(h).value(), ElementsAre("system-image"));
  EXPECT_THAT(flow_events(), ElementsAre("runtime.needs_repair installed [\"system-image\"]"));

  // An archive's files are checked for their entry file only: an altered
  // adb goes unseen, as before.
  write_text(runtime() / "adb" / "adb", "altered");
  // Leaves the recovery's own requests in the list, without those of the first install.
  origin_->clear_requests();
  ASSERT_TRUE(recover_runtime(h));
  EXPECT_EQ(read_text(image), original);
  const auto fetched = origin_->requests();
  // The space after the name ends the path, so a longer name with the same beginning would not
  // match.
  EXPECT_THAT(fetched, Contains(StartsWith("/system.img ")));
  EXPECT_THAT(fetched, Not(Contains(StartsWith("/adb.zip ")))) << "what still matches is kept";
  f_.sink->clear();
  EXPECT_TRUE(verify_runtime_assets(h).value().empty());
  EXPECT_THAT(flow_events(), ElementsAre("runtime.ready installed \"verified\""));

  // A plain install reuses what is there without reading it again.
  {
    // The image is altered the same way once more, now to show how an install differs from a
    // recovery: the recovery compared the content and fetched the file, the install does not ask
    // for it.
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.write("XXXX", 4);
  }
  origin_->clear_requests();
  ASSERT_TRUE(install_runtime(h));
  EXPECT_THAT(origin_->requests(), Not(Contains(StartsWith("/system.img "))));
}

TEST_F(Flows, AResetWithoutAManifestRemovesNothing) {
  MobileHost& h = host();
  ASSERT_TRUE(install_runtime(h));
  write_text(h.paths.snapshots_dir / "snap-manual-1.json", "{}");
  write_text(h.paths.overlay_path, "disk");
  const std::string record = read_text(runtime() / "installed.json");
  // No manifest of this name is ever put, so the reset fails at its very first fetch. It has to
  // have the manifest in hand before it removes anything.
  MobileHost& offline = host("not-published.json");
  f_.sink->clear();
  const auto reset = reset_and_install_runtime(offline);
  ASSERT_FALSE(reset);
  EXPECT_THAT(reset.error(), StartsWith("manifest http: HTTP 404"));
  EXPECT_EQ(f_.state_name(), "installed");
  // Not even runtime.stopped was sent, so the flow gave up before it stopped the runtime.
  EXPECT_TRUE(f_.sink->events().empty());
  EXPECT_TRUE(fs::exists(offline.paths.snapshots_dir / "snap-manual-1.json"));
  EXPECT_EQ(read_text(offline.paths.overlay_path), "disk");
  EXPECT_EQ(read_text(runtime() / "installed.json"), record);
  EXPECT_TRUE(missing_runtime_components(offline).empty());
  // The record in memory has to survive as well as the file, or the host would take itself for
  // uninstalled.
  EXPECT_TRUE(read_installed_manifest(*offline.asset_manager));
}

TEST_F(Flows, TheDiagnosticsResetWipesAndInstallsAfresh) {
  MobileHost& h = host();
  ASSERT_TRUE(install_runtime(h));
  write_text(h.paths.snapshots_dir / "snap-manual-1.json", "{}");
  write_text(h.paths.overlay_path, "disk");
  // A file in the downloads folder that no manifest names. The reset is expected to leave that
  // folder alone.
  write_text(runtime() / "downloads" / "kept.bin", "x");
  f_.sink->clear();
  ASSERT_TRUE(reset_and_install_runtime(h));
  EXPECT_EQ(f_.state_name(), "installed");
  EXPECT_FALSE(fs::exists(h.paths.snapshots_dir / "snap-manual-1.json"));
  EXPECT_FALSE(fs::exists(h.paths.overlay_path));
  // The snapshots are gone, but their directory is there again for the next one.
  EXPECT_TRUE(fs::is_directory(h.paths.snapshots_dir));
  EXPECT_TRUE(fs::exists(runtime() / "downloads" / "kept.bin"));
  // The order tells the course of the reset: stop, remove, then the same two events as an ordinary
  // install. The stop still reports installed, since the state changes only with the removal.
  EXPECT_THAT(flow_events(),
              ElementsAre("runtime.stopped installed null", "runtime.removed uninstalled null",
                          "runtime.started installing null", "runtime.installed installed \"1.2.0\""));
  EXPECT_TRUE(missing_runtime_components(h).empty());
}

TEST_F(Flows, TheDiagnosticsRepairStopsAndRecovers) {
  MobileHost& h = host();
  ASSERT_TRUE(install_runtime(h));
  f_.sink->clear();
  ASSERT_TRUE(stop_and_recover_runtime(h));
  // runtime.stopped comes first even though this test never started the runtime. What follows are
  // the events of a plain recovery.
  EXPECT_THAT(flow_events(), ElementsAre("runtime.stopped installed null", "recovery.started recovering null",
                                         "recovery.completed installed null"));
  // The stamp shows that the repair goes through the recovery, since an install leaves this field
  // empty.
  EXPECT_TRUE(installed_file()->last_repair_at);
}

TEST_F(Flows, TheSummaryNamesWhatIsMissingAndWhereThingsAre) {
  MobileHost& h = host();
  // Compared as JSON text, so the names and the order of the keys are held fixed too. The same
  // text of missing components appears as the detail of the status and as the reason of the
  // health.
  const std::string fresh = wire::to_json(gather_diagnostics_summary(h));
  const std::string log = h.paths.log_file.string();
  EXPECT_THAT(
      fresh,
      StartsWith(R"({"status":{"state":"uninstalled","version":"1.0.0",)"
                 R"("detail":"missing:virtualization-engine,device-bridge,system-image"},)"
                 R"("health":{"level":"needs-repair",)"
                 R"("reason":"missing:virtualization-engine,device-bridge,system-image","lastCheckAt":)"));
  // Paths of absent components are null and not empty strings. The closing brace in the expected
  // text makes logFile the last key of the summary.
  EXPECT_THAT(
      fresh, ::testing::HasSubstr(
                 R"("snapshots":[],"missingAssets":["virtualization-engine","device-bridge","system-image"],)"
                 R"("qemuPath":null,"adbPath":null,"systemImagePath":null,"logFile":")" +
                 log + "\"}"));
  EXPECT_THAT(fresh,
              ::testing::HasSubstr(R"("resources":{"ramMbAllocated":4096,"ramMbUsed":0,"cpuPercent":0.0,)"));

  ASSERT_TRUE(install_runtime(h));
  f_.clock.advance(std::chrono::seconds(3));
  const MobileDiagnosticsSummary installed = gather_diagnostics_summary(h);
  EXPECT_EQ(installed.health.level, "healthy");
  EXPECT_FALSE(installed.health.reason);
  // The health check is made when the summary is asked for: the clock moved three seconds after
  // the install, and the time follows it.
  EXPECT_EQ(installed.health.last_check_at, platform::millis_since_epoch(f_.clock.wall_now()));
  EXPECT_TRUE(installed.missingAssets.empty());
  EXPECT_EQ(installed.qemuPath, (runtime() / "qemu" / "bin" / "qemu-img").string());
  EXPECT_EQ(installed.systemImagePath, (runtime() / "image" / "system-image.bin").string());

  // One component taken away changes the list, its own path and the reason, without a flow running
  // in between. The summary looks at the files each time.
  fs::remove(runtime() / "adb" / "adb");
  const MobileDiagnosticsSummary no_adb = gather_diagnostics_summary(h);
  EXPECT_THAT(no_adb.missingAssets, ElementsAre("device-bridge"));
  EXPECT_FALSE(no_adb.adbPath);
  EXPECT_EQ(no_adb.health.reason, "missing:device-bridge");

  // Makes the runtime whole first, so that what the next summary complains about comes from the
  // poisoned lock alone.
  ASSERT_TRUE(recover_runtime(h));
  quorlane::testing::poison(h.state);
  // A poisoned state does not make the summary fail. It still returns one, with needs-repair as
  // the state and the lock as the reason in both places.
  const MobileDiagnosticsSummary poisoned = gather_diagnostics_summary(h);
  EXPECT_EQ(poisoned.status.state, "needs-repair");
  EXPECT_EQ(poisoned.status.detail, "state lock poisoned");
  EXPECT_EQ(poisoned.health.reason, "state lock poisoned");
  EXPECT_EQ(poisoned.resources.gpu_mode, "none");
  EXPECT_TRUE(poisoned.missingAssets.empty());
}

}  // namespace
}  // namespace quorlane::mobile::assets
