// The IPC channel in real web views: the shim, the key, the host-side
// origin, raw bytes, exactly-once answers, events and the navigation guard.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QEvent>
#include <QFile>
#include <QPointer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/async_runtime.hpp"
#include "framework/ipc.hpp"
#include "framework/local_scheme.hpp"
#include "framework/web_fixture.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::framework {
namespace {

using testing::eval_async;
using testing::eval_sync;
using testing::wait_for_page;
using testing::wait_until;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Serves the cross-origin child frame of the iframe test.
class ChildFrameScheme : public QWebEngineUrlSchemeHandler {
 public:
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    if (job->requestUrl().path() == "/remote.html") {
      auto* page = new QBuffer(job);
      page->setData("<html><body>another origin</body></html>");
      page->open(QIODevice::ReadOnly);
      job->reply("text/html", page);
      return;
    }
    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channel_js.open(QIODevice::ReadOnly);
    // The child tries everything a frame could: the shim's API, the
    // parent's shim, and the raw channel transport with a made-up key.
    const QByteArray html = "<html><body><script>" + channel_js.readAll() + R"JS(
      const report = { shim: typeof window.__QUORLANE__, parent: 'no access', transport: false };
      try { report.parent = typeof window.parent.__QUORLANE__; } catch (e) { report.parent = 'blocked'; }
      const t = window.qt && window.qt.webChannelTransport;
      if (t) {
        report.transport = true;
        new QWebChannel(t, (ch) => { ch.objects.quorlane_ipc.call('guess', 'c:1', 'count', 'json', '{}'); });
      }
      window.parent.postMessage(JSON.stringify(report), '*');
    )JS" + "</script></body></html>";
    auto* buffer = new QBuffer(job);
    buffer->setData(html);
    buffer->open(QIODevice::ReadOnly);
    job->reply("text/html", buffer);
  }
};

class IpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool registered = [] {
      QWebEngineUrlScheme child("qtest");
      child.setSyntax(QWebEngineUrlScheme::Syntax::Host);
      child.setFlags(QWebEngineUrlScheme::SecureScheme);
      QWebEngineUrlScheme::registerScheme(child);
      return true;
    }();
    (void)registered;
    testing::test_application();
  }

  void SetUp() override {
    data_dir_ = std::filesystem::temp_directory_path() /
                ("quorlane-ipc-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    assets_["/index.html"] = "<html><head><title>loader</title></head><body>loader</body></html>";
    assets_["/page.html"] = "<html><head><script src=\"/page.js\"></script></head><body>page</body></html>";
    assets_["/page.js"] =
        "window.__pageScript = true; window.__fresh = true; window.__errors = [];"
        "window.addEventListener('error', (e) => window.__errors.push(String(e.message)));";
    assets_["/parent.html"] =
        "<html><head><script src=\"/parent.js\"></script></head><body>"
        "<iframe src=\"qtest://frame/child.html\"></iframe></body></html>";
    assets_["/parent.js"] = "window.addEventListener('message', (e) => { window.__childReport = e.data; });";
    // A page whose first script replaces the built-ins a channel client
    // would use and notes everything they are handed.
    assets_["/hostile.html"] =
        "<html><head><script src=\"/hostile.js\"></script></head><body>hostile</body></html>";
    assets_["/hostile.js"] = R"JS((function () {
      const seen = [];
      window.__seen = seen;
      const reflect = Reflect.apply, push = Array.prototype.push, define = Object.defineProperty;
      const stringify = JSON.stringify, parse = JSON.parse, own = Object.prototype.hasOwnProperty;
      let noting = false;
      const note = (value) => {
        if (noting) return;
        noting = true;
        let text;
        try { text = typeof value === 'string' ? value : stringify(value); } catch (e) { text = String(value); }
        reflect(push, seen, [String(text)]);
        noting = false;
      };
      JSON.stringify = function (...args) { note(args[0]); return reflect(stringify, JSON, args); };
      JSON.parse = function (...args) { note(args[0]); return reflect(parse, JSON, args); };
      Array.prototype.push = function (...items) { note(items); return reflect(push, this, items); };
      Object.prototype.hasOwnProperty = function (key) { note(this); return reflect(own, this, [key]); };
      define(Object.prototype, 'toJSON', { configurable: true, get() { note(this); return undefined; } });
      define(Object.prototype, 'id', { configurable: true, get() { return undefined; }, set(v) {
        note(this);
        define(this, 'id', { value: v, writable: true, enumerable: true, configurable: true });
      } });
      const then = Promise.prototype.then;
      Promise.prototype.then = function (ok, err) {
        return reflect(then, this, [(v) => { note(v); return ok ? ok(v) : v; }, err]);
      };
      const call = Function.prototype.call, apply = Function.prototype.apply;
      Function.prototype.call = function (...args) { note(args); return reflect(call, this, args); };
      Function.prototype.apply = function (...args) { note(args); return reflect(apply, this, args); };
      const transport = window.qt && window.qt.webChannelTransport;
      if (transport) {
        const send = transport.send;
        transport.send = function (text) { note(text); return reflect(send, this, [text]); };
      }
      window.__replaced = JSON.stringify !== stringify && !!transport;
    })();)JS";

    AppConfig config;
    config.identifier = "com.quorlane.test";
    config.data_dir = data_dir_;
    config.local_pages = [this](std::string_view path, std::uint64_t) -> std::optional<LocalResponse> {
      const auto it = assets_.find(std::string(path));
      if (it == assets_.end()) return std::nullopt;
      const bool page = path.ends_with(".html");
      LocalResponse response{bytes_of(it->second), page ? "text/html" : "text/javascript", std::nullopt};
      if (page) response.content_security_policy = "default-src 'self'; script-src 'self'; frame-src qtest:";
      return response;
    };
    config.permissions = [this](const PermissionRequest& r) -> std::expected<Grants, std::string> {
      std::lock_guard hold(mutex_);
      last_origin_ = r.origin;
      last_window_ = std::string(r.window);
      if (r.window == "other") return std::unexpected(fmt::format("{} not allowed on window other", r.key));
      return Grants{};
    };
    config.origin_granted = [](std::string_view url) { return url.starts_with("qtest://app/"); };
    config.open_external = [this](const std::string& url) {
      std::lock_guard hold(mutex_);
      opened_.push_back(url);
    };

    Builder builder;
    builder.invoke_handler([this](CommandCall& call) { return handle(call); });
    builder.on_window_event([this](Window& window, WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::CloseRequested && window.label() == "keep") event.prevent_close();
    });
    auto built = builder.build(std::move(config));
    ASSERT_TRUE(built.has_value()) << built.error();
    app_ = std::move(built->app);
    handle_ = app_->handle();
    handle_.core().profile().installUrlSchemeHandler("qtest", &child_scheme_);
  }

  void TearDown() override {
    app_.reset();
    quorlane::testing::remove_data_folder(data_dir_);
  }

  bool handle(CommandCall& call) {
    auto reply = [&](Answer a) { call.responder->respond(std::move(a)); };
    if (call.name == "echo_text") {
      {
        std::lock_guard hold(mutex_);
        last_payload_ = call.payload.json;
      }
      reply(Answer::json(R"({"z":1,"a":2.5,"n":12345678901234,"s":"\u00e9\"x"})"));
    } else if (call.name == "bytes_out") {
      Bytes all(256);
      for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
      reply(Answer::raw(std::make_shared<const Bytes>(std::move(all))));
    } else if (call.name == "bytes_in") {
      if (!call.payload.is_bytes()) {
        reply(Answer::error("expected bytes"));
      } else {
        std::string list;
        for (auto b : *call.payload.bytes) list += (list.empty() ? "" : ",") + std::to_string(b);
        reply(Answer::json("[" + list + "]"));
      }
    } else if (call.name == "throws") {
      throw std::runtime_error("boom");
    } else if (call.name == "count") {
      ++count_;
      reply(Answer::json("null"));
    } else if (call.name == "async_echo") {
      auto shared = std::make_shared<CommandCall>(std::move(call));
      handle_.runtime().spawn("async_echo",
                              [shared] { shared->responder->respond(Answer::json("\"from a worker\"")); });
    } else if (call.name == "drop") {
      auto shared = std::make_shared<CommandCall>(std::move(call));
      handle_.runtime().spawn("drop", [shared]() mutable { shared.reset(); });
    } else if (call.name == "slow") {
      auto shared = std::make_shared<CommandCall>(std::move(call));
      handle_.runtime().spawn("slow", [this, shared] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        slow_answered_ = shared->responder->respond(Answer::json("1"));
      });
    } else if (call.name == "hold_file_place") {
      // A body about to open a file: its answer's place first, then kept
      // unanswered; the test answers it with the file.
      if (auto held = call.responder->hold_place(); !held) {
        reply(Answer::error(held.error()));
        return true;
      }
      std::lock_guard hold(mutex_);
      held_.push_back(std::make_shared<CommandCall>(std::move(call)));
    } else if (call.name == "hold") {
      // Kept unanswered; the test answers it.
      std::lock_guard hold(mutex_);
      held_.push_back(std::make_shared<CommandCall>(std::move(call)));
    } else if (call.name == "long_json") {
      reply(Answer::json(long_json()));
    } else if (call.name == "twice") {
      reply(Answer::json("1"));
      reply(Answer::json("2"));
    } else if (call.name == "silent") {
      // Handled, never answered: the call ends when the dispatch returns.
    } else if (call.name == "odd_error") {
      reply(Answer::error("bad \"quote\"\n\tcafé ✓ \\ end"));
    } else if (call.name == "worker_in_time") {
      // Another thread answers while the dispatch still waits for it.
      auto shared = std::make_shared<CommandCall>(std::move(call));
      auto answered = std::make_shared<std::promise<void>>();
      auto done = answered->get_future();
      handle_.runtime().spawn("worker_in_time", [shared, answered] {
        shared->responder->respond(Answer::json("\"in time\""));
        answered->set_value();
      });
      done.wait();
    } else if (call.name.starts_with("later_")) {
      // Answered by a task of the GUI thread, which runs only after the
      // endpoint has returned from the call.
      auto shared = std::make_shared<CommandCall>(std::move(call));
      handle_.post([shared]() mutable {
        const std::string& name = shared->name;
        if (name == "later_json") shared->responder->respond(Answer::json(R"({"b":[true,null]})"));
        if (name == "later_error")
          shared->responder->respond(Answer::error("bad \"quote\"\n\tcafé ✓ \\ end"));
        if (name == "later_bytes")
          shared->responder->respond(Answer::raw(std::make_shared<const Bytes>(Bytes{9, 0, 7})));
        if (name == "later_twice") {
          shared->responder->respond(Answer::json("1"));
          shared->responder->respond(Answer::json("2"));
        }
        shared.reset();  // later_dropped: ends here unanswered
      });
    } else {
      return false;
    }
    return true;
  }

  Window& open(const std::string& label, const std::string& path) {
    WindowConfig config;
    config.label = label;
    config.url = path;
    config.width = 400;
    config.height = 300;
    auto created = handle_.create_window(config);
    EXPECT_TRUE(created.has_value());
    Window& window = **created;
    EXPECT_TRUE(
        wait_for_page(window, path.find("://") == std::string::npos ? "quorlane://localhost/" + path : path))
        << label;
    return window;
  }

  std::filesystem::path data_dir_;
  std::map<std::string, std::string> assets_;
  ChildFrameScheme child_scheme_;
  std::unique_ptr<App> app_;
  AppHandle handle_;
  std::mutex mutex_;
  CallOrigin last_origin_;
  std::string last_window_;
  std::string last_payload_;
  std::vector<std::string> opened_;
  // The URLs handed to the browser so far, sorted (they are opened on a pool).
  std::vector<std::string> opened() {
    std::lock_guard hold(mutex_);
    auto copy = opened_;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
  std::atomic<int> count_{0};
  std::atomic<bool> slow_answered_{false};
  std::vector<std::shared_ptr<CommandCall>> held_;
  std::size_t held() {
    std::lock_guard hold(mutex_);
    return held_.size();
  }
  // A JSON answer too long for the channel's message: {"items":[0, 1, ...]}.
  static std::string long_json() {
    std::string text = "{\"items\":[";
    for (int i = 0; i < 30000; ++i) text += (i == 0 ? "" : ",") + std::to_string(i);
    return text + "]}";
  }
};

