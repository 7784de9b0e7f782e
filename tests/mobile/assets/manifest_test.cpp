// The signed runtime manifest from the HTTPS test server, the update check
// and its background task on a fake scheduler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "mobile/assets/asset_origin.hpp"
#include "mobile/assets/manifest_fetch.hpp"
#include "platform/time.hpp"
#include "support/poison.hpp"

namespace quorlane::mobile::assets {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;
using platform::testing::TempDir;
using testing::AssetOrigin;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::TestServices;

// Runs a signed manifest through fetch, signature check and parse against a local HTTPS server,
// then tests the update check built on that fetch and the timer task built on the check. One
// server lives for the whole suite and is filled once with good and damaged documents, while each
// test has its own folder and services. Managers made within one test share that folder by
// default, so a record saved through one stays on disk for the next.
constexpr const char* kManifest =
    R"({"runtimeVersion":"2.0.0","publishedAt":"2025-06-01","notes":null,"assets":[)"
    R"({"id":"adb","kind":"optional","url":"https://h/adb.zip","sha256":"ab","sizeBytes":5,"compression":"zip",)"
    R"("extractTo":"adb","entryFile":"adb"}]})";

class Manifest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = new AssetOrigin();
    publish("m.json", kManifest);
    publish("legacy.json", kManifest, "good", true);
    publish("other-key.json", kManifest, "other");
    // Properly signed, so the fetch gets past the signature and fails in the parser on the absent
    // field.
    publish("broken.json", R"({"runtimeVersion":"2.0.0","assets":[]})");
    publish("no-sig.json", kManifest);
    // Takes away the signature that publish just made, so its request ends in a 404 while the
    // manifest itself is served.
    fs::remove(origin_->www() / "no-sig.json.sig");
    publish("tampered.json", kManifest);
    // Replaces the body after signing: one trailing space is enough to make the signature wrong,
    // although the JSON would still parse the same.
    origin_->put("tampered.json", std::string(kManifest) + " ");
    origin_->put("q.json", kManifest);
  }
  static void TearDownTestSuite() { delete origin_; }

  static void publish(const std::string& path, const std::string& body, const std::string& key = "good",
                      bool legacy = false) {
    origin_->put(path, body);
    origin_->sign(path, key, legacy);
  }

  std::shared_ptr<MobileAssetManager> manager(const std::string& url, std::string key = "") {
    // An empty key means the server's own key, so a manager without a key has to be built by hand,
    // as NamesTheFailingStep does.
    if (key.empty()) key = origin_->public_key();
    return mobile_asset_manager_new(dir_.path() / "runtime", {url, std::move(key)});
  }

  static AssetOrigin* origin_;
  TempDir dir_;
  TestServices test_{*origin_};
};

AssetOrigin* Manifest::origin_ = nullptr;

TEST_F(Manifest, FetchesAndVerifiesTheSignedDocument) {
  for (const char* path : {"m.json", "legacy.json"}) {
    auto fetched = fetch_runtime_manifest(test_.services(), *manager(origin_->url(path)));
    ASSERT_TRUE(fetched) << path << ": " << fetched.error();
    EXPECT_TRUE(fetched->signature_verified);
    EXPECT_EQ(fetched->manifest.runtimeVersion, "2.0.0");
    ASSERT_EQ(fetched->manifest.assets.size(), 1u);
    EXPECT_EQ(fetched->manifest.assets[0].kind, AssetKind::optional);
  }
  origin_->clear_requests();
  ASSERT_TRUE(fetch_runtime_manifest(test_.services(), *manager(origin_->url("m.json"))));
  // The manifest is asked for first, its signature second. The dash stands where a resumed
  // download would show its byte range.
  EXPECT_THAT(origin_->requests(), ElementsAre("/m.json -", "/m.json.sig -"));
  // ".sig" is appended to the URL text, after a query too (which this
  // server ignores, so that the signature is wrong).
  origin_->clear_requests();
  EXPECT_FALSE(fetch_runtime_manifest(test_.services(), *manager(origin_->url("q.json?v=1"))));
  EXPECT_THAT(origin_->requests(), ElementsAre("/q.json?v=1 -", "/q.json?v=1.sig -"));
}

