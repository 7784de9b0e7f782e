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
  // The built-ins this shim relies on, taken now, before any script of the
  // page runs: what a page replaces later never sees the key nor what the
  // shim sends. Only primitives and the shim's own objects (without
  // prototypes) travel between them, so no getter, setter or method of the
  // page runs on the way out.
  const parse = window.JSON.parse, stringify = window.JSON.stringify, apply = Reflect.apply;
  const freeze = Object.freeze, create = Object.create, defineProperty = Object.defineProperty;
  const PromiseCtor = window.Promise, StringCtor = String, XHR = window.XMLHttpRequest;
  const ArrayBufferCtor = ArrayBuffer, isView = ArrayBuffer.isView, Uint8ArrayCtor = Uint8Array;
  const subarray = Uint8Array.prototype.subarray, fromCharCode = String.fromCharCode, btoa = window.btoa;
  const sliceText = String.prototype.slice;
  const FROM_SECOND = freeze([1]);
  const consoleError = window.console.error;
  // The channel's transport and its send, as the engine installed them.
  const transport = window.qt && window.qt.webChannelTransport;
  const transportSend = transport && transport.send;
  // The channel client below reads these names; in here they are the
  // built-ins taken above, not the page's.
  const JSON = freeze({ parse: parse, stringify: stringify });
  const Promise = PromiseCtor;

  const tagBytes = new Uint8Array(8);
  window.crypto.getRandomValues(tagBytes);
  const docTag = Array.from(tagBytes, (b) => b.toString(16).padStart(2, '0')).join('');
  // A call's id is this document's tag, ':' and the call's number: a late
  // answer meant for an earlier document of the same view matches none.
  const ID_HEAD = docTag + ':';

  // The start of every call message, up to the call's number in its id. The
  // endpoint's call method is named by its index, which the host writes in.
  const CALL_HEAD = '{"type":6,"object":"quorlane_ipc","method":@CALL_METHOD@,"args":[' + stringify(KEY) +
    ',"' + ID_HEAD;
  const KIND_TEXT = create(null);
  KIND_TEXT.json = '"json"';
  KIND_TEXT.bytes = '"bytes"';

  const pending = create(null);   // call number -> { resolve, reject }
  const handlers = create(null);  // eventId -> { event, handler }
  const waiting = create(null);   // sends made before the channel was ready, by number
  let waitingFrom = 0, waitingTo = 0;
  let channel = null;  // the channel, once it is ready
  let client = null;   // the same client, from its construction on
  let nextId = 1;

  @QWEBCHANNEL_JS@

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    }
    return apply(btoa, window, [text]);
  }

  // The endpoint's call(key, id, command, kind, payload), written out here
  // from strings and sent with the transport's own send. The message takes
  // its number from the channel's own count, as the channel's client does,
  // behind this document's tag: a response to a message of an earlier
  // document of the view (one still on its way when this one came) matches
  // nothing here. The host's response carries the answer when the command
  // gave it at once (empty when it comes later on the answer signal).
  function sendCall(number, command, kind, payload) {
    const message = ID_HEAD + channel.execId++;
    channel.execCallbacks[message] = (answer) => {
      if (typeof answer === 'string' && answer !== '') onAnswer(number, answer);
    };
    const text = CALL_HEAD + number + '",' + stringify(command) + ',' + KIND_TEXT[kind] + ',' +
      stringify(payload) + '],"id":"' + message + '"}';
    apply(transportSend, transport, [text]);
  }

  // The channel's response handler, for responses that match no message of
  // this document too: those are dropped.
  function onResponse(message) {
    const callbacks = client.execCallbacks;
    const id = message.id;
    const callback = callbacks[id];
    if (typeof callback !== 'function') return;
    delete callbacks[id];
    callback(message.data);
  }

  // A late answer, by the call's id: only this document's ids are its calls.
  function onLateAnswer(id, answer) {
    if (typeof id !== 'string' || apply(sliceText, id, [0, ID_HEAD.length]) !== ID_HEAD) return;
    const number = apply(sliceText, id, [ID_HEAD.length]);
    if (number !== StringCtor(+number)) return;
    onAnswer(+number, answer);
  }

  // Fetches a one-time URL of the host's: the bytes as an ArrayBuffer, or
  // the JSON value of a long answer.
  function fetchAnswer(entry, url, type) {
    const xhr = new XHR();
    xhr.open('GET', url);
    xhr.responseType = type;
    xhr.onload = () => {
      const fetched = xhr.status === 200 || xhr.status === 0;
      if (type === 'json' ? fetched : fetched && xhr.response) entry.resolve(xhr.response);
      else entry.reject('raw answer fetch failed: ' + xhr.status);
    };
    xhr.onerror = () => entry.reject('raw answer fetch failed');
    xhr.send();
  }

  // One answer as the host writes it: "o" and JSON text, "e" and the error
  // as a JSON string, "j" and the one-time URL of a long JSON text, or "b"
  // and the one-time URL of the bytes.
  function onAnswer(number, answer) {
    const entry = pending[number];
    if (!entry) return;
    delete pending[number];
    const kind = answer[0];
    const value = apply(sliceText, answer, FROM_SECOND);
    if (kind === 'o') {
      entry.resolve(parse(value));
    } else if (kind === 'e') {
      entry.reject(parse(value));
    } else if (kind === 'j') {
      fetchAnswer(entry, value, 'json');
    } else if (kind === 'b') {
      fetchAnswer(entry, value, 'arraybuffer');
    } else {
      entry.reject('unknown answer kind ' + kind);
    }
  }

  function onEvent(name, payload) {
    const value = parse(payload);
    for (const id in handlers) {
      const entry = handlers[id];
      if (!entry || entry.event !== name) continue;
      try {
        entry.handler({ event: name, id: +id, payload: value });
      } catch (e) {
        apply(consoleError, window.console, [e]);
      }
    }
  }

  function connect() {
    client = new QWebChannel(transport, (ready) => {
      const bridge = ready.objects.quorlane_ipc;
      bridge.answer.connect(onLateAnswer);
      bridge.event.connect(onEvent);
      channel = ready;
      for (; waitingFrom < waitingTo; ++waitingFrom) {
        const send = waiting[waitingFrom];
        delete waiting[waitingFrom];
        send();
      }
    });
    client.handleResponse = onResponse;
  }

  function invoke(cmd, args) {
    return new PromiseCtor((resolve, reject) => {
      let kind = 'json';
      let payload;
      try {
        if (args instanceof ArrayBufferCtor) {
          kind = 'bytes';
          payload = toBase64(new Uint8ArrayCtor(args));
        } else if (isView(args)) {
          kind = 'bytes';
          payload = toBase64(new Uint8ArrayCtor(args.buffer, args.byteOffset, args.byteLength));
        } else {
          payload = stringify(args === undefined ? {} : args);
        }
        if (typeof payload !== 'string') payload = 'null';
      } catch (e) {
        reject(StringCtor(e));
        return;
      }
      if (!transport) {
        reject('the host channel is not available in this page');
        return;
      }
      const number = nextId++;
      const command = StringCtor(cmd);
      const entry = create(null);
      entry.resolve = resolve;
      entry.reject = reject;
      pending[number] = entry;
      if (channel) sendCall(number, command, kind, payload);
      else waiting[waitingTo++] = () => sendCall(number, command, kind, payload);
    });
  }

  async function listen(event, handler) {
    const eventId = await invoke('plugin:event|listen', { event: event });
    const entry = create(null);
    entry.event = event;
    entry.handler = handler;
    handlers[eventId] = entry;
    return () => unlisten(event, eventId);
  }

  function unlisten(event, eventId) {
    delete handlers[eventId];
    return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
  }

  const api = {
    core: freeze({ invoke: invoke }),
    event: freeze({
      listen: listen,
      unlisten: unlisten,
      emit: (event, payload) => invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload }),
      emitTo: (target, event, payload) =>
        invoke('plugin:event|emit_to', { target: target, event: event, payload: payload === undefined ? null : payload }),
    }),
  };
  defineProperty(window, '__QUORLANE__', { value: freeze(api), writable: false, configurable: false });
  if (transport) connect();
})();
