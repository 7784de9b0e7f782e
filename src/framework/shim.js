// The page side of the host's IPC channel. It is injected into the main
// frame of every page when the document is created, and publishes
// window.__QUORLANE__:
//   core.invoke(cmd, args)          -> Promise (JSON answer, ArrayBuffer, or rejects with the error text)
//   event.listen(event, handler)    -> Promise<unlisten function>
//   event.unlisten(event, eventId)  -> Promise
//   event.emit(event, payload)      -> Promise (to every web view)
//   event.emitTo(label, event, payload) -> Promise (to the web views of one window)
(function () {
  'use strict';
  if (window.__QUORLANE__) return;
  const KEY = '@IPC_KEY@';
  const parse = JSON.parse, stringify = JSON.stringify, XHR = window.XMLHttpRequest;
  const PromiseCtor = Promise, setTimer = window.setTimeout.bind(window);
  const tagBytes = new Uint8Array(8);
  window.crypto.getRandomValues(tagBytes);
  const docTag = Array.from(tagBytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const pending = new Map();
  const handlers = new Map();  // eventId -> { event, handler }
  const waiting = [];
  let bridge = null;
  let nextId = 1;

  @QWEBCHANNEL_JS@

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return window.btoa(text);
  }

  function onAnswer(id, kind, value) {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (kind === 'ok') {
      entry.resolve(parse(value));
    } else if (kind === 'err') {
      entry.reject(parse(value));
    } else if (kind === 'bytes') {
      const xhr = new XHR();
      xhr.open('GET', value);
      xhr.responseType = 'arraybuffer';
      xhr.onload = () => (xhr.status === 200 || xhr.status === 0) && xhr.response
        ? entry.resolve(xhr.response) : entry.reject('raw answer fetch failed: ' + xhr.status);
      xhr.onerror = () => entry.reject('raw answer fetch failed');
      xhr.send();
    } else {
      entry.reject('unknown answer kind ' + kind);
    }
  }

  function onEvent(name, payload) {
    const value = parse(payload);
    for (const [id, entry] of handlers) {
      if (entry.event !== name) continue;
      try {
        entry.handler({ event: name, id: id, payload: value });
      } catch (e) {
        window.console.error(e);
      }
    }
  }

  function connect(tries) {
    const transport = window.qt && window.qt.webChannelTransport;
    if (!transport) {
      if (tries < 2000) setTimer(() => connect(tries + 1), 1);
      return;
    }
    new QWebChannel(transport, (channel) => {
      bridge = channel.objects.quorlane_ipc;
      bridge.answer.connect(onAnswer);
      bridge.event.connect(onEvent);
      waiting.splice(0).forEach((send) => send());
    });
  }

  function invoke(cmd, args) {
    return new PromiseCtor((resolve, reject) => {
      let kind = 'json';
      let payload;
      try {
        if (args instanceof ArrayBuffer) {
          kind = 'bytes';
          payload = toBase64(new Uint8Array(args));
        } else if (ArrayBuffer.isView(args)) {
          kind = 'bytes';
          payload = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
        } else {
          payload = stringify(args === undefined ? {} : args);
        }
      } catch (e) {
        reject(String(e));
        return;
      }
      const id = docTag + ':' + nextId++;
      pending.set(id, { resolve, reject });
      const send = () => bridge.call(KEY, id, String(cmd), kind, payload);
      if (bridge) send();
      else waiting.push(send);
    });
  }

  async function listen(event, handler) {
    const eventId = await invoke('plugin:event|listen', { event: event });
    handlers.set(eventId, { event: event, handler: handler });
    return () => unlisten(event, eventId);
  }

  function unlisten(event, eventId) {
    handlers.delete(eventId);
    return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
  }

  const api = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({
      listen: listen,
      unlisten: unlisten,
      emit: (event, payload) => invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload }),
      emitTo: (target, event, payload) =>
        invoke('plugin:event|emit_to', { target: target, event: event, payload: payload === undefined ? null : payload }),
    }),
  };
  Object.defineProperty(window, '__QUORLANE__', { value: Object.freeze(api), writable: false, configurable: false });
  connect(0);
})();
