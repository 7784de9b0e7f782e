// The bridge through the headless harness: the real permission check of the
// built-in context, the real dispatcher and the rows' bodies.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "context/domains.hpp"
#include "context/permission_checker.hpp"
#include "main/binder.hpp"
#include "main/bridge.hpp"
#include "main/bridge_harness.hpp"
#include "state/app_state.hpp"

namespace quorlane::testing {
namespace {

// Sends calls into the bridge and compares the kind and text of what comes back, mostly word for
// word, so changing an error message means changing the tests too. Most tests go through
// `harness_`, where a call passes the access check first, then is dispatched, then has its
// arguments decoded; the cases rely on that order to tell which stage answered. The asynchronous
// test hands its own rows straight to `spawn_async_command`, and the last test runs the harness as
// a separate process and reads its output.
class Bridge : public ::testing::Test {
 protected:
  // Runs once before the first fixture object is built, so the application already exists when
  // each test constructs its own `harness_`.
  static void SetUpTestSuite() { ensure_core_application(); }
  BridgeHarness harness_;
};

// `json` is the raw JSON text of the answer, so an expected string carries its own quotes, as in
// `ok("\"2.0.7\"")`.
HarnessAnswer ok(std::string json) { return {"ok", std::move(json)}; }
HarnessAnswer err(std::string text) { return {"err", std::move(text)}; }

// Keys are decoded in the order `kind`, `path`, and the first failure is the whole answer:
// `{"kind":true,"path":5}` reports only `kind`. Unknown keys are ignored and empty strings are
// valid values. An array is never matched by position, so `["exe","x"]` counts as lacking `kind`,
// while an explicit null is present and fails on its type instead.
TEST_F(Bridge, ArgumentsDecodeByTheRules) {
  const std::string cmd = "providers_extract_icon";
  struct Case {
    std::string json;
    HarnessAnswer want;
  };
  const Case cases[] = {
      {R"({"kind":"exe","path":"C:\\Games\\a.exe"})", ok("null")},
      {R"({"kind":"","path":"","other":[1,2]})", ok("null")},
      {R"({"kind":5,"kind":"exe","path":"x"})", ok("null")},  // the last occurrence counts
      {"{}", err("invalid args `kind` for command `providers_extract_icon`: "
                 "command providers_extract_icon missing required key kind")},
      {R"({"kind":"exe"})", err("invalid args `path` for command `providers_extract_icon`: "
                                "command providers_extract_icon missing required key path")},
      {R"({"path":"x"})", err("invalid args `kind` for command `providers_extract_icon`: "
                              "command providers_extract_icon missing required key kind")},
      {R"(["exe","x"])", err("invalid args `kind` for command `providers_extract_icon`: "
                             "command providers_extract_icon missing required key kind")},
      {R"({"kind":null,"path":"x"})", err("invalid args `kind` for command `providers_extract_icon`: invalid "
                                          "type: null, expected a string")},
      {R"({"kind":"exe","path":5})", err("invalid args `path` for command `providers_extract_icon`: invalid "
                                         "type: integer `5`, expected a string")},
      {R"({"kind":true,"path":5})", err("invalid args `kind` for command `providers_extract_icon`: invalid "
                                        "type: boolean `true`, expected a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(harness_.send_json(cmd, c.json), c.want) << c.json;

  // A bytes payload has no keys to look up, so it fails at the first required key with a text of
  // its own rather than "missing required key".
  EXPECT_EQ(harness_.send(cmd, framework::CallPayload{"", framework::Bytes{1, 2, 3}}),
            err("invalid args `kind` for command `providers_extract_icon`: command providers_extract_icon "
                "expected a value for key kind but the IPC call used a bytes payload"));
}

// With no JSON parameter to decode, the payload cannot make the call fail: a bare string, the
// truncated `[1,` and raw bytes all get the same answer as `{}`.
TEST_F(Bridge, ACommandWithoutJsonParametersTakesAnyArguments) {
  auto& state = harness_.handle().state<state::AppState>();
  // `const auto` takes a copy, so `before` keeps the old time when the call overwrites the state;
  // a reference would follow the change and the comparison below would fail.
  const auto before = *state.last_pong.lock();
  // The later check is strictly greater, so the clock has to move on even if its steps are coarse.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(harness_.send_json("watchdog_pong", "{}"), ok("null"));
  const auto after = *state.last_pong.lock();
  EXPECT_GT(after, before);
  EXPECT_EQ(harness_.send_json("watchdog_pong", R"("not an object")"), ok("null"));
  EXPECT_EQ(harness_.send_json("watchdog_pong", "[1,"), ok("null"));
  EXPECT_EQ(harness_.send("watchdog_pong", framework::CallPayload{"", framework::Bytes{0xff}}), ok("null"));
}

// The near misses sit one byte from real names: `quit_ap` is `quit_app` less its last letter, and
// the 32-byte name is the 31-byte `mobile_runtime_snapshot_restore` plus an `x`. The expected text
// shows that the access check turns them away; the dispatcher's own lookup is tested in
// command_table_test.cpp.
TEST_F(Bridge, OnlyExactNamesWithABodyAreDispatched) {
  const std::string names[] = {
      "Watchdog_pong",                     // case counts
      "watchdog_pong ",                    // no trimming
      " watchdog_pong",                    //
      "watchdog_pon",                      // no prefix matching
      "quit_ap",                           // 7 bytes
      "mobile_runtime_snapshot_restorex",  // 32 bytes
      "",                                  //
  };
  for (const auto& name : names) {
    const std::string key = name;
    const auto got = harness_.send_json(key, "{}");
    // Names outside the table are no keys of the access table either.
    EXPECT_EQ(got.kind, "err") << key;
    // For the empty name the expected prefix starts with the space, " not allowed on window".
    EXPECT_TRUE(got.value.starts_with(key + " not allowed on window")) << key << ": " << got.value;
  }
}

TEST_F(Bridge, TheAccessTableDecidesByWindowAndOrigin) {
  const auto& d = context::built_in_domains();
  const std::string web = d.web, hosting = d.hosting;
  const std::string cmd = "providers_extract_icon";
  // These arguments are valid, so an error in this test can only come from the access decision.
  const std::string args = R"({"kind":"a","path":"b"})";
  struct Case {
    std::string window;
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "local", true},
      {"overlay", "local", true},
      {"ring", "local", true},
      {"quorlane-web", "local", true},
      {"main", "https://" + web + "/", true},
      {"main", "https://" + web + "/app/settings?x=1#top", true},
      {"main", "https://app." + web + "/", true},
      {"overlay", "https://deep.sub." + web + "/x", true},
      {"main", "https://team." + hosting + "/", true},
      {"main", "http://" + web + "/", false},
      {"main", "http://app." + web + "/", false},
      {"main", "https://" + web + ":8443/", false},
      {"main", "https://evil" + web + "/", false},
      {"main", "https://" + web + ".evil.example/", false},
      {"main", "https://" + hosting + "/", false},
      {"main", "https://other.example/", false},
      {"other", "local", false},
      {"other", "https://" + web + "/", false},
      {"Main", "local", false},
  };
  for (const auto& c : cases) {
    const auto got = harness_.send_json(cmd, args, c.window, c.origin);
    if (c.allowed) {
      EXPECT_EQ(got, ok("null")) << c.window << " " << c.origin;
    } else {
      EXPECT_EQ(got.kind, "err") << c.window << " " << c.origin;
      EXPECT_TRUE(got.value.starts_with(fmt::format("{} not allowed on window \"{}\"", cmd, c.window)))
          << c.window << " " << c.origin << ": " << got.value;
    }
  }
}

// Grants are per command, not per plugin: `plugin:window|title` gets through and fails inside the
// plugin, as the harness has no window, while `plugin:window|set_size` is refused outright.
// `plugin:nobody|anything` is refused too, not reported as an unknown plugin, because access is
// decided before routing. The channel fetch key is granted and so fails only at routing.
TEST_F(Bridge, PluginCallsAreCheckedThenRoutedByPluginName) {
  const std::string web = "https://" + context::built_in_domains().web + "/";
  struct Case {
    std::string key;
    std::string json;
    HarnessAnswer want;  // value "" with kind "refused": the refusal text
  };
  const Case cases[] = {
      {"plugin:window|title", "{}", err("window not found: main")},
      {"plugin:store|get", "{}",
       err("invalid args `rid` for command `plugin:store|get`: command plugin:store|get missing required key "
           "rid")},
      {"plugin:fs|read_file", R"({"path":"/etc/passwd"})",
       err("forbidden path: /etc/passwd (plugin:fs|read_file: the file-system scope allows no path)")},
      {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})",
       err("the URL `file:///etc/passwd` may not be opened: only URLs matching mailto:*, tel:*, http://*, "
           "https://* are")},
      {"plugin:shell|open", R"x({"path":"javascript:alert(1)"})x",
       err("the URL `javascript:alert(1)` may not be opened: only URLs matching http://*, https://*, "
           "mailto:*, tel:* "
           "are")},
      {"plugin:app|version", "{}", ok("\"2.0.7\"")},
      {"plugin:app|name", "{}", ok("\"Quorlane\"")},
      {"plugin:app|quorlane_version", "{}", ok("\"1.0.0\"")},
      {"plugin:resources|close", R"({"rid":4000})", err("resource id 4000 is invalid")},
      {"plugin:global-shortcut|register", "{}", {"refused", ""}},
      {std::string(context::kChannelFetchKey), "{}", err("plugin __QUORLANE_IPC__ not found")},
      {"plugin:event|emit", R"({"event":"test://x","payload":{"b":1,"a":2}})", ok("null")},
      {"plugin:window|set_size", "{}", {"refused", ""}},
      {"plugin:window|close", "{}", {"refused", ""}},
      {"plugin:fs|write_file", "{}", {"refused", ""}},
      {"plugin:nobody|anything", "{}", {"refused", ""}},
  };
  for (const auto& c : cases) {
    const auto got = harness_.send_json(c.key, c.json, "main", web);
    if (c.want.kind == "refused") {
      // The refusal quotes the caller's key and URL, so the expected text is built from the case
      // instead of being written out in each row.
      EXPECT_EQ(got,
                err(fmt::format("{} not allowed on window \"main\", webview \"main\", URL: {}", c.key, web)))
          << c.key;
    } else {
      EXPECT_EQ(got, c.want) << c.key;
    }
  }
}

// Every plugin key the access table grants reaches a plugin that knows the
// command: it answers, or fails with its own text, never "not found".
TEST_F(Bridge, EveryGrantedPluginKeyReachesItsPlugin) {
  const std::string web = "https://" + context::built_in_domains().web + "/";
  const auto ctx = context::make_permission_checker(context::built_in_domains());
  // The loop dereferences `ctx`, so the test has to stop here if the checker could not be made.
  ASSERT_TRUE(ctx);
  int keys = 0;
  for (const auto& [key, grants] : ctx->table().allowed) {
    if (!key.starts_with("plugin:")) continue;
    // Counted before the skip below, so the total includes the autostart and updater keys that are
    // never sent.
    ++keys;
    // These would change the user's login items or reach the update host.
    if (key.starts_with("plugin:autostart|") || key.starts_with("plugin:updater|")) continue;
    // Many commands reject empty arguments, which is enough here: such an error proves that the
    // plugin knew the command.
    const auto got = harness_.send_json(key, "{}", "main", web);
    // An unknown command and an unknown plugin are reported in different forms, the second like
    // `plugin __QUORLANE_IPC__ not found`, so both are ruled out.
    EXPECT_FALSE(got.value.starts_with("Command plugin:") && got.value.ends_with(" not found"))
        << key << ": " << got.value;
    EXPECT_FALSE(got.value.starts_with("plugin ") && got.value.ends_with(" not found"))
        << key << ": " << got.value;
    EXPECT_EQ(got.value.find("not allowed"), std::string::npos) << key << ": " << got.value;
  }
  // Granting or withdrawing a plugin command changes this number, which makes every such change a
  // deliberate one.
  EXPECT_EQ(keys, 141);
}

// The asynchronous path with rows of a test's own: the task answers from a
// worker thread, and a body that throws still answers once.
std::thread::id async_body_thread;

// The thread id is taken after the sleep, so it names the thread the body resumes on and not the
// one that started it.
platform::Task<bool> answer_from_task() {
  co_await platform::sleep_for(std::chrono::milliseconds(1));
  async_body_thread = std::this_thread::get_id();
  co_return true;
}

// Throwing after the suspension makes the exception leave a resumed task, where no caller's frame
// is left to catch it.
platform::Task<void> throw_from_task() {
  co_await platform::sleep_for(std::chrono::milliseconds(1));
  throw std::runtime_error("disk on fire");
}

TEST_F(Bridge, AsyncCommandsAnswerFromTheirTask) {
  // Static rows outlive the test, so a task still running after the wait below gives up is not
  // left with a destroyed row.
  static const main_app::CommandRow answering{"test_async_answer",
                                              main_app::CommandKind::async,
                                              {},
                                              {main_app::AnswerKind::flag},
                                              main_app::bind<&answer_from_task>()};
  static const main_app::CommandRow throwing{
      "test_async_throw", main_app::CommandKind::async, {}, {}, main_app::bind<&throw_from_task>()};
  struct Case {
    const main_app::CommandRow* row;
    framework::Answer::Kind kind;
    std::string text;
  };
  // The error text is made from the row's name and the exception's `what()`.
  for (const Case& c :
       {Case{&answering, framework::Answer::Kind::Json, "true"},
        Case{&throwing, framework::Answer::Kind::Error, "command test_async_throw failed: disk on fire"}}) {
    // The responder holds shared ownership, as it may still be called after a timeout has ended
    // this iteration.
    auto got = std::make_shared<std::optional<framework::Answer>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    // The call is put together by hand because these rows are not in the command table, so no name
    // sent through the harness would find them.
    framework::CommandCall call;
    call.name = std::string(c.row->name);
    call.webview.app = harness_.handle();
    call.responder = std::make_unique<framework::Responder>(call.name, [got, answers](framework::Answer a) {
      ++*answers;
      *got = std::move(a);
    });
    main_app::spawn_async_command(std::move(call), *c.row);
    // The deadline turns a lost answer into a failed count instead of a hanging test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answers->load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(answers->load(), 1) << c.row->name;
    EXPECT_EQ((*got)->kind, c.kind);
    EXPECT_EQ((*got)->text, c.text);
  }
  // A default id means no thread, so this shows that the body ran at all; the next check shows
  // that it ran off the test's thread.
  EXPECT_NE(async_body_thread, std::thread::id());
  EXPECT_NE(async_body_thread, std::this_thread::get_id());
}

TEST(BridgeHarnessProgram, PrintsOneAnswerPerCall) {
  const std::string program = QUORLANE_BINARY_DIR "/tests/main/quorlane_bridge_harness";
  // The arguments pass through a shell, hence the single quotes around the JSON. Standard error is
  // dropped so that only the answer is compared, and a pipe that cannot be opened yields an empty
  // string, which fails the comparison.
  auto run = [&](const std::string& arguments) {
    std::string out;
    FILE* pipe = popen((program + " " + arguments + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    // A line longer than 511 characters arrives in several pieces, which the appending joins
    // again.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    return out;
  };
  EXPECT_EQ(run("providers_extract_icon --json '{\"kind\":\"a\",\"path\":\"b\"}'"), "ok null\n");
  EXPECT_EQ(run("providers_extract_icon --bytes 0102"),
            "err invalid args `kind` for command `providers_extract_icon`: command providers_extract_icon "
            "expected a value for key kind but the IPC call used a bytes payload\n");
  // The calls above name no window or origin and are allowed; this one sets both and gets the
  // refusal, with the window's name repeated as the webview's.
  EXPECT_EQ(
      run("watchdog_pong --window nobody --origin https://example.org/"),
      "err watchdog_pong not allowed on window \"nobody\", webview \"nobody\", URL: https://example.org/\n");
}

}  // namespace
}  // namespace quorlane::testing