TEST_F(Manifest, NamesTheFailingStep) {
  struct Case {
    std::string url;
    std::string key;
    std::string error;
  };
  const std::string good = origin_->public_key();
  // The prefix names the step: fetch when no response came, http for a bad status of the manifest,
  // signature for the .sig request, the key or the match, parse for the JSON. A 404 on the .sig
  // file thus counts as a signature error and not an http one.
  const Case cases[] = {
      {"", good, "manifest fetch: "},
      {"https://127.0.0.1:1/m.json", good, "manifest fetch: https://127.0.0.1:1/m.json: "},
      {"http://127.0.0.1:1/m.json", good, "manifest fetch: "},
      {origin_->url("missing.json"), good,
       "manifest http: HTTP 404 Not Found for " + origin_->url("missing.json")},
      {origin_->url("status/503/m.json"), good, "manifest http: HTTP 503 Service Unavailable for "},
      {origin_->url("no-sig.json"), good,
       "manifest signature: HTTP 404 Not Found for " + origin_->url("no-sig.json.sig")},
      {origin_->url("other-key.json"), good, "manifest signature: made with the key "},
      {origin_->url("tampered.json"), good, "manifest signature: it does not match the file"},
      {origin_->url("m.json"), "no base64!", "manifest signature: the manifest public key: "},
      {origin_->url("m.json"),
       "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRZgo=", "manifest signature: the manifest public key: "},
      {origin_->url("broken.json"), good, "manifest parse: missing field `publishedAt` at line 1 column "},
  };
  for (const Case& c : cases) {
    auto fetched = fetch_runtime_manifest(test_.services(), *manager(c.url, c.key));
    ASSERT_FALSE(fetched) << c.url;
    EXPECT_THAT(fetched.error(), StartsWith(c.error)) << c.url;
  }
  // Bypasses manager(), which would turn the empty key into the server's.
  auto no_key = fetch_runtime_manifest(
      test_.services(), *mobile_asset_manager_new(dir_.path() / "r2", {origin_->url("m.json"), ""}));
  EXPECT_EQ(no_key.error(), "manifest signature: no manifest public key is configured");
  // The flag stays set, so this case has to be last. Its error comes through without a step
  // prefix.
  test_.http_builder_fails = true;
  EXPECT_EQ(fetch_runtime_manifest(test_.services(), *manager(origin_->url("m.json"))).error(),
            "builder error");
}

// last_update_check_at stays unset here, so a value found there later was written by the check.
InstalledManifest installed(std::string version) {
  InstalledManifest m;
  m.runtime_version = std::move(version);
  m.installed_at = 5;
  m.last_verified_at = 5;
  m.signature_verified = true;
  return m;
}

TEST_F(Manifest, TheUpdateCheckComparesVersionsAsTextAndStampsTheRecord) {
  // Puts the held version both in memory and on disk, runs the check, and returns its answer with
  // the record as the manager then holds it.
  const auto check = [&](std::optional<std::string> held) {
    auto m = manager(origin_->url("m.json"));
    if (held) {
      *m->installed_manifest.lock() = installed(*held);
      EXPECT_TRUE(save_installed_manifest(m->installed_path, installed(*held)));
    } else {
      fs::remove(m->installed_path);
    }
    auto result = check_runtime_update(test_.services(), *m);
    EXPECT_TRUE(result) << result.error();
    return std::pair{result.value_or(std::nullopt), read_installed_manifest(*m)};
  };
  // The clock is not advanced in this test, so the stamp can be compared exactly.
  const std::int64_t now = platform::millis_since_epoch(test_.clock.wall_now());

  auto [nothing_installed, none] = check(std::nullopt);
  EXPECT_EQ(nothing_installed, "2.0.0");
  EXPECT_FALSE(none);
  EXPECT_FALSE(fs::exists(dir_.path() / "runtime" / "installed.json"));

  auto [same, stamped] = check("2.0.0");
  EXPECT_EQ(same, std::nullopt);
  EXPECT_EQ(stamped->last_update_check_at, now);
  // The stamp has to reach the file as well as the memory, or it would be lost on restart.
  EXPECT_EQ(deserialize_installed_manifest(read_text(dir_.path() / "runtime" / "installed.json"))
                ->last_update_check_at,
            now);

  // Any difference in the text counts: a trailing space, a leading zero, and even a held 3.0.0,
  // for which 2.0.0 is still offered. No ordering of versions takes place.
  for (const char* other : {"1.9.0", "2.0.0 ", "02.0.0", "3.0.0"}) {
    EXPECT_EQ(check(other).first, "2.0.0") << other;
  }

  auto failing = manager(origin_->url("missing.json"));
  *failing->installed_manifest.lock() = installed("1.0.0");
  ASSERT_TRUE(save_installed_manifest(failing->installed_path, installed("1.0.0")));
  EXPECT_THAT(check_runtime_update(test_.services(), *failing).error(), StartsWith("manifest http: "));
  // A check that failed leaves no stamp in memory or in the file, so the time shows the last check
  // that got an answer.
  EXPECT_FALSE(read_installed_manifest(*failing)->last_update_check_at);
  EXPECT_FALSE(deserialize_installed_manifest(read_text(failing->installed_path))->last_update_check_at);

  // A poisoned record lock: no stamp, and the check answers as if nothing were installed.
  auto poisoned = manager(origin_->url("m.json"));
  quorlane::testing::poison(poisoned->installed_manifest);
  EXPECT_EQ(check_runtime_update(test_.services(), *poisoned).value(), "2.0.0");
}