TEST_F(IpcTest, JsonTravelsAsTextBothWays) {
  Window& main = open("main", "page.html");
  const std::string got =
      eval_async(main,
                 "__QUORLANE__.core.invoke('echo_text', {z: 1, a: [3, 2], big: 9007199254740991})"
                 ".then(v => [Object.keys(v), v.n, v.s, v.a])");
  EXPECT_EQ(got, R"({"ok":[["z","a","n","s"],12345678901234,"é\"x",2.5]})");
  std::lock_guard hold(mutex_);
  EXPECT_EQ(last_payload_, R"({"z":1,"a":[3,2],"big":9007199254740991})");
  // The host, not the page, says where the call came from.
  EXPECT_TRUE(last_origin_.local);
  EXPECT_EQ(last_origin_.url, "quorlane://localhost/page.html");
  EXPECT_EQ(last_window_, "main");
}

TEST_F(IpcTest, APageThatReplacesTheBuiltInsSeesNoKeyAndItsCallsGoThrough) {
  Window& main = open("main", "hostile.html");
  ASSERT_EQ(eval_sync(main, "window.__replaced"), "true");
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('echo_text', {a: [1, 'two']})"),
            R"({"ok":{"z":1,"a":2.5,"n":12345678901234,"s":"é\"x"}})");
  EXPECT_EQ(last_payload_, R"({"a":[1,"two"]})");
  EXPECT_EQ(eval_async(main,
                       "new Promise(r => __QUORLANE__.event.listen('x://hostile', e => r(e.payload))"
                       ".then(() => __QUORLANE__.event.emit('x://hostile', {b: 'three'})))"),
            R"({"ok":{"b":"three"}})");
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('bytes_in', new Uint8Array([7, 8]))"),
            R"({"ok":[7,8]})");
  const std::string seen = eval_sync(main, "window.__seen.join('\\n')");
  // The page's replacements were at work (they saw its own arguments), and
  // none of them was handed the key.
  EXPECT_NE(seen.find("two"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(handle_.core().ipc_key().toStdString()), std::string::npos) << seen;
}

