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
  // What one document has on its way to the program at once, in calls and in UTF-16 units; the
  // rest waits here, in the page's own renderer, so that a flood of it queues before no other
  // window's calls. One piece of a large argument always fits.
  var MAX_CROSSING = 16;
  var MAX_IN_FLIGHT = 1 << 20;
  var CALL_COST = 64;           // a call's own fields, besides its name and argument
  var host = null;
  var nextId = 1;
  var pending = new Map();      // our call number -> the page's
  var outgoing = new Map();     // our call number -> a large argument on its way
  var queue = [];               // calls and pieces not yet sent, in order
  var counted = new Map();      // our call number -> units of it on the way now
  var inFlight = 0;
  var eventPieces = new Map();
  var grants = null;            // what this document may call, as the program told it at attach
  var permission = null;
  var again = false;           // this document came back from the back-forward cache
  var token = newToken();

  function newToken() {
    return Array.from(crypto.getRandomValues(new Uint8Array(16)), function (b) {
      return (b + 256).toString(16).slice(1);
    }).join('');
  }

  function toPage(type, detail) { document.dispatchEvent(new CustomEvent(type, { detail: detail })); }

  function release(id) {
    var units = counted.get(id);
    if (units === undefined) return;
    counted.delete(id);
    inFlight -= units;
  }

  function settle(id, ok, json) {
    var pageId = pending.get(id);
    if (pageId === undefined) return;
    pending.delete(id);
    outgoing.delete(id);
    release(id);
    toPage('molarix-answer', { id: pageId, ok: ok, json: json });
  }

  function answer(id, ok, json) {
    settle(id, ok, json);
    pump();
  }

  function refuse(pageId, text) { toPage('molarix-answer', { id: pageId, ok: false, json: JSON.stringify(text) }); }

  function ready() { toPage('molarix-ready', { permission: permission, again: again }); }

  // The refusal the program would give before reading the argument, or null.
  function refusal(kind, name) {
    if (kind === 'ping') return grants.ping ? null : 'Invalid call';
    if (kind === 'shell')
      return grants.shell.indexOf(name) >= 0 ? null : 'Command shell:' + name + ' not allowed by ACL';
    if (!Object.prototype.hasOwnProperty.call(grants.commands, name)) return 'Command ' + name + ' not found';
    return grants.commands[name];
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

  function count(id, units) {
    counted.set(id, (counted.get(id) || 0) + units);
    inFlight += units;
  }

  // Sends what waits, in order, while it fits in what a document may have on its way.
  function pump() {
    while (host && queue.length) {
      var job = queue[0];
      if (!pending.has(job.id)) { queue.shift(); continue; }
      if (!job.piece) {
        var refused = refusal(job.kind, job.name);
        if (refused !== null) {
          queue.shift();
          settle(job.id, false, JSON.stringify(refused));
          continue;
        }
      }
      if (inFlight > 0 && (inFlight + job.cost > MAX_IN_FLIGHT || (!job.piece && counted.size >= MAX_CROSSING))) return;
      queue.shift();
      send(job);
    }
  }

  function send(job) {
    var id = job.id;
    if (job.piece) {
      var out = outgoing.get(id);
      var i = job.index;
      if (i + 2 >= out.at.length) outgoing.delete(id);
      count(id, job.cost);
      host.piece(token, id, i, out.text.slice(out.at[i], out.at[i + 1]));
    } else if (job.kind === 'ping') {
      count(id, job.cost);
      host.ping(token, id, job.args);
    } else if (job.args.length <= PIECE) {
      count(id, job.cost);
      host.call(token, id, job.kind, job.name, job.args);
    } else {
      var at = cuts(job.args);
      outgoing.set(id, { text: job.args, at: at, next: 0 });
      count(id, CALL_COST + job.name.length);
      host.begin(token, id, job.kind, job.name, at.length - 1, job.args.length);
    }
  }

  // The program asks for each next piece once it has taken the one before.
  function nextPiece(t, id) {
    var out = outgoing.get(id);
    if (t !== token || !out) return;
    release(id);
    var i = out.next++;
    if (i + 1 >= out.at.length) return;
    queue.unshift({ id: id, piece: true, index: i, cost: CALL_COST + out.at[i + 1] - out.at[i] });
    pump();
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
    queue.push({ id: id, kind: kind, name: name, args: args, cost: CALL_COST + name.length + Math.min(args.length, PIECE) });
    pump();
  }

  // Every event message is acknowledged as it is taken: the program sends a window no more than
  // it has taken. Not on a timer, which the engine slows down in a hidden window.
  function seen() { if (host) host.seen(token); }

  function connect() {
    if (typeof QWebChannel === 'undefined' || !window.qt || !qt.webChannelTransport) { setTimeout(connect, 5); return; }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var h = channel.objects.molarix_host;
      h.reply.connect(function (t, id, ok, json) { if (t === token) answer(id, ok, json); });
      h.taken.connect(nextPiece);
      h.event.connect(function (t, name, json) {
        if (t !== token) return;
        seen();
        toPage('molarix-event', { name: name, json: json });
      });
      h.event_piece.connect(function (t, serial, index, count, name, text) {
        if (t !== token) return;
        seen();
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
        var given;
        try { given = JSON.parse(state); } catch (err) { return; }
        grants = given;
        permission = given.permission;
        host = h;
        pump();
        ready();
        again = false;
      });
      // The first message of this document: the program binds every later call to its token,
      // and gives it the permissions of the origin the engine gave it.
      h.attach(token, self.origin);
    });
  }

  document.addEventListener('molarix-call', fromPage);
  document.addEventListener('molarix-hello', ready);
  // A document brought back from the back-forward cache attaches again: its calls in flight
  // and what it listened to were given up when another one attached. Only the engine's own
  // event counts: one the page dispatches would wipe the bounds above.
  window.addEventListener('pageshow', function (e) {
    if (!e.isTrusted || !e.persisted || !host) return;
    var h = host;
    host = null;
    Array.from(pending.keys()).forEach(function (id) { settle(id, false, JSON.stringify('The call was interrupted')); });
    queue.length = 0;
    counted.clear();
    inFlight = 0;
    eventPieces.clear();
    again = true;
    token = newToken();
    h.attach(token, self.origin);
  });
  ready();
  connect();
})();
