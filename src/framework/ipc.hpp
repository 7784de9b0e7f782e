#pragma once
// The page side of the IPC channel: one endpoint object per web view,
// published to its main frame through a QWebChannel, and the script that
// every page's main frame receives at document creation.

#include <QObject>
#include <QPointer>
#include <QString>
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
  Q_INVOKABLE void call(const QString& key, const QString& id, const QString& command, const QString& kind,
                        const QString& payload);

  // Makes the responder of one call; its answer reaches this page on the
  // GUI thread, or is dropped when the page is gone.
  std::unique_ptr<Responder> responder(const QString& id, const std::string& command);

  void send_event(const QString& name, const QString& payload_json);

 Q_SIGNALS:
  // kind: "ok" (value: JSON text), "err" (value: JSON string), "bytes"
  // (value: the one-time URL that serves the bytes).
  void answer(const QString& id, const QString& kind, const QString& value);
  void event(const QString& name, const QString& payload_json);

 private:
  void deliver(const QString& id, const Answer& answer);

  AppCore& core_;
  WebView& view_;
};

// The page shim carrying this run's IPC key.
QWebEngineScript make_shim_script(const QString& ipc_key);

}  // namespace quorlane::framework
