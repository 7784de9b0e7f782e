// The clip and screenshot library commands as the web application's page
// makes them, in the real web view through the shim and the bridge: a
// library of 50,000 records of each kind (answers of megabytes, which the
// page fetches from the local scheme), and a flood of byte answers while
// the process has few descriptors to spare.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/web_fixture.hpp"
#include "main/host_app.hpp"
#include "media/clip_library.hpp"
#include "media/screenshots.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_window_queries.hpp"
#include "platform/linux/support.hpp"
#include "support/library_records.hpp"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

main_app::HostBackends library_backends() {
  main_app::HostBackends b;
  b.windows = std::make_unique<platform::fake::FakeWindowQueries>();
  b.notifier = std::make_unique<platform::fake::FakeNotifier>();
  b.autostart = std::make_unique<platform::fake::FakeAutostart>();
  b.processes = [] { return std::unique_ptr<platform::ProcessTable>(); };
  b.exe_path_text = "unknown";
  return b;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Bytes 0, 1, ... 250, 0, 1, ... of `size`.
std::string sample_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

class LibraryPage : public ::testing::Test {
 protected:
  void SetUp() override {
    test_application();
    host_ = std::make_unique<HostApp>(library_backends(), std::vector{test_main_window()});
    main_ = host_->window("main");
    ASSERT_NE(main_, nullptr);
    ASSERT_TRUE(wait_for_page(*main_, "quorlane://localhost/test/main.html"));
  }
  void TearDown() override {
    host_.reset();
    wait_until([] { return false; }, 200ms);
  }

  // The page's script `body` (inside an async function that has q, the
  // shim's core) and its answer, as eval_async gives it.
  std::string page(const std::string& body, std::chrono::milliseconds bound = 120s) {
    return eval_async(*main_, "(async () => { const q = __QUORLANE__.core; " + body + " })()", bound);
  }
  const fs::path& data() const { return host_->data_dir(); }

  std::unique_ptr<HostApp> host_;
  framework::Window* main_ = nullptr;
};

// What the page makes of a list: its length, first and last ids, how many
// are favourites and how many name a game, and the last record's title.
constexpr char kSummary[] =
    "const summary = (l) => [l.length, l[0].id, l[l.length - 1].id, l.filter((r) => r.favorite).length,"
    " l.filter((r) => r.gameId !== null).length, l[l.length - 1].title];";

TEST_F(LibraryPage, FiftyThousandClipsAndScreenshotsAnswerWhole) {
  constexpr std::size_t kCount = 50'000;
  write_clips(data(), kCount);
  write_screenshots(data(), kCount);
  const std::string first = library_record_id(0);
  const std::string middle = library_record_id(kCount / 2);
  const std::string last = library_record_id(kCount - 1);
  const std::string clip_bytes = sample_bytes(300'000);
  const std::string shot_bytes = sample_bytes(70'000);
  platform::testing::write_text(data() / "clips" / (first + ".mkv"), clip_bytes);
  platform::testing::write_text(data() / "clips" / (middle + ".mkv"), "gone with its record");
  platform::testing::write_text(data() / "screenshots" / (first + ".png"), shot_bytes);

  const std::string script = std::string(kSummary) + "const first = '" + first + "', middle = '" + middle +
                             "', last = '" + last + "';" + R"JS(
    const out = {};
    for (const kind of ['clip', 'screenshot']) {
      const list = kind === 'clip' ? 'list_local_clips' : 'list_local_screenshots';
      out[kind] = [summary(await q.invoke(list))];
      const toggled = await q.invoke('toggle_' + kind + '_favorite', { id: last });
      out[kind].push([toggled.id, toggled.favorite]);
      out[kind].push(await q.invoke('delete_local_' + kind, { id: middle }));
      const after = await q.invoke(list);
      out[kind].push(summary(after), after.some((r) => r.id === middle));
      const bytes = new Uint8Array(await q.invoke('read_' + kind + '_bytes', { id: first }));
      out[kind].push([bytes.length, bytes[0], bytes[250], bytes[251], bytes[bytes.length - 1]]);
    }
    return out;)JS";
  const std::string clip_title =
      fmt::format("Instant replay ({}s) — «{}»", 15 + (kCount - 1) % 4 * 15, kCount - 1);
  // Every fifth is a favourite, every third names a game: 10,000 and
  // 16,667 of 50,000; the last one's favourite is switched on, the middle
  // one (a favourite, no game) goes.
  const std::string expected = fmt::format(
      R"({{"ok":{{"clip":[[50000,"{first}","{last}",10000,16667,"{clip_title}"],["{last}",true],null,)"
      R"([49999,"{first}","{last}",10000,16667,"{clip_title}"],false,[300000,0,250,0,{clip_end}]],)"
      R"("screenshot":[[50000,"{first}","{last}",10000,16667,"Window capture — «é»"],["{last}",true],null,)"
      R"([49999,"{first}","{last}",10000,16667,"Window capture — «é»"],false,[70000,0,250,0,{shot_end}]]}}}})",
      fmt::arg("first", first), fmt::arg("last", last), fmt::arg("clip_title", clip_title),
      fmt::arg("clip_end", 299'999 % 251), fmt::arg("shot_end", 69'999 % 251));
  EXPECT_EQ(page(script), expected);

  // The lists on the disk say the same; the deleted clip's file is gone.
  media::MediaLibrary library(data());
  const auto clips = media::list_local_clips(library);
  ASSERT_TRUE(clips.has_value()) << clips.error();
  ASSERT_EQ(clips->size(), kCount - 1);
  EXPECT_TRUE(clips->back().favorite);
  EXPECT_EQ(clips->front(), sample_clips(data(), 1).front());
  const auto shots = media::list_local_screenshots(library);
  ASSERT_TRUE(shots.has_value()) << shots.error();
  EXPECT_EQ(shots->size(), kCount - 1);
  EXPECT_FALSE(fs::exists(data() / "clips" / (middle + ".mkv")));
}

TEST_F(LibraryPage, AFloodOfByteAnswersLeavesTheLibraryWhole) {
  constexpr std::size_t kCount = 500;
  constexpr int kCalls = 1000;
  write_clips(data(), kCount);
  const std::string id = library_record_id(1);
  platform::testing::write_text(data() / "clips" / (id + ".mkv"), sample_bytes(4096));

  // Room for the answers that may wait (128 files) and for what the web
  // engine takes to serve each of them to the page (a few descriptors a
  // fetch in flight), not for one file per call of the flood.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = open_descriptors() + 128 * 4;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::string flood = page(fmt::format(
      R"JS(
    const calls = [];
    for (let i = 0; i < {calls}; ++i) calls.push(q.invoke('read_clip_bytes', {{ id: '{id}' }}));
    const settled = await Promise.allSettled(calls);
    const whole = settled.filter((s) => s.status === 'fulfilled' && s.value.byteLength === 4096).length;
    const refused = settled.filter((s) => s.status === 'rejected' &&
        s.reason === 'too many answers wait to be fetched (at most 128 answers, 256 MiB)').length;
    const toggled = await q.invoke('toggle_clip_favorite', {{ id: '{id}' }});
    return [whole + refused, toggled.favorite, (await q.invoke('list_local_clips')).length];)JS",
      fmt::arg("calls", kCalls), fmt::arg("id", id)));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  // Every call had its bytes or the refusal; the toggle found the library
  // whole and nothing was set aside as damaged.
  EXPECT_EQ(flood, fmt::format(R"({{"ok":[{},true,{}]}})", kCalls, kCount));
  for (const auto& entry : fs::directory_iterator(data())) {
    EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace quorlane::testing
