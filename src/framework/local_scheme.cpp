#include "framework/local_scheme.hpp"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <algorithm>
#include <fmt/format.h>

#include "framework/app_core.hpp"

namespace quorlane::framework {

namespace {

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::string percent_decode(std::string_view text) {
  const QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
  return decoded.toStdString();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Puts the policy into the page as its first element of <head>: the engine
// offers no response headers for custom schemes, and a policy in a meta
// element governs the page from that point on, before any script or style.
std::string with_policy(std::string html, std::string_view policy) {
  const std::string meta =
      fmt::format("<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">", html_attribute(policy));
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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

}  // namespace

std::string compose_csp(std::string_view csp, const std::vector<std::string>& script_hashes, std::string_view style_nonce) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  while (start <= csp.size()) {
    const std::size_t end = csp.find(';', start);
    std::string part(csp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    const auto first = part.find_first_not_of(' ');
    if (first != std::string::npos) directives.push_back(part.substr(first));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto add = [&](std::string_view name, const std::vector<std::string>& sources) {
    if (sources.empty()) return;
    for (auto& d : directives) {
      if (d.size() >= name.size() && d.compare(0, name.size(), name) == 0 &&
          (d.size() == name.size() || d[name.size()] == ' ')) {
        for (const auto& s : sources) d += " " + s;
        return;
      }
    }
    std::string d(name);
    for (const auto& s : sources) d += " " + s;
    directives.push_back(std::move(d));
  };
  add("script-src", script_hashes);
  if (!style_nonce.empty()) add("style-src", {fmt::format("'nonce-{}'", style_nonce)});
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::optional<ServedAsset> serve_local_path(const AssetSource& assets, std::string_view csp,
                                            std::string_view nonce_placeholder, std::string_view raw_path,
                                            const std::function<std::string()>& make_nonce) {
  if (!assets.get) return std::nullopt;
  std::string_view trimmed = raw_path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty() || path == "/") {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto body = assets.get(candidate);
    if (!body) continue;
    ServedAsset served{std::move(*body), std::string(content_type_for(candidate))};
    if (served.content_type == "text/html") {
      const std::string nonce = make_nonce();
      std::string html(served.body.begin(), served.body.end());
      html = replace_all(std::move(html), nonce_placeholder, nonce);
      const auto hashes = assets.page_hashes ? assets.page_hashes(candidate) : std::vector<std::string>{};
      html = with_policy(std::move(html), compose_csp(csp, hashes, nonce));
      served.body.assign(html.begin(), html.end());
      served.content_type = "text/html; charset=utf-8";
    }
    return served;
  }
  return std::nullopt;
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

QString LocalSchemeHandler::stash_bytes(std::shared_ptr<const Bytes> bytes, const QString& page_origin) {
  const QString token = QString::fromStdString(random_hex(16));
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard hold(mutex_);
  std::erase_if(stashes_, [&](const auto& entry) { return entry.second.expires < now; });
  stashes_[token] = Stash{std::move(bytes), page_origin, now + std::chrono::minutes(1)};
  return QString::fromUtf8(kLocalOrigin.data(), kLocalOrigin.size()) +
         QString::fromUtf8(kBytesPathPrefix.data(), kBytesPathPrefix.size()) + token;
}

std::size_t LocalSchemeHandler::pending_bytes() {
  std::lock_guard hold(mutex_);
  return stashes_.size();
}

void LocalSchemeHandler::serve_bytes(QWebEngineUrlRequestJob* job, const QString& token) {
  std::shared_ptr<const Bytes> bytes;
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
    stashes_.erase(it);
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
  auto served = serve_local_path(config_.assets, config_.csp, config_.style_nonce_placeholder, path.toStdString(),
                                 [] { return random_decimal(); });
  if (!served) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(reinterpret_cast<const char*>(served->body.data()), static_cast<qsizetype>(served->body.size()));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->content_type), buffer);
}

}  // namespace quorlane::framework
