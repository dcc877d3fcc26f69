// Injected into every page of the main window before the CRM page's own scripts: forwards the
// page's errors and failed requests into the program's log and keeps browser keys and the
// browser's context menu away from clinic staff.
(function () {
  'use strict';
  if (window.__mx_ctx) return;
  window.__mx_ctx = true;

  var LIMIT = 1000;
  var MUTED = ['internal_toggle_devtools', 'window.fetch patched', 'not allowed by ACL'];

  function log(level, message) {
    if (window.__mx_log_dead || !message) return;
    message = String(message);
    for (var i = 0; i < MUTED.length; i++) if (message.indexOf(MUTED[i]) !== -1) return;
    var api = window.molarix;
    if (!api || typeof api.log !== 'function') return;
    if (message.length > LIMIT) message = message.slice(0, LIMIT) + '...';
    try {
      var pending = api.log(level, message);
      if (pending && typeof pending.catch === 'function') pending.catch(function () { window.__mx_log_dead = true; });
    } catch (e) {
      window.__mx_log_dead = true;
    }
  }

  window.addEventListener('error', function (e) {
    log('error', 'JS: ' + (e.message || 'unknown') + ' @ ' + (e.filename || '?') + ':' + (e.lineno || 0));
  }, true);

  window.addEventListener('unhandledrejection', function (e) {
    var reason = e.reason;
    var message;
    if (reason && reason.message) message = reason.message;
    else if (reason && typeof reason.toString === 'function') message = reason.toString();
    else message = String(reason);
    if (message.indexOf('internal_toggle_devtools') !== -1 || message.indexOf('not allowed by ACL') !== -1) {
      e.preventDefault();
      return;
    }
    log('error', 'Promise: ' + message);
  });

  var pageConsoleError = console.error;
  console.error = function () {
    try {
      var parts = [];
      for (var i = 0; i < arguments.length; i++) {
        var a = arguments[i];
        if (a !== null && typeof a === 'object') {
          try { parts.push(JSON.stringify(a)); } catch (err) { parts.push(String(a)); }
        } else {
          parts.push(String(a));
        }
      }
      log('error', 'Console: ' + parts.join(' '));
    } catch (ignored) { /* a line that cannot be built is not worth breaking the page for */ }
    return pageConsoleError.apply(console, arguments);
  };

  window.addEventListener('offline', function () { log('warn', 'Network: offline'); });
  window.addEventListener('online', function () { log('info', 'Network: online'); });

  var pageFetch = window.fetch;
  if (typeof pageFetch === 'function') {
    var failures = [];
    var lastReport = 0;
    var wrapped = function fetch(input) {
      var address = typeof input === 'string' ? input : (input && input.url) ? input.url : String(input);
      return pageFetch.apply(this, arguments).then(function (response) {
        if (!response.ok && !(response.status === 409 && address.indexOf('action=save') !== -1)) {
          log('warn', 'HTTP ' + response.status + ': ' + address);
        }
        return response;
      }, function (error) {
        var now = Date.now();
        failures.push(now);
        failures = failures.filter(function (t) { return now - t < 60000; });
        if (failures.length >= 3 && now - lastReport > 60000) {
          log('error', 'Network unstable: ' + failures.length + ' fetches failed in last 60s (last url: ' + address + ')');
          lastReport = now;
          failures = [];
        }
        throw error;
      });
    };
    try {
      Object.defineProperty(wrapped, 'toString', { value: function () { return 'function fetch() { [native code] }'; } });
      Object.defineProperty(wrapped, 'name', { value: 'fetch' });
    } catch (ignored) { /* goes on without the disguise */ }
    window.fetch = wrapped;
  }

  document.addEventListener('contextmenu', function (e) {
    if (!e.defaultPrevented) e.preventDefault();
  });

  window.addEventListener('keydown', function (e) {
    var key = e.key || '';
    var lower = key.toLowerCase();
    var swallow = false;
    if (key === 'F5') {
      e.preventDefault();
      e.stopImmediatePropagation();
      location.reload();
      return;
    }
    if (key === 'F12') swallow = true;
    else if (e.ctrlKey && e.shiftKey && ['i', 'j', 'c', 'k'].indexOf(lower) !== -1) swallow = true;
    else if (e.ctrlKey && !e.shiftKey && lower === 'u') swallow = true;
    if (swallow) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  }, true);
})();