// Keeps the steps the task hands over, with their delays.
class FakeScheduler final : public UpdateCheckScheduler {
 public:
  // Nothing runs here. Delays pile up for the final assertion, while steps leave the queue as they
  // are fired.
  void after(std::chrono::seconds delay, std::function<void()> step) override {
    delays.push_back(delay);
    steps.push_back(std::move(step));
  }
  // Runs the step that waits; answers false when none waits.
  bool fire() {
    if (steps.empty()) return false;
    auto step = std::move(steps.front());
    steps.pop_front();
    step();
    return true;
  }
  std::vector<std::chrono::seconds> delays;
  std::deque<std::function<void()>> steps;
};

TEST_F(Manifest, TheBackgroundCheckRunsAfter300sAndThenDaily) {
  std::shared_ptr<MobileAssetManager> host_manager;
  std::vector<std::string> notices;
  UpdateCheckHooks hooks;
  // Captured by reference, so a host_manager assigned later is seen by the next cycle.
  hooks.find_manager = [&] { return host_manager; };
  hooks.services = [&] { return test_.services(); };
  hooks.notice = [&](std::string_view kind, std::string_view severity, std::string payload) {
    notices.push_back(fmt::format("{} {} {}", kind, severity, payload));
  };
  auto scheduler = std::make_shared<FakeScheduler>();
  run_update_check_task(scheduler, hooks);
  EXPECT_THAT(scheduler->delays, ElementsAre(std::chrono::seconds(300)));
  EXPECT_TRUE(notices.empty());

  // No host yet: nothing is checked, and the next cycle comes a day later.
  origin_->clear_requests();
  ASSERT_TRUE(scheduler->fire());
  EXPECT_TRUE(origin_->requests().empty());
  EXPECT_TRUE(notices.empty());

  host_manager = manager(origin_->url("m.json"));
  // A true answer also shows that the idle cycle before it scheduled the next one.
  ASSERT_TRUE(scheduler->fire());
  EXPECT_THAT(notices, ElementsAre("runtime.updated info update-available:2.0.0"));

  // An install holds the busy flag: the cycle is skipped without a word.
  *host_manager->busy.lock() = true;
  origin_->clear_requests();
  ASSERT_TRUE(scheduler->fire());
  EXPECT_TRUE(origin_->requests().empty());
  EXPECT_EQ(notices.size(), 1u);
  *host_manager->busy.lock() = false;

  *host_manager->installed_manifest.lock() = installed("2.0.0");
  ASSERT_TRUE(scheduler->fire());
  EXPECT_EQ(notices.size(), 1u);  // up to date: nothing to say

  host_manager = manager(origin_->url("missing.json"));
  quorlane::testing::poison(host_manager->busy);  // counts as free
  ASSERT_TRUE(scheduler->fire());
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_THAT(notices[1],
              StartsWith("runtime.error warn update-check-failed:manifest http: HTTP 404 Not Found"));

  // One delay from the start and one from each of the five fired steps, six in total: neither a
  // skipped nor a failed cycle changes the daily 86400 s.
  EXPECT_THAT(scheduler->delays, ElementsAre(std::chrono::seconds(300), std::chrono::seconds(86400),
                                             std::chrono::seconds(86400), std::chrono::seconds(86400),
                                             std::chrono::seconds(86400), std::chrono::seconds(86400)));
  // The scheduler owns the step and the step owns the scheduler, so without this neither would be
  // freed.
  scheduler->steps.clear();  // the waiting step holds the scheduler
}

}  // namespace
}  // namespace quorlane::mobile::assets