TEST_F(IpcTest, EveryOutcomeIsAnsweredOnceWithItsText) {
  Window& main = open("main", "page.html");
  struct Case {
    std::string call;
    std::string want;
  };
  const Case cases[] = {
      {"invoke('nope_command')", R"({"err":"Command nope_command not found"})"},
      {"invoke('plugin:store|get', {})", R"({"err":"plugin store not found"})"},
      {"invoke('throws')", R"({"err":"command throws failed: boom"})"},
      {"invoke('async_echo')", R"({"ok":"from a worker"})"},
      {"invoke('drop')", R"({"err":"command drop ended without an answer"})"},
      {"invoke('twice')", R"({"ok":1})"},
      {"invoke('bytes_in', new Uint8Array([0, 1, 255]))", R"({"ok":[0,1,255]})"},
      {"invoke('bytes_in', {})", R"({"err":"expected bytes"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval_async(main, "__QUORLANE__.core." + c.call), c.want) << c.call;
  }
}

// An answer given before the endpoint's call returns travels back in the
// response to the page's request; one given later travels on the answer
// signal. Each call gets one answer, whichever way and from whichever thread.
TEST_F(IpcTest, AnAnswerComesInTheResponseWhenGivenAtOnceAndOnTheSignalWhenLate) {
  Window& main = open("main", "page.html");
  int signalled = 0;
  QObject::connect(&main.web_view().endpoint(), &IpcEndpoint::answer, [&] { ++signalled; });
  const std::string odd_error = R"({"err":"bad \"quote\"\n\tcafé ✓ \\ end"})";
  struct Case {
    std::string call;
    std::string want;
    int signalled;
  };
  const Case cases[] = {
      {"invoke('count')", R"({"ok":null})", 0},
      {"invoke('echo_text').then(v => v.s)", R"({"ok":"é\"x"})", 0},
      {"invoke('twice')", R"({"ok":1})", 0},
      {"invoke('throws')", R"({"err":"command throws failed: boom"})", 0},
      {"invoke('odd_error')", odd_error, 0},
      {"invoke('nope_command')", R"({"err":"Command nope_command not found"})", 0},
      {"invoke('silent')", R"({"err":"command silent ended without an answer"})", 0},
      {"invoke('worker_in_time')", R"({"ok":"in time"})", 0},
      {"invoke('bytes_out').then(b => b.byteLength)", R"({"ok":256})", 0},
      {"invoke('later_json')", R"({"ok":{"b":[true,null]}})", 1},
      {"invoke('later_error')", odd_error, 1},
      {"invoke('later_bytes').then(b => Array.from(new Uint8Array(b)))", R"({"ok":[9,0,7]})", 1},
      {"invoke('later_twice')", R"({"ok":1})", 1},
      {"invoke('later_dropped')", R"({"err":"command later_dropped ended without an answer"})", 1},
  };
  for (const auto& c : cases) {
    signalled = 0;
    EXPECT_EQ(eval_async(main, "__QUORLANE__.core." + c.call), c.want) << c.call;
    // A second answer would still be on its way: give it the time to show.
    wait_until([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(signalled, c.signalled) << c.call;
  }
  // Both ways at once, in any order: every call settles with its own answer.
  EXPECT_EQ(eval_async(main,
                       "Promise.all(['count', 'later_json', 'throws', 'later_error', 'worker_in_time']"
                       ".map(c => __QUORLANE__.core.invoke(c).then(v => c + ' ok', e => c + ' err')))"),
            R"({"ok":["count ok","later_json ok","throws err","later_error err","worker_in_time ok"]})");
  EXPECT_EQ(handle_.core().scheme().pending_bytes(), 0u);
}

// A late answer names its call by the document's tag and the call's
// number: one with another document's tag, or with none, settles nothing.
TEST_F(IpcTest, ALateAnswerForAnotherDocumentSettlesNothing) {
  Window& main = open("main", "page.html");
  eval_sync(main, "(window.__slow = __QUORLANE__.core.invoke('slow'), 0)");  // call 1, answered in 300 ms
  IpcEndpoint& endpoint = main.web_view().endpoint();
  for (const char* id : {"0123456789abcdef:1", "1", ":1", "", "0123456789abcdef:01"}) {
    Q_EMIT endpoint.answer(QString::fromLatin1(id), QStringLiteral("o\"forged\""));
  }
  EXPECT_EQ(eval_async(main, "window.__slow"), R"({"ok":1})");
}

TEST_F(IpcTest, AnAnswerForAPageThatIsGoneIsDropped) {
  Window& doomed = open("doomed", "page.html");
  eval_sync(doomed, "(__QUORLANE__.core.invoke('slow'), 0)");
  QPointer<WebView> view(&doomed.web_view());
  ASSERT_TRUE(doomed.close_window().has_value());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(view.isNull());
  EXPECT_TRUE(wait_until([&] { return slow_answered_.load(); }));
  // The answer found no page; the application goes on serving others.
  Window& main = open("main", "page.html");
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('slow')"), R"({"ok":1})");
}

// A long JSON answer reaches the page as the same value, fetched once from
// a one-time URL, on either way back.
TEST_F(IpcTest, ALongJsonAnswerArrivesAsItsValue) {
  Window& main = open("main", "page.html");
  const std::string sum = "v => [v.items.length, v.items.reduce((a, b) => a + b, 0)]";
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('long_json').then(" + sum + ")"),
            R"({"ok":[30000,449985000]})");
  eval_sync(main, "(window.__late = __QUORLANE__.core.invoke('hold'), 0)");
  ASSERT_TRUE(wait_until([&] { return held() == 1; }));
  held_[0]->responder->respond(Answer::json(long_json()));
  EXPECT_EQ(eval_async(main, "window.__late.then(" + sum + ")"), R"({"ok":[30000,449985000]})");
  EXPECT_EQ(handle_.core().scheme().pending_bytes(), 0u);
}

