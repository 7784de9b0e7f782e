// The mobile runtime's asset and diagnostics commands through the headless
// bridge: the real dispatcher and bodies over a host (fake children and
// clock) whose assets come from the HTTPS test server, a fresh runtime
// installed end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app_core.hpp"
#include "main/bridge_harness.hpp"
#include "mobile/assets/asset_origin.hpp"
#include "mobile/assets/pipeline.hpp"
#include "mobile/mobile_fixture.hpp"
#include "platform/linux/support.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One asset server is published for the whole suite, and each test sends commands to a new host
// that downloads from it. The first test takes a runtime from nothing through install, damage,
// repair and reset, each step resting on the files the step before left. The second holds the
// install slot and checks that the commands that change the runtime are refused without touching
// its state. Both judge by the text of the answers, and the first also by the files on disk.
HarnessAnswer ok(std::string json) { return {"ok", std::move(json)}; }
HarnessAnswer err(std::string text) { return {"err", std::move(text)}; }

class MobileAssetCommands : public ::testing::Test {
 protected:
  // Made once and shared, since the tests only download from it. It is deleted after the last
  // test, when no host uses it any more.
  static void SetUpTestSuite() {
    ensure_core_application();
    origin_ = new mobile::assets::testing::AssetOrigin();
    mobile::assets::testing::publish_runtime(*origin_);
  }
  static void TearDownTestSuite() { delete origin_; }

  void SetUp() override {
    // The order matters: build makes the host, the manifest's address is then set on that host,
    // and only after that is it handed to the harness.
    fixture_.build(mobile::assets::testing::origin_asset_side(*origin_));
    mobile::assets::testing::read_manifest_from(*fixture_.host, *origin_, "runtime-manifest.json");
    // The next line gives the host away, so the raw pointer is taken first. The second test
    // reaches the asset manager through it.
    host_ = fixture_.host.get();
    (void)harness_.handle().core().states().manage(std::move(fixture_.host));
  }
  HarnessAnswer send(const std::string& command) { return harness_.send_json(command, "{}"); }
  [[nodiscard]] fs::path runtime() const { return fixture_.base / "mobile" / "runtime"; }

  static mobile::assets::testing::AssetOrigin* origin_;
  // Declared before harness_, so the harness and the host it holds are destroyed first, while the
  // fixture's folders and fakes still exist.
  mobile::testing::HostFixture fixture_;
  mobile::MobileHost* host_ = nullptr;
  BridgeHarness harness_;
};

mobile::assets::testing::AssetOrigin* MobileAssetCommands::origin_ = nullptr;

