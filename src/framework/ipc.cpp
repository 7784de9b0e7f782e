#include "framework/ipc.hpp"

#include <QFile>
#include <QPointer>
#include <QWebEngineScript>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/app_core.hpp"
#include "framework/local_scheme.hpp"
#include "framework/shim_source.hpp"
#include "framework/window.hpp"

namespace quorlane::framework {

namespace {

// Compares two keys in time that does not depend on where they differ.
bool same_key(const QString& a, const QString& b) {
  if (a.size() != b.size()) return false;
  char16_t diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<char16_t>(a[i].unicode() ^ b[i].unicode());
  return diff == 0;
}

// JSON answers this long or longer reach the page as a one-time URL that it
// fetches, not in the channel's message: the event loop then never writes,
// escapes or copies a large answer, whatever its size.
constexpr std::size_t kInlineAnswerLimit = 64 * 1024;

// An answer with what it holds among the answers that wait (a raw one's
// place, taken when it is given).
struct HeldAnswer {
  Answer answer;
  std::shared_ptr<const void> place;
};

// One call between its request and its answer. While the endpoint's slot
// runs, an answer waits here to become the slot's return value; once the
// slot has returned, an answer is posted to the GUI thread and sent on the
// answer signal. The responder lets exactly one answer through, so at most
// one of the two ways is taken.
struct PendingCall {
  std::mutex mutex;
  bool returned = false;
  std::optional<HeldAnswer> early;
};

}  // namespace

IpcEndpoint::IpcEndpoint(AppCore& core, WebView& view) : QObject(&view), core_(core), view_(view) {}

QString IpcEndpoint::call(const QString& key, const QString& id, const QString& command, const QString& kind,
                          const QString& payload) {
  if (!same_key(key, core_.ipc_key())) return {};  // not our shim: dropped, unanswered
  IncomingCall in;
  in.name = command.toStdString();
  if (kind == QStringLiteral("bytes")) {
    const QByteArray raw = QByteArray::fromBase64(payload.toLatin1());
    in.payload.bytes = Bytes(raw.begin(), raw.end());
    in.payload.json.clear();
  } else {
    in.payload.json = payload.toStdString();
  }
  in.window_label = view_.window_label();
  in.webview_label = view_.label();
  in.origin = view_.origin();

  // The answer goes to the document that made the call, or nowhere: once
  // the view shows another document (a reload, a navigation), it is dropped
  // and what it holds is let go.
  const std::uint64_t document = view_.document();
  in.document = document;
  auto pending = std::make_shared<PendingCall>();
  in.responder =
      std::make_unique<Responder>(in.name, [pending, self = QPointer<IpcEndpoint>(this),
                                            weak_core = core_.weak_from_this(), id, document](Answer answer) {
        auto core = weak_core.lock();
        if (!core) return;  // the application is gone, and the page with it
        HeldAnswer held{std::move(answer), nullptr};
        // What a raw answer holds (its file, its bytes) counts from here,
        // or from before its file was opened.
        if (held.answer.kind == Answer::Kind::Raw && held.answer.file && held.answer.place) {
          held.place = std::move(held.answer.place);
        } else if (held.answer.kind == Answer::Kind::Raw) {
          auto place = core->scheme().take_place(held.answer);
          if (place) {
            held.place = std::move(*place);
          } else {
            held.answer = Answer::error(std::move(place.error()));
          }
        }
        {
          std::lock_guard hold(pending->mutex);
          if (!pending->returned) {
            pending->early.emplace(std::move(held));
            return;
          }
        }
        core->post([self, id, document, held = std::move(held)]() mutable {
          if (self) self->deliver(id, document, std::move(held.answer), std::move(held.place));
        });
      });
  in.responder->take_places_with(
      [weak_core = core_.weak_from_this()]() -> Result<std::shared_ptr<const void>> {
        auto core = weak_core.lock();
        if (!core) return std::unexpected(std::string("the application has ended"));
        Answer a_file;  // a file's answer holds no bytes in memory
        a_file.kind = Answer::Kind::Raw;
        return core->scheme().take_place(a_file);
      });
  core_.route(std::move(in));

  std::optional<HeldAnswer> early;
  {
    std::lock_guard hold(pending->mutex);
    pending->returned = true;
    early.swap(pending->early);
  }
  if (!early) return {};
  if (view_.document() != document) {
    core_.scheme().let_go(std::move(early->answer));
    return {};
  }
  return encode_answer(std::move(early->answer), std::move(early->place));
}

void IpcEndpoint::deliver(const QString& id, std::uint64_t document, Answer answer,
                          std::shared_ptr<const void> place) {
  if (view_.document() != document) {  // the page that asked has gone
    core_.scheme().let_go(std::move(answer));
    return;
  }
  Q_EMIT this->answer(id, encode_answer(std::move(answer), std::move(place)));
}

QString IpcEndpoint::encode_answer(Answer answer, std::shared_ptr<const void> place) {
  const auto fetched = [&](QChar kind) {
    auto url =
        core_.scheme().stash(std::move(answer), url_origin(view_.url()), view_.document(), std::move(place));
    if (!url) return QLatin1Char('e') + QString::fromStdString(json_string(url.error()));
    return kind + *url;
  };
  switch (answer.kind) {
    case Answer::Kind::Json:
      if (answer.text.size() < kInlineAnswerLimit)
        return QLatin1Char('o') + QString::fromStdString(answer.text);
      return fetched(QLatin1Char('j'));
    case Answer::Kind::Error:
      return QLatin1Char('e') + QString::fromStdString(json_string(answer.text));
    case Answer::Kind::Raw:
      return fetched(QLatin1Char('b'));
  }
  return QLatin1Char('e') + QString::fromStdString(json_string("unknown answer kind"));
}

void IpcEndpoint::send_event(const QString& name, const QString& payload_json) {
  Q_EMIT event(name, payload_json);
}

QWebEngineScript make_shim_script(const QString& ipc_key) {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channel_source;
  if (channel_js.open(QIODevice::ReadOnly)) channel_source = QString::fromUtf8(channel_js.readAll());
  QString source = QString::fromUtf8(kShimSource);
  source.replace(QStringLiteral("@QWEBCHANNEL_JS@"), channel_source);
  source.replace(QStringLiteral("@IPC_KEY@"), ipc_key);
  // The channel finds a method named by its index at once, where a name
  // has it look through all methods and weigh their overloads.
  const int call_method =
      IpcEndpoint::staticMetaObject.indexOfMethod("call(QString,QString,QString,QString,QString)");
  source.replace(QStringLiteral("@CALL_METHOD@"),
                 call_method >= 0 ? QString::number(call_method) : QStringLiteral("\"call\""));

  QWebEngineScript script;
  script.setName(QStringLiteral("quorlane-ipc"));
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace quorlane::framework
