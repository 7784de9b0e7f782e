// A program that ends the way the host does, with work in flight on every
// lane of the real async runtime:
//   end_of_run_driver MODE DIR
// MODE "signal": it waits for SIGTERM (or SIGINT, SIGHUP); MODE "asked": a
// task asks for the end itself, as quit_app does; MODE "stuck": a task asks
// for the end, and the end then blocks on standard error (a pipe that
// nobody reads) instead of ending, so only its bound ends the process. The
// quit signals are taken before any thread starts. In flight when the end
// is asked for: a task waiting on a TCP peer that never answers, a
// blocking job reading a large file over and over, a long body on the
// pool (a device that never appears), a timer task, and a store value set
// a moment before, whose autosave is still pending. It prints "ready" once
// all of that runs and "asked" when the end was asked for; the end writes
// the store and ends the process with exit code 0 within its bound.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/async_runtime.hpp"
#include "framework/plugins/store.hpp"
#include "platform/end_of_run.hpp"
#include "platform/linux/beast_websocket.hpp"
#include "platform/linux/quit_signals.hpp"
#include "platform/log.hpp"
#include "platform/task.hpp"
#include "support/silent_peer.hpp"
#include "wire/command_args.hpp"

namespace {

using namespace std::chrono_literals;
using quorlane::platform::EndOfRun;

struct Asked {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
};

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

// Under ThreadSanitizer: its exit waits a second for the other threads
// (atexit_sleep_ms) by default, which is no part of the program's end.
extern "C" const char* __tsan_default_options();
extern "C" [[gnu::used]] const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s signal|asked|stuck DIR\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  if (auto taken = quorlane::platform::linux_backend::take_quit_signals(); !taken) {
    std::fprintf(stderr, "%s\n", taken.error().c_str());
    return 3;
  }

  // Everything below lives until the process ends: nothing is destroyed.
  auto* runtime = new quorlane::framework::AsyncRuntime(4);
  auto* end = new EndOfRun();
  auto* asked = new Asked();
  auto* peer = new quorlane::testing::SilentPeer();
  auto* resources = new quorlane::framework::plugins::ResourceTable();
  auto* store = new quorlane::framework::plugins::StorePlugin(
      dir, *resources, [runtime](std::chrono::milliseconds delay, std::function<void()> task) {
        runtime->spawn_blocking_after(delay, "store-autosave", std::move(task));
      });
  end->on_end("the stores", [store](EndOfRun::Clock::time_point) { store->flush(); });

  const auto ask = [end, asked](int code) {
    if (!end->ask(code)) return;
    quorlane::platform::end_process_at(EndOfRun::Clock::now() + 2000ms, code);
    std::lock_guard hold(asked->mutex);
    asked->asked = true;
    asked->changed.notify_all();
  };
  if (auto watched = quorlane::platform::linux_backend::watch_quit_signals([ask](int) { ask(0); });
      !watched) {
    std::fprintf(stderr, "%s\n", watched.error().c_str());
    return 3;
  }

  // A task waiting on a peer that never answers.
  auto* connector = new quorlane::platform::linux_backend::BeastWebSocketConnector();
  std::atomic<int> started{0};
  runtime->spawn_task("hung-peer", [connector, peer, &started]() -> quorlane::platform::Task<void> {
    ++started;
    auto opened = co_await connector->open("127.0.0.1", peer->port(), 60s);
    (void)opened;
  });
  // Blocking work on the pool: a large file read over and over.
  const std::filesystem::path big = dir / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) out << block;
  }
  (void)runtime->spawn_blocking("big-read", [big, &started] {
    ++started;
    std::string buffer(1 << 20, '\0');
    while (true) {
      std::ifstream in(big, std::ios::binary);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
      }
    }
  });
  // A long body off the loop: a device that never appears.
  (void)runtime->spawn_blocking("device-wait", [&started] {
    ++started;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  });
  // A task on a timer.
  runtime->spawn_task("timer", [&started]() -> quorlane::platform::Task<void> {
    ++started;
    co_await quorlane::platform::sleep_for(60s);
  });
  while (started.load() < 4) std::this_thread::sleep_for(1ms);

  // A store value, acknowledged, its autosave still pending.
  const auto call = [store](std::string_view command, std::string_view json) {
    auto args = quorlane::wire::CommandArgs::parse(json);
    if (!args) return std::string("<bad args>");
    auto reply = store->handle(command, *args);
    return reply ? *reply : "<" + reply.error() + ">";
  };
  const std::string rid = call("load", R"({"path":"settings.json","options":{"autoSave":5000}})");
  const std::string set =
      call("set", fmt::format(R"({{"rid":{},"key":"volume","value":{{"level":7,"muted":false}}}})", rid));
  if (set != "null") {
    std::fprintf(stderr, "set: %s\n", set.c_str());
    return 4;
  }
  say("ready");

  if (mode == "asked" || mode == "stuck") {
    runtime->spawn("quit", [ask] { ask(0); });
  }
  std::unique_lock hold(asked->mutex);
  asked->changed.wait(hold, [asked] { return asked->asked; });
  hold.unlock();
  say("asked");
  if (mode == "stuck") {
    // Blocks once the pipe is full, holding the log's lock.
    const std::string line(4096, 'x');
    while (true) quorlane::platform::log_line(line);
  }
  end->flush(EndOfRun::Clock::now() + 1500ms);
  quorlane::platform::end_process(end->code());
}