TEST_F(MobileAssetCommands, AFreshRuntimeInstallsThroughTheBridge) {
  EXPECT_EQ(
      send("mobile_assets_status"),
      ok(R"({"phase":"idle","assetId":null,"bytesCompleted":0,"bytesTotal":0,"assetIndex":0,"assetCount":0,)"
         R"("message":null})"));
  // With nothing installed this is a plain null, while verify, which needs something to check, is
  // an error.
  EXPECT_EQ(send("mobile_assets_installed"), ok("null"));
  EXPECT_EQ(send("mobile_assets_verify"), err("not-installed"));
  // With nothing installed the check offers the published version; once that same version is
  // installed it answers null.
  EXPECT_EQ(send("mobile_assets_check_update"), ok(R"("1.4.0")"));
  const auto fresh = send("mobile_diagnostics_summary");
  EXPECT_THAT(fresh.value,
              HasSubstr(R"("missingAssets":["virtualization-engine","device-bridge","system-image"])"));

  EXPECT_EQ(send("mobile_runtime_install"), ok("null"));
  EXPECT_EQ(send("mobile_runtime_status"), ok(R"({"state":"installed","version":"1.4.0","detail":null})"));
  const auto installed = send("mobile_assets_installed");
  EXPECT_THAT(installed.value, StartsWith(R"({"runtime_version":"1.4.0","installed_at":)"));
  EXPECT_THAT(installed.value, HasSubstr(R"("last_repair_at":null,)"));
  EXPECT_THAT(installed.value, HasSubstr(R"("signature_verified":true,"assets":[{"id":"qemu","sha256":")"));
  // The closing brackets in the expected text pin the system image as the last asset in the list.
  EXPECT_THAT(installed.value,
              HasSubstr(R"("extractTo":"image","entryFile":"system-image.bin","compression":"raw"}]})"));
  // When complete, the index equals the count, 3 of 3, and the byte counters are back at 0.
  EXPECT_EQ(
      send("mobile_assets_status"),
      ok(R"({"phase":"complete","assetId":null,"bytesCompleted":0,"bytesTotal":0,"assetIndex":3,"assetCount":3,)"
         R"("message":"Installed"})"));
  // Running the unpacked program shows more than a checksum could: it was unpacked to the right
  // place and may be executed.
  auto version =
      platform::testing::run_tool({(runtime() / "qemu" / "bin" / "qemu-img").string(), "--version"});
  ASSERT_TRUE(version) << version.error();
  EXPECT_THAT(*version, StartsWith("qemu-img version"));

  EXPECT_EQ(send("mobile_assets_verify"), ok("[]"));
  EXPECT_EQ(send("mobile_assets_check_update"), ok("null"));
  const auto summary = send("mobile_diagnostics_summary");
  EXPECT_THAT(summary.value, HasSubstr(R"("health":{"level":"healthy","reason":null,)"));
  EXPECT_THAT(summary.value, HasSubstr(R"("missingAssets":[],"qemuPath":")" +
                                       (runtime() / "qemu" / "bin" / "qemu-img").string() + "\""));

  // One missing file is enough for verify to name its asset by id. Repair must bring it back, so
  // the next verify is empty.
  fs::remove(runtime() / "adb" / "adb");
  EXPECT_EQ(send("mobile_assets_verify"), ok(R"(["adb"])"));
  EXPECT_EQ(send("mobile_assets_repair"), ok("null"));
  EXPECT_EQ(send("mobile_assets_verify"), ok("[]"));
  EXPECT_THAT(send("mobile_assets_installed").value, HasSubstr(R"("last_repair_at":)"));
  // Each of these runs on a runtime that is already whole. They must succeed and end with the same
  // version installed and the adb file in place.
  EXPECT_EQ(send("mobile_assets_install"), ok("null"));
  EXPECT_EQ(send("mobile_runtime_update"), ok("null"));
  EXPECT_EQ(send("mobile_diagnostics_repair"), ok("null"));
  EXPECT_EQ(send("mobile_diagnostics_reset"), ok("null"));
  EXPECT_EQ(send("mobile_runtime_status"), ok(R"({"state":"installed","version":"1.4.0","detail":null})"));
  EXPECT_TRUE(fs::exists(runtime() / "adb" / "adb"));
}

TEST_F(MobileAssetCommands, FailuresAnswerWithTheirText) {
  // The slot is kept in a named variable so that it stays taken for the whole test; a temporary
  // would give it up at once.
  const auto running = mobile::assets::acquire_install_slot(host_->asset_manager);
  ASSERT_TRUE(running);
  const HarnessAnswer status = send("mobile_runtime_status");
  for (const char* command :
       {"mobile_runtime_install", "mobile_assets_install", "mobile_assets_repair", "mobile_runtime_update",
        "mobile_diagnostics_reset", "mobile_diagnostics_repair"}) {
    EXPECT_EQ(send(command), err("asset install already in progress")) << command;
    // Compared after each command, so a refusal that first changed the state is blamed on the
    // right command.
    EXPECT_EQ(send("mobile_runtime_status"), status) << command << " changed the state";
  }
  // The refused commands must also send nothing to the page: an install that did not begin has no
  // progress to report.
  EXPECT_TRUE(fixture_.sink->events().empty());
}

}  // namespace
}  // namespace quorlane::testing
