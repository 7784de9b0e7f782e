#pragma once
// The local origin quorlane://localhost: the embedded pages from the asset
// table under the content-security policy, and the one-time URLs through
// which raw-byte answers reach the pages.

#include <QWebEngineUrlSchemeHandler>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/call.hpp"
#include "platform/result.hpp"

class QTimer;

namespace quorlane::framework {

// The page with its policy as the first element of its <head> (a policy in
// a meta element governs the page from there on, before any script or
// style; the engine offers custom schemes no response headers).
[[nodiscard]] std::string insert_policy_meta(std::string html, std::string_view policy);

// The path prefix of the one-time byte URLs.
inline constexpr std::string_view kBytesPathPrefix = "/__quorlane_ipc__/bytes/";

class LocalSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  // At most this many answers wait for their fetch at once, and at most
  // this many of their bytes are held in memory: a page that asks faster
  // than it fetches cannot hold the program's descriptors or memory.
  static constexpr std::size_t kMostWaiting = 128;
  static constexpr std::uint64_t kMostWaitingBytes = std::uint64_t{256} << 20;
  // An answer that waits longer than this is dropped.
  static constexpr std::chrono::minutes kWaitAtMost{1};

  // What an answer holds in memory from this size on is let go of off the
  // event loop: freeing megabytes gives their pages back to the system,
  // which takes time with their size.
  static constexpr std::size_t kLetGoOffTheLoop = std::size_t{1} << 20;
  // Takes what a large answer held and lets go of it on another thread.
  using LetGo = std::function<void(std::shared_ptr<const void>)>;

  // Without `let_go`, large answers are let go of where they end.
  explicit LocalSchemeHandler(const AppConfig& config, LetGo let_go = {}, QObject* parent = nullptr);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // A place for `answer` among the answers that wait: taken (on any
  // thread) when a raw answer is given, so that what it holds counts from
  // then on, and held until its fetch, its drop or its expiry. When they
  // are full, the text that answers the call instead.
  [[nodiscard]] Result<std::shared_ptr<const void>> take_place(const Answer& answer);

  // GUI thread. Keeps an answer for one fetch by a page of `page_origin`
  // (scheme://host[:port]) and of the document `document`: raw bytes or a
  // file (sent from the file itself as the page reads it, never read whole
  // into memory), or JSON text (served as application/json). `place` is
  // its place among those that wait (taken here when none is given). The
  // URL to fetch, or why the answer cannot wait.
  Result<QString> stash(Answer answer, const QString& page_origin, std::uint64_t document = 0,
                        std::shared_ptr<const void> place = {});
  // GUI thread: drops what the document's answers still hold (its page
  // has gone or moved on).
  void forget_document(std::uint64_t document);
  // Lets go of an answer that will not be stashed (its page has gone): off
  // the event loop when it holds kLetGoOffTheLoop bytes or more.
  void let_go(Answer answer);
  // How many stashes wait for their fetch (for tests).
  std::size_t pending_bytes();

 private:
  struct Stash {
    std::shared_ptr<const Bytes> bytes;
    std::shared_ptr<const std::string> json;
    std::shared_ptr<platform::ReadableFile> file;
    QString origin;
    std::uint64_t document = 0;
    std::chrono::steady_clock::time_point expires;
    std::shared_ptr<const void> place;
  };
  class Room;
  void serve_bytes(QWebEngineUrlRequestJob* job, const QString& token);
  void drop_expired();
  // Lets go of stashes that were taken out (outside the lock).
  void let_go(std::vector<Stash> gone);

  const AppConfig& config_;
  LetGo let_go_;
  std::shared_ptr<Room> room_;
  QTimer* expiry_;
  std::mutex mutex_;
  std::map<QString, Stash> stashes_;
};

// scheme://host[:port] of a URL, as the byte stashes compare it.
QString url_origin(const QUrl& url);

}  // namespace quorlane::framework
