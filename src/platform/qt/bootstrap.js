// The page interface of every window: window.molarix over the web channel. Runs before the
// page's own scripts; calls made before the channel is up wait for it.
(function () {
  'use strict';
  if (window.molarix) return;
  var host = null;
  var waiting = [];
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();

  function withHost(fn) { if (host) fn(host); else waiting.push(fn); }

  function call(kind, name, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { pending.delete(id); reject(String(e)); return; }
      withHost(function (h) { h.call(id, kind, name, text); });
    });
  }

  function connect() {
    if (typeof QWebChannel === 'undefined' || !window.qt || !qt.webChannelTransport) { setTimeout(connect, 5); return; }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var h = channel.objects.molarix_host;
      h.reply.connect(function (id, ok, json) {
        var p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        var value = json === '' ? null : JSON.parse(json);
        if (ok) p.resolve(value); else p.reject(value);
      });
      h.event.connect(function (name, json) {
        var set = listeners.get(name);
        if (!set) return;
        var payload = json === '' ? null : JSON.parse(json);
        Array.from(set).forEach(function (fn) { try { fn({ event: name, payload: payload }); } catch (e) { console.error(e); } });
      });
      host = h;
      waiting.splice(0).forEach(function (fn) { fn(h); });
    });
  }
  connect();

  var api = {
    invoke: function (command, args) { return call('command', command, args); },
    emit: function (event, payload) { return call('shell', 'emit', { event: event, payload: payload === undefined ? null : payload }); },
    listen: function (event, handler) {
      return call('shell', 'listen', { event: event }).then(function () {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
        return function () { var s = listeners.get(event); if (s) s.delete(handler); };
      });
    },
    log: function (level, message) { return call('shell', 'log', { level: level, message: String(message) }); },
    open: function (url) { return call('shell', 'open', { url: String(url) }); },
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
        withHost(function (h) { h.ping(id, text); });
      });
    };
  }
  Object.freeze(api.window);
  Object.defineProperty(window, 'molarix', { value: Object.freeze(api), writable: false, configurable: false });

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
