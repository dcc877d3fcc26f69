// The page interface of every window: window.molarix over the web channel. Runs before the
// page's own scripts; calls made before the channel is up wait for it.
(function () {
  'use strict';
  if (window.molarix) return;
  // Large texts go in pieces of 256 Ki UTF-16 units, each its own channel message.
  var PIECE = 1 << 18;
  var host = null;
  var waiting = [];
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var eventPieces = new Map();
  var permission = 'default';
  // Answers carry the token of the document that asked: anything else is not ours.
  var token = Array.from(crypto.getRandomValues(new Uint8Array(16)), function (b) {
    return (b + 256).toString(16).slice(1);
  }).join('');

  function withHost(fn) { if (host) fn(host); else waiting.push(fn); }

  function settle(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }

  function cuts(text) {
    var at = [0];
    while (at[at.length - 1] < text.length) {
      var start = at[at.length - 1];
      var end = Math.min(start + PIECE, text.length);
      var c = text.charCodeAt(end - 1);
      if (end < text.length && c >= 0xd800 && c <= 0xdbff) end--;
      at.push(end);
    }
    return at;
  }

  function sendInPieces(h, id, kind, name, text) {
    var at = cuts(text);
    var count = at.length - 1;
    h.begin(token, id, kind, name, count, text.length, function (refusal) {
      if (refusal) { settle(id, false, refusal); return; }
      (function next(i) {
        h.piece(token, id, i, text.slice(at[i], at[i + 1]), function (taken) {
          if (!taken) settle(id, false, 'The call was interrupted');
          else if (i + 1 < count) next(i + 1);
        });
      })(0);
    });
  }

  function call(kind, name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      withHost(function (h) {
        if (text.length > PIECE) sendInPieces(h, id, kind, name, text);
        else h.call(token, id, kind, name, text);
      });
    });
  }

  function deliver(name, json) {
    var set = listeners.get(name);
    if (!set || !set.size) return;
    var payload = json === '' ? null : JSON.parse(json);
    Array.from(set).forEach(function (fn) { try { fn({ event: name, payload: payload }); } catch (e) { console.error(e); } });
  }

  function connect() {
    if (typeof QWebChannel === 'undefined' || !window.qt || !qt.webChannelTransport) { setTimeout(connect, 5); return; }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var h = channel.objects.molarix_host;
      h.reply.connect(function (t, id, ok, json) {
        if (t !== token) return;
        settle(id, ok, json === '' ? null : JSON.parse(json));
      });
      h.event.connect(deliver);
      h.event_piece.connect(function (serial, index, count, name, text) {
        var parts = eventPieces.get(serial);
        if (index === 0) eventPieces.set(serial, parts = []);
        if (!parts || parts.length !== index) { eventPieces.delete(serial); return; }
        parts.push(text);
        if (index + 1 < count) return;
        eventPieces.delete(serial);
        deliver(name, parts.join(''));
      });
      // The first message of this document: the host binds every later call to it.
      h.attach(token, function (state) {
        permission = state;
        host = h;
        waiting.splice(0).forEach(function (fn) { fn(h); });
      });
    });
  }
  connect();

  function unlisten(event, handler) {
    var set = listeners.get(event);
    if (!set || !set.delete(handler)) return Promise.resolve();
    return call('shell', 'unlisten', { event: event });
  }

  function request() {
    return call('shell', 'notification', { op: 'request' }).then(function (state) { permission = state; return state; });
  }

  function plain(options) {
    var out = {};
    if (!options || typeof options !== 'object') return out;
    ['body', 'icon', 'image', 'tag', 'silent', 'requireInteraction', 'badge', 'lang', 'dir'].forEach(function (key) {
      if (options[key] !== undefined) out[key] = options[key];
    });
    return out;
  }

  var api = {
    invoke: function (command, args) { return call('command', command, args); },
    emit: function (event, payload) { return call('shell', 'emit', { event: event, payload: payload === undefined ? null : payload }); },
    emitTo: function (target, event, payload) {
      return call('shell', 'emit_to', { target: target, event: event, payload: payload === undefined ? null : payload });
    },
    listen: function (event, handler) {
      return call('shell', 'listen', { event: event }).then(function () {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
        return function () { return unlisten(event, handler); };
      });
    },
    unlisten: unlisten,
    log: function (level, message) { return call('shell', 'log', { level: level, message: String(message) }); },
    open: function (url) { return call('shell', 'open', { url: String(url) }); },
    reveal: function (url) { return call('shell', 'reveal', { url: String(url) }); },
    dialog: {
      message: function (message, options) {
        return call('shell', 'dialog_message', Object.assign({}, options || {}, { message: String(message) }));
      },
      confirm: function (message, options) {
        return call('shell', 'dialog_confirm', Object.assign({}, options || {}, { message: String(message) }));
      },
      open: function (options) { return call('shell', 'dialog_open', options || {}); },
      save: function (options) { return call('shell', 'dialog_save', options || {}); }
    },
    notification: {
      permission: function () { return permission; },
      requestPermission: request,
      send: function (title, options) { return call('shell', 'notification', { op: 'notify', title: String(title), options: plain(options) }); }
    },
    window: {
      close: function () { return call('shell', 'window', { op: 'close' }); },
      hide: function () { return call('shell', 'window', { op: 'hide' }); },
      show: function () { return call('shell', 'window', { op: 'show' }); },
      minimize: function () { return call('shell', 'window', { op: 'minimize' }); }
    }
  };
  if (window.__molarix_test_hooks) {
    // Test builds: a bare channel round trip without the program's command table, for benchmarks.
    window.__molarix_ping = function (value) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        var text = JSON.stringify(value === undefined ? null : value);
        withHost(function (h) { h.ping(token, id, text); });
      });
    };
  }
  [api.window, api.dialog, api.notification].forEach(Object.freeze);
  Object.defineProperty(window, 'molarix', { value: Object.freeze(api), writable: false, configurable: false });

  // The page's web notifications become the desktop's: the permission is the desktop's answer,
  // read-only, changed only by the page's own request.
  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      var self = this;
      var given = plain(options);
      Object.defineProperty(this, 'title', { value: String(title), enumerable: true });
      Object.keys(given).forEach(function (key) { Object.defineProperty(self, key, { value: given[key], enumerable: true }); });
      this.onshow = this.onerror = this.onclick = this.onclose = null;
      var fire = function (type) {
        var e = new Event(type);
        if (typeof self['on' + type] === 'function') self['on' + type](e);
        self.dispatchEvent(e);
      };
      if (permission !== 'granted') { setTimeout(function () { fire('error'); }, 0); return; }
      api.notification.send(title, options).then(function () { fire('show'); }, function () { fire('error'); });
    }
    close() {}
    static get permission() { return permission; }
    static requestPermission(callback) {
      return request().then(function (state) {
        if (typeof callback === 'function') callback(state);
        return state;
      });
    }
  }
  Object.defineProperty(window, 'Notification', { value: Notification, writable: false, configurable: false });

  // Links meant for a new window or taken with Ctrl/Shift open in the system's default program.
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var href = a.href;
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    if (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    api.open(href).catch(function () {});
  }, true);
})();
