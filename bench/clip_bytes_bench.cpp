// `read_clip_bytes` of a 512 MiB clip through the real bridge (a real web
// view, the shim, the key and permission checks, the dispatcher, the
// one-time URL) against a bare QWebChannel program sending the same file in
// the channel's own form: text, the bytes in base64, 16 MiB a call (a
// QByteArray would reach the page as UTF-8 text, which loses bytes, and one
// message cannot carry the whole file: a page's strings end below 512 Mi
// characters). The bare page decodes each piece (natively, as a data: URL:
// atob and a loop over its characters take longer) into one Uint8Array of
// the file's size. Both pages check the bytes they got (length and a sample)
// and drop them, then collect their garbage, before a round ends.
//   clip_bytes_time  a round: from handing the page its script to its report
//   clip_bytes_peak  the largest resident memory of the whole process tree
//                    (this process, the engine's processes) during a round,
//                    sampled every 2 ms
// Both sides run in this one process, each in its own renderer, so each
// round's tree holds the other side's idle page alike.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "context/web_assets.hpp"
#include "framework/web_fixture.hpp"
#include "main/startup.hpp"
#include "process_memory.hpp"
#include "web_page.hpp"

namespace {

using namespace quorlane;

constexpr std::int64_t kClipBytes = std::int64_t{512} << 20;
constexpr std::int64_t kPiece = std::int64_t{16} << 20;  // a multiple of 3: whole base64 groups

std::filesystem::path g_data_dir;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "clip_bytes_bench: {}\n", what);
  std::error_code ignored;
  std::filesystem::remove_all(g_data_dir, ignored);
  std::exit(1);
}

// The byte at `i` of the clip: not a run the disk or the engine could fold.
inline unsigned char clip_byte(std::int64_t i) {
  return static_cast<unsigned char>((i * 7 + (i >> 12)) & 255);
}

void write_clip(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::int64_t at = 0; at < kClipBytes; at += static_cast<std::int64_t>(block.size())) {
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>(clip_byte(at + static_cast<std::int64_t>(i)));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!out) fail("the clip could not be written");
}

// The bare side's object: one piece of the file a call, as base64 text.
class Source : public QObject {
  Q_OBJECT
 public:
  explicit Source(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Source() override { ::close(fd_); }
  Q_INVOKABLE QString piece(double offset) {
    QByteArray bytes(static_cast<qsizetype>(kPiece), Qt::Uninitialized);
    const ssize_t n =
        ::pread(fd_, bytes.data(), static_cast<std::size_t>(kPiece), static_cast<off_t>(offset));
    bytes.resize(n > 0 ? n : 0);
    return QString::fromLatin1(bytes.toBase64());
  }

 private:
  int fd_;
};

// The check both pages make of what they got, as script.
std::string check(const std::string& bytes) {
  std::string sample;
  for (std::int64_t i :
       {std::int64_t{0}, std::int64_t{1}, kClipBytes / 3, kClipBytes / 2 + 5, kClipBytes - 1}) {
    sample += fmt::format("if ({}[{}] !== {}) throw 'byte {} differs';", bytes, i, clip_byte(i), i);
  }
  return fmt::format("if ({}.length !== {}) throw 'got ' + {}.length + ' bytes';", bytes, kClipBytes, bytes) +
         sample;
}

const std::string kMeasured =
    "const got = new Uint8Array(await __QUORLANE__.core.invoke('read_clip_bytes', {id: 'bench'}));" +
    check("got");
const std::string kBare = fmt::format(
                              "const got = new Uint8Array({0});"
                              "for (let at = 0; at < {0};) {{"
                              "  const text = await new Promise(r => window.__source.piece(at, r));"
                              "  const piece = new Uint8Array(await (await "
                              "fetch('data:application/octet-stream;base64,' + text)).arrayBuffer());"
                              "  got.set(piece, at);"
                              "  at += piece.length;"
                              "}}",
                              kClipBytes) +
                          check("got");

// A side's rounds, timed and with their peak memory kept in order, so that
// the peak comparison reads the figures of the time comparison's rounds.
class Side {
 public:
  explicit Side(bench::PageBatch round) : round_(std::move(round)) {}

  double timed() {
    bench::PeakSampler sampler(::getpid());
    const double ms = bench::time_ms([&] { round_(); });
    peaks_.push_back(sampler.stop());
    return ms;
  }
  double peak() {
    if (peaks_.empty()) timed();
    const double mib = static_cast<double>(peaks_.front()) / (1 << 20);
    peaks_.pop_front();
    return mib;
  }

 private:
  bench::PageBatch round_;
  std::deque<std::int64_t> peaks_;
};

int run(int argc, char** argv, const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir / "clips");
  const std::filesystem::path clip = data_dir / "clips" / "bench.mkv";
  write_clip(clip);
  std::ofstream(data_dir / "clips.json") << fmt::format(
      R"([{{"id":"bench","title":"bench","gameId":null,"durationSec":1,"fileSizeMb":512,)"
      R"("createdAt":0,"localPath":"{}","favorite":false,"uploadStatus":"local","remoteUrl":null,)"
      R"("thumbnailColor":null}}])",
      clip.string());

  auto host = bench::measured_host(data_dir);
  if (!host) fail("the application or its page did not come up");
  QWebEnginePage& measured_page = *host->page;
  Source source(clip);
  bench::BarePage bare_side(source, QStringLiteral("source"), host->window);
  if (bare_side.page() == nullptr) fail("the bare page did not load");
  QWebEnginePage* bare_page = bare_side.page();

  // Each round ends with the bytes dropped and collected (gc()), so that
  // no round starts on the last one's garbage.
  Side measured(bench::PageBatch(measured_page, "clip", kMeasured, fail, "gc();", std::chrono::minutes(3)));
  Side bare(bench::PageBatch(*bare_page, "clip", kBare, fail, "gc();", std::chrono::minutes(3)));
  const auto comparison = [&](std::string name, double target) {
    bench::Comparison c;
    c.name = std::move(name);
    c.target = target;
    // A bare round takes the better part of a minute.
    c.rounds = 3;
    c.warmup = 0;
    return c;
  };
  bench::Comparison time = comparison("clip_bytes_time", 1.3);
  time.measured_figure = [&] { return measured.timed(); };
  time.baseline_figure = [&] { return bare.timed(); };
  bench::Comparison peak = comparison("clip_bytes_peak", 1.5);
  peak.item = "MiB";
  peak.measured_figure = [&] { return measured.peak(); };
  peak.baseline_figure = [&] { return bare.peak(); };
  peak.report = [] { std::puts("  (figures of clip_bytes_peak are MiB, not ms)"); };

  const int code = bench::run(argc, argv, {time, peak});
  host->app.reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  g_data_dir = std::filesystem::temp_directory_path() / ("quorlane-bench-" + std::to_string(::getpid()));
  // gc(): each round ends with its bytes collected, so that no round starts
  // on the last one's garbage.
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --js-flags=--expose-gc", 0);
  QApplication* app = &testing::test_application();
  const int code = run(argc, argv, g_data_dir);
  delete app;
  std::error_code ignored;
  std::filesystem::remove_all(g_data_dir, ignored);
  return code;
}

#include "clip_bytes_bench.moc"
