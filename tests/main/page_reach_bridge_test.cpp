// What a page reaches through the bridge, with the grants of the test
// build (a page of the web application's origin and one of the hosting
// platform's): the store plugin keeps to its own files in the data folder,
// never the program's (whatever the spelling of the name, through a link
// or another name of the same file), and every text or log line that
// repeats a page's input shows it escaped and cut to 512 characters.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "context/domains.hpp"
#include "framework/app_core.hpp"
#include "main/bridge_harness.hpp"
#include "mobile/mobile_fixture.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/fake/fake_window_queries.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/linux/support.hpp"
#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;

// The pages that may call the store: the web application's and one of the
// hosting platform's.
std::vector<std::string> page_origins() {
  const auto& domains = context::built_in_domains();
  return {"https://app." + domains.web + "/", "https://team." + domains.hosting + "/"};
}

// Every file under `root` with its bytes, and every folder (as "<name>/"),
// links not followed.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[name + "@"] = fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name + "/"] = "";
    } else {
      out[name] = platform::testing::read_text(it->path());
    }
  }
  return out;
}

std::string json_text(std::string_view text) { return wire::dump_json(wire::Json(std::string(text))); }

class PageReach : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_core_application();
    ::setenv("XDG_DATA_HOME", (temp_.path() / "share").c_str(), 1);
    main_app::HostBackends backends;
    backends.shortcuts = std::make_unique<platform::fake::FakeGlobalShortcuts>();
    backends.windows = std::make_unique<platform::fake::FakeWindowQueries>();
    backends.notifier = std::make_unique<platform::fake::FakeNotifier>();
    harness_ = std::make_unique<BridgeHarness>(std::move(backends));
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  [[nodiscard]] fs::path data() const { return temp_.path() / "share" / "com.quorlane.pc"; }
  HarnessAnswer call(const std::string& command, const std::string& json,
                     const std::string& origin = "local") {
    return harness_->send_json(command, json, "main", origin);
  }

  platform::testing::TempDir temp_;
  // Before the harness, which holds the host made from it.
  mobile::testing::HostFixture mobile_;
  std::unique_ptr<BridgeHarness> harness_;
};

TEST_F(PageReach, AStoreNeverReachesWhatTheProgramKeeps) {
  // The program's own files and folders, as a run leaves them.
  const std::map<std::string, std::string> own = {
      {"clips.json", "[]"},
      {"clips/a.mkv", "matroska"},
      {"screenshots.json", "[]"},
      {"screenshots/s.png", "png"},
      {"replay_settings.json", R"({"obsHost":"127.0.0.1","obsPort":4455})"},
      {"detection-catalog-cache.json", R"({"version":1,"games":[]})"},
      {"detection-unknown-cache.json", "{}"},
      {"mobile/runtime/installed.json", R"({"signature_verified":false})"},
      {"mobile/instance/snapshots/snap-a-1.json", "{}"},
      {"webview/Local Storage/leveldb/CURRENT", "MANIFEST-1"},
      {"webview-cache/index", "cache"},
      {"QtWebEngine/Default/prefs", "{}"},
      {"clips.json.damaged-1700000000000", "{"},
      {".replay_settings.json.tmp-1-0", "{\"half"},
  };
  for (const auto& [name, text] : own) platform::testing::write_text(data() / name, text);
  // Another name of the settings file, as a file system that ignores case
  // gives one; a link to the data folder itself; one to a folder outside.
  ASSERT_EQ(::link((data() / "replay_settings.json").c_str(), (data() / "alias.json").c_str()), 0);
  fs::create_directory_symlink(data(), data() / "self");
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, data() / "sub");
  const auto before = tree_of(data());

  const char* names[] = {
      "replay_settings.json",
      "REPLAY_SETTINGS.JSON",
      "./Replay_Settings.json",
      "alias.json",
      "mobile/runtime/installed.json",
      "MOBILE/runtime/installed.json",
      "mobile//runtime/./installed.json",
      "mobile/instance/snapshots/snap-a-1.json",
      "detection-catalog-cache.json",
      "Detection-Unknown-Cache.json",
      "clips.json",
      "clips/a.mkv",
      "Clips/new.json",
      "screenshots.json",
      "\xC5\xBF"
      "creenshots.json",  // a long s, which folds to "s"
      "screenshots/s.png",
      "webview/Local Storage/leveldb/CURRENT",
      "webview-cache/index",
      "qtwebengine/Default/prefs",
      "clips.json.damaged-1700000000000",
      "clips.json.DAMAGED-2",
      ".replay_settings.json.tmp-1-0",
      "self/replay_settings.json",
      "self/new.json",
      "sub/escape.json",
  };
  for (const std::string& origin : page_origins()) {
    for (const std::string name : names) {
      const auto answer = call("plugin:store|load", R"({"path":)" + json_text(name) + "}", origin);
      EXPECT_EQ(answer.kind, "err") << name << " from " << origin << ": " << answer.value;
      EXPECT_TRUE(answer.value.starts_with("forbidden path: the store name `"))
          << name << ": " << answer.value;
    }
  }
  EXPECT_EQ(call("plugin:store|load", R"({"path":"Replay_Settings.json"})", page_origins()[0]).value,
            "forbidden path: the store name `Replay_Settings.json` reaches `replay_settings.json`, which the "
            "program keeps for itself");
  EXPECT_EQ(call("plugin:store|load", R"({"path":"alias.json"})", page_origins()[1]).value,
            "forbidden path: the store name `alias.json` reaches `replay_settings.json`, which the program "
            "keeps for itself");
  EXPECT_EQ(
      call("plugin:store|load", R"({"path":"sub/escape.json"})", page_origins()[1]).value,
      "forbidden path: the store name `sub/escape.json` goes through a link (`sub`), which may lead out of "
      "the program's data folder");
  EXPECT_EQ(tree_of(data()), before) << "nothing of the program's changed";
  EXPECT_TRUE(fs::is_empty(outside));

  // The names pages use stay where they are.
  for (const std::string& origin : page_origins()) {
    const auto rid = call("plugin:store|load",
                          R"({"path":"profiles/settings.json","options":{"autoSave":false}})", origin);
    ASSERT_EQ(rid.kind, "ok") << rid.value;
    const std::string r = R"({"rid":)" + rid.value;
    EXPECT_EQ(call("plugin:store|set", r + R"(,"key":"theme","value":"dark"})", origin).kind, "ok");
    EXPECT_EQ(call("plugin:store|save", r + "}", origin).kind, "ok");
  }
  EXPECT_EQ(platform::testing::read_text(data() / "profiles" / "settings.json"),
            "{\n  \"theme\": \"dark\"\n}");
}

