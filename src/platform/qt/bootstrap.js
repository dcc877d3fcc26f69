// The page interface of every window: window.molarix. Runs before the page's own scripts. It
// holds no channel of its own: calls go as DOM events to the interface's other half, which lives
// in a script world the page cannot reach and alone talks to the program.
(function () {
  'use strict';
  if (window.molarix) return;
  // Taken before any script of the page runs, so that a page replacing them breaks only itself.
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listenOn = EventTarget.prototype.addEventListener;
  var Custom = CustomEvent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var ready = false;
  var queued = [];
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var permission = 'default';

  function toChannel(detail) { dispatch.call(doc, new Custom('molarix-call', { detail: detail })); }

  function settle(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }

  function call(kind, name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
      if (typeof text !== 'string') text = '{}';
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var detail = { id: id, kind: kind, name: String(name), args: text };
      if (ready) toChannel(detail); else queued.push(detail);
    });
  }

  function deliver(name, json) {
    var set = listeners.get(name);
    if (!set || !set.size) return;
    var payload = json === '' ? null : parse(json);
    Array.from(set).forEach(function (fn) { try { fn({ event: name, payload: payload }); } catch (e) { console.error(e); } });
  }

  listenOn.call(doc, 'molarix-ready', function (e) {
    var d = e.detail;
    if (d && typeof d.permission === 'string') permission = d.permission;
    if (d && d.again) {
      listeners.forEach(function (set, event) { set.forEach(function () { call('shell', 'listen', { event: event }); }); });
    }
    if (ready) return;
    ready = true;
    queued.splice(0).forEach(toChannel);
  });
  listenOn.call(doc, 'molarix-answer', function (e) {
    var d = e.detail;
    if (!d || typeof d.json !== 'string') return;
    var value;
    try { value = d.json === '' ? null : parse(d.json); } catch (err) { value = d.json; }
    settle(d.id, d.ok === true, value);
  });
  listenOn.call(doc, 'molarix-event', function (e) {
    var d = e.detail;
    if (d && typeof d.name === 'string' && typeof d.json === 'string') deliver(d.name, d.json);
  });
  dispatch.call(doc, new Custom('molarix-hello'));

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
    window.__molarix_ping = function (value) { return call('ping', '', value === undefined ? null : value); };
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