// The answers to a page's calls are the page's: once its view shows
// another document, they are dropped, whatever their kind and whichever
// way they would have taken, and what they held (a file, bytes, a long
// text) is let go. The new page gets none of them, and its own calls go on.
TEST_F(IpcTest, AReloadedPageGetsNoAnswerOfTheOldOne) {
  Window& main = open("main", "page.html");
  int signalled = 0;
  QObject::connect(&main.web_view().endpoint(), &IpcEndpoint::answer, [&] { ++signalled; });
  eval_sync(main, "(['hold', 'hold', 'hold', 'hold'].forEach(c => __QUORLANE__.core.invoke(c)), 0)");
  ASSERT_TRUE(wait_until([&] { return held() == 4; }));
  eval_sync(main, "(window.__fresh = false, location.reload(), 0)");
  ASSERT_TRUE(wait_until([&] { return eval_sync(main, "window.__fresh === true") == "true"; }));
  ASSERT_TRUE(wait_for_page(main, "quorlane://localhost/page.html"));

  const std::filesystem::path file = data_dir_ / "held.bin";
  std::filesystem::create_directories(data_dir_);
  std::ofstream(file) << "bytes";
  auto opened = platform::open_for_reading(file);
  ASSERT_TRUE(opened);
  std::thread([&] {
    held_[0]->responder->respond(Answer::json(long_json()));
    held_[1]->responder->respond(Answer::raw(std::make_shared<const Bytes>(Bytes{1, 2})));
    held_[2]->responder->respond(Answer::raw_file(std::move(*opened)));
    held_[3]->responder->respond(Answer::json("1"));
  }).join();
  // The new page's own call comes after the old ones' answers.
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('slow')"), R"({"ok":1})");
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(handle_.core().scheme().pending_bytes(), 0u);
  EXPECT_EQ(eval_sync(main, "window.__errors"), "[]");

  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('long_json').then(v => v.items.length)"),
            R"({"ok":30000})");
}

// A response to a message of an earlier document of the view (sent before
// the reload, handled after it) matches no call of this one, whatever its
// number: it settles nothing and throws nothing.
TEST_F(IpcTest, AResponseForAnotherDocumentSettlesNothing) {
  Window& main = open("main", "page.html");
  eval_sync(main, "(window.__held = __QUORLANE__.core.invoke('hold').then(v => 'own ' + v), 0)");
  ASSERT_TRUE(wait_until([&] { return held() == 1; }));
  // Numbers an earlier document's messages had (0 was its channel's own
  // start), and ids of another document's tag.
  for (const char* id : {"1", "2", "3", "\"0123456789abcdef:1\"", "\"0123456789abcdef:2\""}) {
    const std::string response = std::string(R"({"type":10,"id":)") + id + R"(,"data":"o2"})";
    EXPECT_EQ(eval_sync(main, "(() => { try { qt.webChannelTransport.onmessage({data: '" + response +
                                  "'}); return 'quiet'; } catch (e) { return String(e); } })()"),
              R"("quiet")")
        << id;
  }
  held_[0]->responder->respond(Answer::json("1"));
  EXPECT_EQ(eval_async(main, "window.__held"), R"({"ok":"own 1"})");
  EXPECT_EQ(eval_sync(main, "window.__errors"), "[]");
}

// Within one document (a fragment, a history entry of its own) the page's
// answers stay the page's.
TEST_F(IpcTest, AnAnswerOutlivesANavigationWithinItsDocument) {
  Window& main = open("main", "page.html");
  EXPECT_EQ(eval_async(main,
                       "(() => { const p = __QUORLANE__.core.invoke('slow'); location.hash = 'part';"
                       " return p; })()"),
            R"({"ok":1})");
  EXPECT_EQ(eval_async(main,
                       "(() => { const p = __QUORLANE__.core.invoke('slow');"
                       " history.pushState({}, '', '/page.html?step=2'); return p; })()"),
            R"({"ok":1})");
}

TEST_F(IpcTest, RawBytesArriveAsAnArrayBufferFetchedOnce) {
  Window& main = open("main", "page.html");
  const std::string got =
      eval_async(main,
                 "__QUORLANE__.core.invoke('bytes_out').then(b => [b instanceof ArrayBuffer, "
                 "b.byteLength, Array.from(new Uint8Array(b)).every((x, i) => x === i)])");
  EXPECT_EQ(got, R"({"ok":[true,256,true]})");
  EXPECT_EQ(handle_.core().scheme().pending_bytes(), 0u);
  // A page of another origin gets its bytes the same way.
  Window& remote = open("remote", "qtest://app/remote.html");
  EXPECT_EQ(eval_async(remote, "__QUORLANE__.core.invoke('bytes_out').then(b => b.byteLength)"),
            R"({"ok":256})");
  {
    std::lock_guard hold(mutex_);
    EXPECT_FALSE(last_origin_.local);
    EXPECT_EQ(last_origin_.url, "qtest://app/remote.html");
  }
}

