/*
 * Answers requests to the local origin, either with an embedded page or with a call's answer that
 * was stashed for one fetch. A stash is filed under a random token with its page origin, document,
 * expiry time and place; it leaves the map by being fetched, by expiring or when its document is
 * forgotten. Places are counted in a Room with its own mutex, apart from the one that guards the
 * map, so they can be taken on other threads before the GUI thread stashes the answer. Large
 * buffers that end here are passed to let_go_ when one was given.
 */
#include "framework/local_scheme.hpp"

#include <unistd.h>
#include <QBuffer>
#include <QFile>
#include <QTimer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <fmt/format.h>
#include <algorithm>

#include "framework/app_core.hpp"

namespace quorlane::framework {

std::string insert_policy_meta(std::string html, std::string_view policy) {
  std::string attribute;
  // Escapes the policy for a double-quoted attribute. Single quotes, as in 'self', may stay as
  // they are. Going character by character keeps the ampersands added here from being escaped
  // again.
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
  // The lower-case copy makes the search ignore case. It changes bytes one for one, so a position
  // found in it is valid in html too.
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t head = lower.find("<head");
  // A header element begins with the same five characters, so a match counts only when the next
  // character ends the tag name. For header that character is "e", and the search goes on behind
  // it.
  while (head != std::string::npos) {
    const char after = head + 5 < lower.size() ? lower[head + 5] : '\0';
    if (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r') break;
    head = lower.find("<head", head + 5);
  }
  if (head != std::string::npos) {
    // The tag may carry attributes, so the policy goes in after its closing bracket, not right
    // after the name.
    const std::size_t close = html.find('>', head);
    if (close != std::string::npos) {
      html.insert(close + 1, meta);
      return html;
    }
  }
  // Without a complete head tag the policy goes ahead of the whole page, so it is never left out.
  return meta + html;
}

// Path and query are left out, and port() gives -1 when the URL names no port, so a page's URL and
// the initiator of its fetch compare equal as text.
QString url_origin(const QUrl& url) {
  QString origin = url.scheme() + "://" + url.host();
  if (url.port() != -1) origin += ":" + QString::number(url.port());
  return origin;
}

// Qt WebEngine takes custom schemes only at start-up, so this has to run before the application
// object and any web engine class are created.
void register_local_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(kLocalScheme.data(), kLocalScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

constexpr char kTooMany[] = "too many answers wait to be fetched (at most {} answers, {} MiB)";

// Bytes of the answer's own, served in place: the device reads them where
// they are and keeps them for as long as it lives; large ones are let go of
// off the event loop.
class HeldBuffer : public QBuffer {
 public:
  HeldBuffer(std::shared_ptr<const void> owner, const void* data, std::size_t size,
             const LocalSchemeHandler::LetGo& let_go, QObject* parent)
      : QBuffer(parent), owner_(std::move(owner)) {
    // let_go_ stays empty for a small buffer, whose owner is then released in place by the
    // destructor.
    if (size >= LocalSchemeHandler::kLetGoOffTheLoop) let_go_ = let_go;
    // fromRawData makes no copy: the array points into memory that owner_ keeps alive.
    setData(QByteArray::fromRawData(static_cast<const char*>(data), static_cast<qsizetype>(size)));
    open(QIODevice::ReadOnly);
  }
  // The order matters: QBuffer takes new data only while closed, and the view of the raw memory
  // must be gone before the owner is handed over, as another thread may free it at once.
  ~HeldBuffer() override {
    close();
    setData(QByteArray());
    if (let_go_) let_go_(std::move(owner_));
  }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;

 private:
  std::shared_ptr<const void> owner_;
  LocalSchemeHandler::LetGo let_go_;
};

}  // namespace

// The count of the answers that wait and of the bytes they hold in memory.
class LocalSchemeHandler::Room : public std::enable_shared_from_this<Room> {
 public:
  std::shared_ptr<const void> take(std::uint64_t bytes) {
    {
      std::lock_guard hold(mutex_);
      // Subtracting avoids an overflow for a huge request, and cannot wrap because held_bytes_
      // never passes the limit. With 200 of 256 MiB held, 56 more fit and 57 are refused.
      if (count_ >= kMostWaiting || bytes > kMostWaitingBytes - held_bytes_) return nullptr;
      ++count_;
      held_bytes_ += bytes;
    }
    // The place gives its share back when its last holder lets it go.
    return std::shared_ptr<const void>(new char, [room = shared_from_this(), bytes](const void* place) {
      // The single char carries no data; it only gives the shared pointer something to delete. The
      // captured room keeps the counters alive for a place that outlasts the handler.
      delete static_cast<const char*>(place);
      std::lock_guard hold(room->mutex_);
      --room->count_;
      room->held_bytes_ -= bytes;
    });
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  std::uint64_t held_bytes_ = 0;
};

LocalSchemeHandler::LocalSchemeHandler(const AppConfig& config, LetGo let_go, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent),
      config_(config),
      let_go_(std::move(let_go)),
      room_(std::make_shared<Room>()),
      expiry_(new QTimer(this)) {
  expiry_->setSingleShot(true);
  connect(expiry_, &QTimer::timeout, this, [this] { drop_expired(); });
}

Result<std::shared_ptr<const void>> LocalSchemeHandler::take_place(const Answer& answer) {
  // Only bytes in memory count here: a file adds 0 bytes but still uses up one of the 128 places.
  std::uint64_t bytes = 0;
  if (answer.kind == Answer::Kind::Json) bytes = answer.text.size();
  if (answer.kind == Answer::Kind::Raw && answer.bytes) bytes = answer.bytes->size();
  auto place = room_->take(bytes);
  // The shift turns bytes into MiB, so the text reads "at most 128 answers, 256 MiB".
  if (!place) return std::unexpected(fmt::format(kTooMany, kMostWaiting, kMostWaitingBytes >> 20));
  return place;
}

Result<QString> LocalSchemeHandler::stash(Answer answer, const QString& page_origin, std::uint64_t document,
                                          std::shared_ptr<const void> place) {
  // Raw answers arrive from the IPC endpoint with a place already taken; long JSON answers take
  // theirs here.
  if (!place) {
    QUORLANE_TRY(taken, take_place(answer));
    place = std::move(*taken);
  }
  const QString token = QString::fromStdString(random_hex(16));
  Stash stash;
  if (answer.kind == Answer::Kind::Json) {
    stash.json = std::make_shared<const std::string>(std::move(answer.text));
  } else {
    stash.file = std::move(answer.file);
    // An answer with neither file nor bytes gets an empty buffer, because serve_bytes dereferences
    // bytes when there is no file and no JSON.
    stash.bytes = stash.file || answer.bytes ? std::move(answer.bytes) : std::make_shared<const Bytes>();
  }
  stash.origin = page_origin;
  stash.document = document;
  stash.expires = std::chrono::steady_clock::now() + kWaitAtMost;
  stash.place = std::move(place);
  {
    std::lock_guard hold(mutex_);
    stashes_[token] = std::move(stash);
  }
  // Unfetched answers go when they expire, whether or not another comes.
  if (!expiry_->isActive())
    expiry_->start(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitAtMost) +
                   std::chrono::milliseconds(50));
  return QString::fromUtf8(kLocalOrigin.data(), kLocalOrigin.size()) +
         QString::fromUtf8(kBytesPathPrefix.data(), kBytesPathPrefix.size()) + token;
}

// What is not handed to let_go_ (small buffers, files, places) is released with the vector, on the
// calling thread.
void LocalSchemeHandler::let_go(std::vector<Stash> gone) {
  if (!let_go_) return;
  for (Stash& stash : gone) {
    if (stash.json && stash.json->size() >= kLetGoOffTheLoop) let_go_(std::move(stash.json));
    if (stash.bytes && stash.bytes->size() >= kLetGoOffTheLoop) let_go_(std::move(stash.bytes));
  }
}

void LocalSchemeHandler::let_go(Answer answer) {
  if (!let_go_) return;
  if (answer.text.size() >= kLetGoOffTheLoop)
    let_go_(std::make_shared<const std::string>(std::move(answer.text)));
  if (answer.bytes && answer.bytes->size() >= kLetGoOffTheLoop) let_go_(std::move(answer.bytes));
}

// The timer follows the earliest expiry. With stashes made at 0 s and 20 s it fires at 60.05 s,
// drops the first, and restarts for 19.95 s plus 50 ms. The extra 50 ms make up for the cast to
// whole milliseconds, so that it does not fire just too early.
void LocalSchemeHandler::drop_expired() {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  std::vector<Stash> gone;
  {
    std::lock_guard hold(mutex_);
    std::erase_if(stashes_, [&](auto& entry) {
      if (entry.second.expires > now) return false;
      // Moved out instead of destroyed here, so that no large buffer is freed while other callers
      // wait for the lock.
      gone.push_back(std::move(entry.second));
      return true;
    });
    for (const auto& [token, stash] : stashes_) {
      if (!next || stash.expires < *next) next = stash.expires;
    }
  }
  let_go(std::move(gone));
  if (next) {
    expiry_->start(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now) +
                   std::chrono::milliseconds(50));
  }
}

// Scans the whole map, as it is keyed by token. The timer is left alone: if it fires with nothing
// due, it only re-arms for what remains.
void LocalSchemeHandler::forget_document(std::uint64_t document) {
  std::vector<Stash> gone;
  {
    std::lock_guard hold(mutex_);
    std::erase_if(stashes_, [&](auto& entry) {
      if (entry.second.document != document) return false;
      gone.push_back(std::move(entry.second));
      return true;
    });
  }
  let_go(std::move(gone));
}

// Counts stashes, not bytes, including expired ones that the timer has not yet dropped.
std::size_t LocalSchemeHandler::pending_bytes() {
  std::lock_guard hold(mutex_);
  return stashes_.size();
}

void LocalSchemeHandler::serve_bytes(QWebEngineUrlRequestJob* job, const QString& token) {
  Stash stash;
  {
    std::lock_guard hold(mutex_);
    const auto it = stashes_.find(token);
    // The expiry is checked here as well, since the timer may run a little after it.
    if (it == stashes_.end() || it->second.expires < std::chrono::steady_clock::now()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // Only the page that made the call may fetch its answer.
    if (url_origin(job->initiator()) != it->second.origin) {
      // The stash stays in the map, so a refused request does not use up the answer.
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    // Taking the stash out makes the URL good for one fetch. Its place is given back when this
    // function returns, so bytes still being sent no longer count against the limits.
    stash = std::move(it->second);
    stashes_.erase(it);
  }
  if (stash.file) {
    // The engine reads the file as the page takes its bytes; the job owns
    // the descriptor from here on.
    auto* device = new QFile(job);
    // After release() the descriptor has no other owner: the device closes it once open has
    // succeeded, and the failure branch closes it by hand.
    const int fd = stash.file->release();
    if (!device->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    job->reply("application/octet-stream", device);
    return;
  }
  // Bytes in memory are served where they are, never copied.
  if (stash.json) {
    const std::string& text = *stash.json;
    // The buffer shares ownership of the string, so the text stays valid after the local stash is
    // gone.
    job->reply("application/json", new HeldBuffer(stash.json, text.data(), text.size(), let_go_, job));
    return;
  }
  const Bytes& bytes = *stash.bytes;
  job->reply("application/octet-stream",
             new HeldBuffer(stash.bytes, bytes.data(), bytes.size(), let_go_, job));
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
    // What follows the prefix is the token: "/__quorlane_ipc__/bytes/ab12" looks up "ab12".
    serve_bytes(job, path.mid(bytes_prefix.size()));
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  std::optional<LocalResponse> served;
  // Each request passes a fresh random number. Without a page function, every page request ends as
  // not found.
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
  // The job is the buffer's parent, so the buffer outlives this function and goes when the job
  // does.
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->content_type), buffer);
}

}  // namespace quorlane::framework
