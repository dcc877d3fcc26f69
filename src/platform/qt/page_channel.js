// The page interface's own half, in a script world of its own: it alone holds the web channel,
// so no script of the page can send to the program or read what the program sends. The page's
// window.molarix reaches it through DOM events on the document; sizes are checked here, in the
// page's own renderer, before anything goes to the program.
(function () {
  'use strict';
  // Large texts go in pieces of 256 Ki UTF-16 units, each its own channel message.
  var PIECE = 1 << 18;
  // The largest argument any command takes (a 64 MiB download as Base64, about 89.5 Mi
  // characters) with room for the rest of the call; the program holds the same bound.
  var MAX_ARGUMENTS = 96 * (1 << 20);
  // Calls of one document waiting for their answers; a page that floods gets refusals here.
  var MAX_PENDING = 1024;
  var host = null;
  var waiting = [];
  var nextId = 1;
  var pending = new Map();      // our call number -> the page's
  var outgoing = new Map();     // our call number -> a large argument on its way
  var eventPieces = new Map();
  var permission = null;
  var again = false;           // this document came back from the back-forward cache
  var token = newToken();

  function newToken() {
    return Array.from(crypto.getRandomValues(new Uint8Array(16)), function (b) {
      return (b + 256).toString(16).slice(1);
    }).join('');
  }

  function toPage(type, detail) { document.dispatchEvent(new CustomEvent(type, { detail: detail })); }

  function answer(id, ok, json) {
    var pageId = pending.get(id);
    if (pageId === undefined) return;
    pending.delete(id);
    outgoing.delete(id);
    toPage('molarix-answer', { id: pageId, ok: ok, json: json });
  }

  function refuse(pageId, text) { toPage('molarix-answer', { id: pageId, ok: false, json: JSON.stringify(text) }); }

  function ready() { toPage('molarix-ready', { permission: permission, again: again }); }

  function withHost(fn) { if (host) fn(host); else waiting.push(fn); }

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

  // The program asks for each next piece once it has taken the one before.
  function nextPiece(t, id) {
    var out = outgoing.get(id);
    if (t !== token || !out) return;
    var i = out.next++;
    if (i + 1 >= out.at.length) return;
    if (i + 2 >= out.at.length) outgoing.delete(id);
    host.piece(token, id, i, out.text.slice(out.at[i], out.at[i + 1]));
  }

  function fromPage(e) {
    var d;
    try { d = e.detail; } catch (err) { return; }
    if (!d || typeof d !== 'object' || typeof d.id !== 'number') return;
    var pageId = d.id, kind = d.kind, name = d.name, args = d.args;
    if (typeof name !== 'string' || name.length > 256 || typeof args !== 'string' ||
        (kind !== 'command' && kind !== 'shell' && kind !== 'ping')) {
      refuse(pageId, 'Invalid call');
      return;
    }
    if (args.length > MAX_ARGUMENTS) { refuse(pageId, 'Arguments too large'); return; }
    if (pending.size >= MAX_PENDING) { refuse(pageId, 'Too many calls at once'); return; }
    var id = nextId++;
    pending.set(id, pageId);
    withHost(function (h) {
      if (kind === 'ping') h.ping(token, id, args);
      else if (args.length <= PIECE) h.call(token, id, kind, name, args);
      else {
        var at = cuts(args);
        outgoing.set(id, { text: args, at: at, next: 0 });
        h.begin(token, id, kind, name, at.length - 1, args.length);
      }
    });
  }

  function connect() {
    if (typeof QWebChannel === 'undefined' || !window.qt || !qt.webChannelTransport) { setTimeout(connect, 5); return; }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var h = channel.objects.molarix_host;
      h.reply.connect(function (t, id, ok, json) { if (t === token) answer(id, ok, json); });
      h.taken.connect(nextPiece);
      h.event.connect(function (t, name, json) { if (t === token) toPage('molarix-event', { name: name, json: json }); });
      h.event_piece.connect(function (t, serial, index, count, name, text) {
        if (t !== token) return;
        var parts = eventPieces.get(serial);
        if (index === 0) eventPieces.set(serial, parts = []);
        if (!parts || parts.length !== index) { eventPieces.delete(serial); return; }
        parts.push(text);
        if (index + 1 < count) return;
        eventPieces.delete(serial);
        toPage('molarix-event', { name: name, json: parts.join('') });
      });
      h.attached.connect(function (t, state) {
        if (t !== token) return;
        permission = state;
        host = h;
        waiting.splice(0).forEach(function (fn) { fn(h); });
        ready();
        again = false;
      });
      // The first message of this document: the program binds every later call to its token.
      h.attach(token);
    });
  }

  document.addEventListener('molarix-call', fromPage);
  document.addEventListener('molarix-hello', ready);
  // A document brought back from the back-forward cache attaches again: its calls in flight
  // and what it listened to were given up when another one attached.
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted || !host) return;
    Array.from(pending.keys()).forEach(function (id) { answer(id, false, JSON.stringify('The call was interrupted')); });
    eventPieces.clear();
    again = true;
    token = newToken();
    host.attach(token);
  });
  ready();
  connect();
})();
