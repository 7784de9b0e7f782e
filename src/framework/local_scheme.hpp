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

namespace quorlane::framework {

struct ServedAsset {
  Bytes body;
  std::string content_type;
};

// Answers one request path of the local origin: one trailing '/' dropped,
// percent-decoded; empty means index.html; then the path, the path with
// ".html", the path with "/index.html" and finally "/index.html" are tried.
// An HTML page carries the policy with its script hashes and a fresh style
// nonce (`make_nonce`) that also replaces every placeholder in its text.
[[nodiscard]] std::optional<ServedAsset> serve_local_path(const AssetSource& assets, std::string_view csp,
                                                          std::string_view nonce_placeholder,
                                                          std::string_view raw_path,
                                                          const std::function<std::string()>& make_nonce);

// The policy with the hash sources added to script-src and the nonce
// source to style-src (a directive that is missing is appended).
[[nodiscard]] std::string compose_csp(std::string_view csp, const std::vector<std::string>& script_hashes,
                                      std::string_view style_nonce);

// The path prefix of the one-time byte URLs.
inline constexpr std::string_view kBytesPathPrefix = "/__quorlane_ipc__/bytes/";

class LocalSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit LocalSchemeHandler(const AppConfig& config, QObject* parent = nullptr);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // Keeps `bytes` for one fetch by a page of `page_origin` (scheme://host[:port]);
  // answers the URL to fetch. Unfetched bytes are dropped after a minute.
  QString stash_bytes(std::shared_ptr<const Bytes> bytes, const QString& page_origin);
  // How many stashes wait for their fetch (for tests).
  std::size_t pending_bytes();

 private:
  struct Stash {
    std::shared_ptr<const Bytes> bytes;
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