// ESC, RLO and NUL, and a text of 1 MiB.
const std::string kHostile = std::string("\x1b[2J\xE2\x80\xAEX") + '\0' + "Y";
const std::string kHostileShown = R"(\u{1b}[2J\u{202e}X\0Y)";
// (The last character keeps it from being a valid snapshot id.)
const std::string kHuge = std::string(1024 * 1024 - 1, 'q') + "/";

// `text` shows `input` escaped (no control or direction character raw)
// and at most 512 characters of it.
void expect_echoed(const std::string& text, const std::string& input, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << text;
  if (input == kHostile) {
    EXPECT_NE(text.find(kHostileShown), std::string::npos) << text;
  } else {
    std::size_t run = 0;
    std::size_t longest = 0;
    for (const char c : text) longest = std::max(longest, run = c == 'q' ? run + 1 : 0);
    EXPECT_EQ(longest, 512u) << "at most 512 characters of the input, at once";
    EXPECT_NE(text.find("q\xE2\x80\xA6"), std::string::npos) << "the cut is marked";
    EXPECT_LT(text.size(), 2048u);
  }
}

TEST_F(PageReach, EveryTextThatRepeatsAPagesInputEscapesAndCapsIt) {
  mobile_.install_components();
  mobile_.list_devices("127.0.0.1:5555\tdevice\n");
  mobile_.on_adb("-s 127.0.0.1:5555 shell 'getprop'", {0, "1\n", ""});
  mobile_.build();
  (void)harness_->handle().core().states().manage(std::move(mobile_.host));

  // The last message of the runtime's log ring that begins with `lead`.
  const auto ring_message = [&](std::string_view lead) -> std::string {
    const auto tail = call("mobile_runtime_logs_tail", R"({"n":1000})");
    const auto entries = wire::parse_json(tail.value);
    if (!entries) return "<no log>";
    std::string last = "<none>";
    for (const auto& entry : entries->elements()) {
      const std::string message(entry["message"].as_string());
      if (message.starts_with(lead)) last = message;
    }
    return last;
  };
  platform::fake::CapturedLog log;
  // The lines logged that begin with `lead`.
  const auto logged = [&](std::string_view lead) {
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
      if (line.starts_with(lead)) lines.push_back(line);
    }
    return lines;
  };

  for (const std::string& input : {kHostile, kHuge}) {
    const std::string shown = input == kHostile ? "ESC, RLO and NUL" : "1 MiB";
    // register_hotkey: the accelerator, in the parser's texts.
    const auto hotkey =
        call("register_hotkey", R"({"binding":{"id":"h","accelerator":)" + json_text(input) + "}}");
    EXPECT_EQ(hotkey.kind, "err");
    EXPECT_TRUE(hotkey.value.starts_with("unknown key \"")) << hotkey.value.substr(0, 100);
    expect_echoed(hotkey.value, input, "register_hotkey with " + shown);

    // providers_list_games: the provider id in its log line.
    log.clear();
    EXPECT_EQ(call("providers_list_games", R"({"providerId":)" + json_text(input) + "}").kind, "ok");
    const auto lines = logged("[provider_runtime] list_games(provider=");
    ASSERT_EQ(lines.size(), 1u) << "one line, whatever the id holds";
    expect_echoed(lines[0], input, "providers_list_games with " + shown);

    // mobile_runtime_snapshot_restore: the id in its refusal.
    const auto restore = call("mobile_runtime_snapshot_restore", R"({"id":)" + json_text(input) + "}");
    EXPECT_TRUE(restore.value.starts_with("invalid snapshot id \"")) << restore.value.substr(0, 100);
    expect_echoed(restore.value, input, "mobile_runtime_snapshot_restore with " + shown);

    // mobile_runtime_start: the profile id in the runtime's log.
    ASSERT_EQ(call("mobile_runtime_start",
                   R"({"profile":{"id":)" + json_text(input) + R"(,"ramMb":1024,"vcpu":1,"gpuMode":"std"}})"),
              (HarnessAnswer{"ok", "null"}));
    expect_echoed(ring_message("starting runtime profile="), input, "mobile_runtime_start with " + shown);
    ASSERT_EQ(call("mobile_runtime_stop", "{}"), (HarnessAnswer{"ok", "null"}));
  }
}

}  // namespace
}  // namespace quorlane::testing
