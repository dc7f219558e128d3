#include "desktop/src/shell/page_script.h"

#include "desktop/src/shell/json.h"

namespace desktop::shell {

namespace {

// Event names on the document that carry JSON texts between the two worlds. Only strings cross.
constexpr std::string_view kMainScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VEMORA__')) return;
  var OUT = '__vemora_ipc_out__', IN = '__vemora_ipc_in__';
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var CE = CustomEvent, stringify = JSON.stringify, parse = JSON.parse, Prom = Promise;
  var nextId = 1;
  var calls = new Map();
  var callbacks = new Map();

  function post(msg) { dispatch.call(doc, new CE(OUT, { detail: stringify(msg) })); }

  function toBase64(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
        : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function invoke(cmd, args) {
    return new Prom(function (resolve, reject) {
      var id = nextId++;
      var msg = { kind: 'invoke', id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) msg.bytes = toBase64(args);
      else msg.args = args === undefined ? {} : args;
      calls.set(id, { resolve: resolve, reject: reject });
      try { post(msg); } catch (e) { calls.delete(id); reject(String(e)); }
    });
  }

  function Channel(onmessage) {
    var self = this;
    this.id = nextId++;
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    callbacks.set(this.id, function (m) { self.onmessage(m); });
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  Channel.prototype.close = function () { callbacks.delete(this.id); };

  function unlisten(event, id) {
    callbacks.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function onEvent(event, handler) {
    var id = nextId++;
    callbacks.set(id, handler);
    return invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: id })
      .then(function () { return function () { return unlisten(event, id); }; },
            function (e) { callbacks.delete(id); throw e; });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to',
      { target: target, event: event, payload: payload === undefined ? null : payload });
  }

  listen.call(doc, IN, function (e) {
    if (typeof e.detail !== 'string') return;
    var m;
    try { m = parse(e.detail); } catch (x) { return; }
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'answer') {
      var c = calls.get(m.id);
      if (!c) return;
      calls.delete(m.id);
      if (m.ok) c.resolve(m.value); else c.reject(m.error);
    } else if (m.kind === 'event' || m.kind === 'channel') {
      var fn = callbacks.get(m.kind === 'event' ? m.handler : m.id);
      if (!fn) return;
      try { fn(m.kind === 'event' ? m.event : m.message); } catch (x) { setTimeout(function () { throw x; }); }
    }
  });

  Object.defineProperty(window, '__VEMORA__', {
    value: Object.freeze({ invoke: invoke, listen: onEvent, unlisten: unlisten, emit: emit,
                           emitTo: emitTo, Channel: Channel }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// The shell injects this into the top frame only; the check below keeps a frame from ever
// carrying messages should that change. Each message says which frame it left, and the shell
// admits only those that say "top": this world is out of the page's reach, so the page cannot
// forge that.
constexpr std::string_view kIpcScript = R"JS((function () {
  'use strict';
  if (window !== window.top) return;
  var handler = window.webkit.messageHandlers.vemora;
  var doc = document;
  doc.addEventListener('__vemora_ipc_out__', function (e) {
    if (typeof e.detail === 'string') {
      handler.postMessage({ top: window === window.top, text: e.detail });
    }
  });
  window.__vemoraDeliver = function (text) {
    doc.dispatchEvent(new CustomEvent('__vemora_ipc_in__', { detail: text }));
  };
})();
)JS";

}  // namespace

std::string mainWorldScript() { return std::string(kMainScript); }

std::string ipcWorldScript() { return std::string(kIpcScript); }

std::string deliveryScript(std::string_view messageJson) {
  return "window.__vemoraDeliver(" + jsonText(Json(std::string(messageJson))) + ");";
}

}  // namespace desktop::shell
