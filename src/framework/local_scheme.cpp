#include "framework/local_scheme.hpp"

#include <unistd.h>
#include <QBuffer>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <fmt/format.h>
#include <algorithm>

#include "framework/app_core.hpp"

namespace quorlane::framework {

std::string insert_policy_meta(std::string html, std::string_view policy) {
  std::string attribute;
  for (char c : policy) {
    switch (c) {
      case '&':
        attribute += "&amp;";
        break;
      case '"':
        attribute += "&quot;";
        break;
      case '<':
        attribute += "&lt;";
        break;
      case '>':
        attribute += "&gt;";
        break;
      default:
        attribute += c;
    }
  }
  const std::string meta =
      fmt::format("<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">", attribute);
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t head = lower.find("<head");
  while (head != std::string::npos) {
    const char after = head + 5 < lower.size() ? lower[head + 5] : '\0';
    if (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r') break;
    head = lower.find("<head", head + 5);
  }
  if (head != std::string::npos) {
    const std::size_t close = html.find('>', head);
    if (close != std::string::npos) {
      html.insert(close + 1, meta);
      return html;
    }
  }
  return meta + html;
}

QString url_origin(const QUrl& url) {
  QString origin = url.scheme() + "://" + url.host();
  if (url.port() != -1) origin += ":" + QString::number(url.port());
  return origin;
}

void register_local_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(kLocalScheme.data(), kLocalScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

LocalSchemeHandler::LocalSchemeHandler(const AppConfig& config, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), config_(config) {}

QString LocalSchemeHandler::stash_bytes(const Answer& raw, const QString& page_origin) {
  const QString token = QString::fromStdString(random_hex(16));
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard hold(mutex_);
  std::erase_if(stashes_, [&](const auto& entry) { return entry.second.expires < now; });
  auto bytes = raw.bytes || raw.file ? raw.bytes : std::make_shared<const Bytes>();
  stashes_[token] = Stash{std::move(bytes), raw.file, page_origin, now + std::chrono::minutes(1)};
  return QString::fromUtf8(kLocalOrigin.data(), kLocalOrigin.size()) +
         QString::fromUtf8(kBytesPathPrefix.data(), kBytesPathPrefix.size()) + token;
}

std::size_t LocalSchemeHandler::pending_bytes() {
  std::lock_guard hold(mutex_);
  return stashes_.size();
}

void LocalSchemeHandler::serve_bytes(QWebEngineUrlRequestJob* job, const QString& token) {
  std::shared_ptr<const Bytes> bytes;
  std::shared_ptr<platform::ReadableFile> file;
  {
    std::lock_guard hold(mutex_);
    const auto it = stashes_.find(token);
    if (it == stashes_.end() || it->second.expires < std::chrono::steady_clock::now()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // Only the page that made the call may fetch its answer.
    if (url_origin(job->initiator()) != it->second.origin) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    bytes = std::move(it->second.bytes);
    file = std::move(it->second.file);
    stashes_.erase(it);
  }
  if (file) {
    // The engine reads the file as the page takes its bytes; the job owns
    // the descriptor from here on.
    auto* device = new QFile(job);
    const int fd = file->release();
    if (!device->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    job->reply("application/octet-stream", device);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
  buffer->open(QIODevice::ReadOnly);
  job->reply("application/octet-stream", buffer);
}

void LocalSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QString::fromUtf8(kLocalHost.data(), kLocalHost.size())) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QString path = url.path(QUrl::FullyEncoded);
  const QString bytes_prefix = QString::fromUtf8(kBytesPathPrefix.data(), kBytesPathPrefix.size());
  if (path.startsWith(bytes_prefix)) {
    serve_bytes(job, path.mid(bytes_prefix.size()));
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  std::optional<LocalResponse> served;
  if (config_.local_pages) served = config_.local_pages(path.toStdString(), random_u64());
  if (!served) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray body(reinterpret_cast<const char*>(served->body.data()),
                  static_cast<qsizetype>(served->body.size()));
  if (served->content_security_policy) {
    body =
        QByteArray::fromStdString(insert_policy_meta(body.toStdString(), *served->content_security_policy));
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->content_type), buffer);
}

}  // namespace quorlane::framework