TEST_F(IpcTest, AnswersThatWaitForTheirFetchAreCapped) {
  Window& main = open("main", "page.html");
  LocalSchemeHandler& scheme = handle_.core().scheme();
  const Answer one_byte = Answer::raw(std::make_shared<const Bytes>(Bytes{1}));
  // Places held as answers given on another thread hold them.
  std::vector<std::shared_ptr<const void>> places;
  while (places.size() < LocalSchemeHandler::kMostWaiting) {
    auto place = scheme.take_place(one_byte);
    ASSERT_TRUE(place.has_value()) << places.size() << ": " << place.error();
    places.push_back(std::move(*place));
  }
  const std::string full = "too many answers wait to be fetched (at most 128 answers, 256 MiB)";
  const auto refused = scheme.take_place(one_byte);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), full);
  // A byte answer and a long JSON answer are refused alike; the call is
  // answered, with the reason.
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('bytes_out')"), R"({"err":")" + full + R"("})");
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('long_json').then(v => v.items.length)"),
            R"({"err":")" + full + R"("})");
  // One place let go is one answer again.
  places.pop_back();
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('bytes_out').then(b => b.byteLength)"),
            R"({"ok":256})");

  // Stashes count too, and a document's go with it.
  places.clear();
  for (std::size_t i = 0; i < LocalSchemeHandler::kMostWaiting; ++i) {
    ASSERT_TRUE(scheme.stash(one_byte, "quorlane://localhost", 424242).has_value()) << i;
  }
  EXPECT_FALSE(scheme.stash(one_byte, "quorlane://localhost", 424243).has_value());
  scheme.forget_document(424242);
  EXPECT_EQ(scheme.pending_bytes(), 0u);
  EXPECT_TRUE(scheme.take_place(one_byte).has_value());
}

// A call that will answer a file takes its place among the answers that
// wait before its file is opened: while every place is held by such calls,
// the next is refused at once, and each file answer then takes no second
// place.
TEST_F(IpcTest, AFilesPlaceIsTakenBeforeItsFileIsOpened) {
  Window& main = open("main", "page.html");
  LocalSchemeHandler& scheme = handle_.core().scheme();
  const std::string full = "too many answers wait to be fetched (at most 128 answers, 256 MiB)";
  eval_sync(
      main,
      "(window.__files = Array.from({length: 128}, () => __QUORLANE__.core.invoke('hold_file_place')), 0)");
  ASSERT_TRUE(wait_until([&] { return held() == LocalSchemeHandler::kMostWaiting; }));
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('hold_file_place')"), R"({"err":")" + full + R"("})");
  EXPECT_FALSE(scheme.take_place(Answer::raw(std::make_shared<const Bytes>(Bytes{1}))).has_value());

  const std::filesystem::path file = data_dir_ / "held.bin";
  std::filesystem::create_directories(data_dir_);
  std::ofstream(file) << "bytes";
  std::thread([&] {
    for (const auto& call : held_) {
      auto opened = platform::open_for_reading(file);
      if (opened) call->responder->respond(Answer::raw_file(std::move(*opened)));
    }
  }).join();
  EXPECT_EQ(
      eval_async(main, "Promise.all(window.__files).then(v => v.filter(b => b.byteLength === 5).length)"),
      R"({"ok":128})");
  EXPECT_EQ(scheme.pending_bytes(), 0u);
  // The places go back as the served files are closed.
  EXPECT_TRUE(wait_until([&] {
    std::vector<std::shared_ptr<const void>> places;
    while (auto place = scheme.take_place(Answer::raw(std::make_shared<const Bytes>(Bytes{1}))))
      places.push_back(std::move(*place));
    return places.size() == LocalSchemeHandler::kMostWaiting;
  }));
}

// What a large answer holds is freed on another thread when its page has
// gone, whether it waited as a stash or was never stashed; a small one is
// freed where it ends.
TEST_F(IpcTest, LargeAnswersOfAGonePageAreFreedOffTheLoop) {
  LocalSchemeHandler& scheme = handle_.core().scheme();
  struct Freed {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::thread::id>> on;  // size, thread
  };
  auto freed = std::make_shared<Freed>();
  const auto answer_of = [&](std::size_t size) {
    return Answer::raw(std::shared_ptr<const Bytes>(new Bytes(size, 7), [freed](const Bytes* bytes) {
      std::lock_guard hold(freed->mutex);
      freed->on.emplace_back(bytes->size(), std::this_thread::get_id());
      delete bytes;
    }));
  };
  const auto freed_count = [&] {
    std::lock_guard hold(freed->mutex);
    return freed->on.size();
  };
  constexpr std::size_t kLarge = LocalSchemeHandler::kLetGoOffTheLoop;
  ASSERT_TRUE(scheme.stash(answer_of(kLarge), "quorlane://localhost", 515151).has_value());
  ASSERT_TRUE(scheme.stash(answer_of(16), "quorlane://localhost", 515151).has_value());
  scheme.forget_document(515151);
  scheme.let_go(answer_of(kLarge + 1));
  scheme.let_go(answer_of(kLarge - 1));
  ASSERT_TRUE(wait_until([&] { return freed_count() == 4; })) << freed_count();
  std::lock_guard hold(freed->mutex);
  for (const auto& [size, thread] : freed->on) {
    SCOPED_TRACE(size);
    EXPECT_EQ(thread != std::this_thread::get_id(), size >= kLarge);
  }
  EXPECT_EQ(scheme.pending_bytes(), 0u);
}

