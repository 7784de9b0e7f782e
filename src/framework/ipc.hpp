#pragma once
// The page side of the IPC channel: one endpoint object per web view,
// published to its main frame through a QWebChannel, and the script that
// every page's main frame receives at document creation.

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/call.hpp"

class QWebEngineScript;

namespace quorlane::framework {

class AppCore;
class WebView;

class IpcEndpoint : public QObject {
  Q_OBJECT
 public:
  IpcEndpoint(AppCore& core, WebView& view);

  // Called by the page's shim. `kind` is "json" (payload: JSON text) or
  // "bytes" (payload: the body in base64, as the channel carries only
  // text). A call with another key than this run's is dropped unanswered.
  //
  // An answer given before this returns (every synchronous command's) is
  // the return value, which the channel hands back as the response to the
  // page's request; a later answer comes on the `answer` signal. Either
  // way the call has one answer, written as by `encode_answer`. Empty: the
  // answer comes later, or never for a dropped call.
  Q_INVOKABLE QString call(const QString& key, const QString& id, const QString& command, const QString& kind,
                           const QString& payload);

  void send_event(const QString& name, const QString& payload_json);

 Q_SIGNALS:
  // A call's answer given after `call` had returned.
  void answer(const QString& id, const QString& answer);
  void event(const QString& name, const QString& payload_json);

 private:
  // Sends a late answer on the signal, when the view still shows the
  // document that made the call (`document`); else drops it.
  void deliver(const QString& id, std::uint64_t document, Answer answer, std::shared_ptr<const void> place);
  // One answer as the page reads it: "o" and the JSON text, "e" and the
  // error as one JSON string, "j" and the one-time URL that serves a long
  // JSON text, or "b" and the one-time URL that serves the bytes (each URL
  // to this page's origin only). `place` is what a raw answer holds among
  // the answers that wait.
  QString encode_answer(Answer answer, std::shared_ptr<const void> place);

  AppCore& core_;
  WebView& view_;
};

// The page shim carrying this run's IPC key.
QWebEngineScript make_shim_script(const QString& ipc_key);

}  // namespace quorlane::framework
