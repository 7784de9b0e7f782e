#pragma once
// The local origin quorlane://localhost: the embedded pages from the asset
// table under the content-security policy, and the one-time URLs through
// which raw-byte answers reach the pages.

#include <QWebEngineUrlSchemeHandler>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/call.hpp"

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
  explicit LocalSchemeHandler(const AppConfig& config, QObject* parent = nullptr);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // Keeps a raw answer (its bytes, or its file) for one fetch by a page of
  // `page_origin` (scheme://host[:port]); answers the URL to fetch.
  // Unfetched answers are dropped after a minute. A file is sent from the
  // file itself as the page reads it, never read whole into memory.
  QString stash_bytes(const Answer& raw, const QString& page_origin);
  // How many stashes wait for their fetch (for tests).
  std::size_t pending_bytes();

 private:
  struct Stash {
    std::shared_ptr<const Bytes> bytes;
    std::shared_ptr<platform::ReadableFile> file;
    QString origin;
    std::chrono::steady_clock::time_point expires;
  };
  void serve_bytes(QWebEngineUrlRequestJob* job, const QString& token);

  const AppConfig& config_;
  std::mutex mutex_;
  std::map<QString, Stash> stashes_;
};

// scheme://host[:port] of a URL, as the byte stashes compare it.
QString url_origin(const QUrl& url);

}  // namespace quorlane::framework