TEST_F(IpcTest, ARefusedCallNeverReachesTheCommand) {
  Window& other = open("other", "page.html");
  EXPECT_EQ(eval_async(other, "__QUORLANE__.core.invoke('count')"),
            R"({"err":"count not allowed on window other"})");
  EXPECT_EQ(eval_async(other, "__QUORLANE__.event.listen('x://y', () => {})"),
            R"({"err":"plugin:event|listen not allowed on window other"})");
  EXPECT_EQ(count_.load(), 0);
}

TEST_F(IpcTest, ACallWithAnotherKeyIsDroppedUnanswered) {
  Window& main = open("main", "page.html");
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  ASSERT_TRUE(channel_js.open(QIODevice::ReadOnly));
  // A page script that brings its own channel client: with a guessed key
  // nothing happens, with the run's key (the control) the command runs.
  eval_sync(main, "(function(){" + channel_js.readAll().toStdString() +
                      "; window.__rogue = QWebChannel; return 0; })()");
  const std::string rogue =
      "new Promise(r => new window.__rogue(qt.webChannelTransport, ch => {"
      " ch.objects.quorlane_ipc.call(KEY, 'r:1', 'count', 'json', '{}'); r(0); }))";
  auto with_key = [&](const std::string& key, std::string script = {}) {
    if (script.empty()) script = rogue;
    script.replace(script.find("KEY"), 3, "'" + key + "'");
    return script;
  };
  EXPECT_EQ(eval_async(main, with_key("not-the-key")), R"({"ok":0})");
  EXPECT_FALSE(wait_until([&] { return count_.load() > 0; }, std::chrono::milliseconds(500)));
  EXPECT_EQ(eval_async(main, with_key(handle_.core().ipc_key().toStdString())), R"({"ok":0})");
  EXPECT_TRUE(wait_until([&] { return count_.load() == 1; }));
  // The channel's response to the request itself: empty for another key
  // (no answer, no text of the refusal), the answer for the run's key.
  const std::string response =
      "new Promise(r => new window.__rogue(qt.webChannelTransport, ch => {"
      " ch.objects.quorlane_ipc.call(KEY, 'r:2', 'count', 'json', '{}', r); }))";
  EXPECT_EQ(eval_async(main, with_key("not-the-key", response)), R"({"ok":""})");
  EXPECT_EQ(eval_async(main, with_key(handle_.core().ipc_key().mid(1).toStdString() + "0", response)),
            R"({"ok":""})");
  EXPECT_EQ(count_.load(), 1);
  EXPECT_NE(eval_async(main, with_key(handle_.core().ipc_key().toStdString(), response)), R"({"ok":""})");
  EXPECT_EQ(count_.load(), 2);
  // The page cannot delete the host's endpoint through the channel.
  QPointer<IpcEndpoint> endpoint(&main.web_view().endpoint());
  eval_async(main,
             "new Promise(r => new window.__rogue(qt.webChannelTransport, ch => {"
             " ch.objects.quorlane_ipc.deleteLater(); r(0); }))");
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    wait_until([] { return false; }, std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(endpoint.isNull());
}

TEST_F(IpcTest, AChildFrameCannotCall) {
  Window& main = open("main", "parent.html");
  std::string report;
  ASSERT_TRUE(
      wait_until([&] { return (report = eval_sync(main, "window.__childReport || null")) != "null"; }));
  // The child has no shim and cannot reach its parent's; whatever it sends
  // over a transport carries no valid key.
  EXPECT_NE(report.find(R"(\"shim\":\"undefined\")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"(\"parent\":\"blocked\")"), std::string::npos) << report;
  EXPECT_FALSE(wait_until([&] { return count_.load() > 0; }, std::chrono::milliseconds(500)));
}

TEST_F(IpcTest, EventsReachEveryListeningWebView) {
  Window& first = open("main", "page.html");
  Window& second = open("overlay", "page.html");
  const std::string listen =
      "__QUORLANE__.event.listen('test://ping', (e) => { (window.__got = window.__got || "
      "[]).push(e.payload); })"
      ".then(u => { window.__unlisten = u; return 0; })";
  ASSERT_EQ(eval_async(first, listen), R"({"ok":0})");
  ASSERT_EQ(eval_async(second, listen), R"({"ok":0})");

  std::thread worker([&] { handle_.emit("test://ping", R"({"n":1,"k":[true]})"); });
  worker.join();
  for (Window* w : {&first, &second}) {
    EXPECT_TRUE(wait_until([&] {
      return eval_sync(*w, "window.__got || null") == R"([{"n":1,"k":[true]}])";
    })) << w->label()
        << ": " << eval_sync(*w, "window.__got || null");
  }
  // A page's emit reaches every web view too; emitTo only the target's.
  ASSERT_EQ(eval_async(first, "__QUORLANE__.event.emit('test://ping', {z: 1, a: 2})"), R"({"ok":null})");
  ASSERT_EQ(eval_async(first, "__QUORLANE__.event.emitTo('overlay', 'test://ping', 'to-overlay')"),
            R"({"ok":null})");
  EXPECT_TRUE(wait_until([&] {
    return eval_sync(second, "window.__got") == R"([{"n":1,"k":[true]},{"z":1,"a":2},"to-overlay"])";
  }));
  EXPECT_EQ(eval_sync(first, "window.__got"), R"([{"n":1,"k":[true]},{"z":1,"a":2}])");

  // After unlisten the page hears nothing more.
  ASSERT_EQ(eval_async(first, "window.__unlisten()"), R"({"ok":null})");
  handle_.emit("test://ping", "2");
  EXPECT_TRUE(wait_until([&] { return eval_sync(second, "window.__got.length") == "4"; }));
  EXPECT_EQ(eval_sync(first, "window.__got.length"), "2");
  EXPECT_EQ(eval_async(first, "__QUORLANE__.event.emit('bad name', 1)"),
            R"({"err":"Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."})");
}

TEST_F(IpcTest, AWindowStaysOnGrantedOriginsAndLinksGoToTheBrowser) {
  Window& main = open("main", "page.html");
  // A page that moves itself, a clicked link and window.open to an origin
  // without grants: the window stays, the system's browser opens the URL.
  eval_sync(main, "(location.href = 'https://elsewhere.test/', 0)");
  eval_sync(main,
            "(function(){ const a = document.createElement('a'); a.href = 'https://elsewhere.test/docs?q=1';"
            " document.body.appendChild(a); a.click(); return 0; })()");
  eval_sync(main, "(window.open('https://popup.test/x'), 0)");
  EXPECT_TRUE(wait_until([&] { return opened().size() == 3; })) << opened().size();
  EXPECT_FALSE(
      wait_until([&] { return eval_sync(main, "location.href") != "\"quorlane://localhost/page.html\""; },
                 std::chrono::milliseconds(700)));
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://elsewhere.test/", "https://elsewhere.test/docs?q=1",
                                                "https://popup.test/x"}));
  // A URL the table grants is loaded in the window itself.
  eval_sync(main, "(location.href = 'qtest://app/remote.html', 0)");
  EXPECT_TRUE(wait_for_page(main, "qtest://app/remote.html"));
  EXPECT_EQ(opened().size(), 3u);
}

// A call is judged by the page its view shows when the call comes: once the
// view has moved to another page, or within its page to a fragment, its
// calls carry the new URL.
TEST_F(IpcTest, ACallCarriesTheUrlItsViewShowsNow) {
  Window& main = open("main", "page.html");
  const auto origin_of_a_call = [&] {
    EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('count')"), R"({"ok":null})");
    std::lock_guard hold(mutex_);
    return std::pair(last_origin_.local, last_origin_.url);
  };
  EXPECT_EQ(origin_of_a_call(), std::pair(true, std::string("quorlane://localhost/page.html")));
  eval_sync(main, "(location.hash = 'part', 0)");
  ASSERT_TRUE(wait_until([&] { return main.web_view().url().fragment() == QStringLiteral("part"); }));
  EXPECT_EQ(origin_of_a_call(), std::pair(true, std::string("quorlane://localhost/page.html#part")));
  eval_sync(main, "(location.href = 'qtest://app/remote.html', 0)");
  ASSERT_TRUE(wait_for_page(main, "qtest://app/remote.html"));
  EXPECT_EQ(origin_of_a_call(), std::pair(false, std::string("qtest://app/remote.html")));
  eval_sync(main, "(location.href = 'quorlane://localhost/page.html', 0)");
  ASSERT_TRUE(wait_for_page(main, "quorlane://localhost/page.html"));
  EXPECT_EQ(origin_of_a_call(), std::pair(true, std::string("quorlane://localhost/page.html")));
}

TEST_F(IpcTest, WindowsByLabel) {
  Window& keep = open("keep", "page.html");
  EXPECT_EQ(handle_.get_window("keep"), &keep);
  WindowConfig same;
  same.label = "keep";
  EXPECT_FALSE(handle_.create_window(same).has_value());
  // The window-event handler may cancel a close.
  EXPECT_FALSE(keep.close_window().has_value());
  EXPECT_EQ(handle_.get_window("keep"), &keep);
  Window& gone = open("gone", "page.html");
  ASSERT_TRUE(gone.close_window().has_value());
  EXPECT_TRUE(wait_until([&] { return handle_.get_window("gone") == nullptr; }));
}

// The id the desktop learns when a window is made stays the window's
// through its first page: the web view's render widget arriving with that
// page does not make the window anew (a second map, a new id).
TEST_F(IpcTest, AWindowKeepsItsNativeWindowThroughItsFirstPage) {
  // Every native window the window is given, in order.
  class NativeIds : public QObject {
   public:
    bool eventFilter(QObject* object, QEvent* event) override {
      if (event->type() == QEvent::WinIdChange) {
        auto* window = dynamic_cast<Window*>(object);
        if (window != nullptr && window->internalWinId() != 0) ids.push_back(window->internalWinId());
      }
      return false;
    }
    std::vector<WId> ids;
  } native_ids;
  qApp->installEventFilter(&native_ids);
  WindowConfig config;
  config.label = "steady";
  config.url = "page.html";
  auto created = handle_.create_window(config);
  ASSERT_TRUE(created.has_value());
  Window& window = **created;
  const bool loaded = wait_for_page(window, "quorlane://localhost/page.html");
  qApp->removeEventFilter(&native_ids);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(native_ids.ids, std::vector<WId>{window.winId()});
}

}  // namespace
}  // namespace quorlane::framework
