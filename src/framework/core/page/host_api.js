// window.ordovaneHost: the page's one way into the program. Injected before the page's own script.
//
// Every member travels over invoke(cmd, args) with its wire name ("plugin:window|set_size", …), so
// the native side checks all of them against one capability list. invoke resolves with the
// command's JSON answer and rejects with its error text unchanged (a string, not an Error).
//
// The transport is the only thing that differs between the real web view and the tests: a
// function, found in globalThis.__ordovaneTransport when this script runs, that takes the message
// text {"cmd": …, "args": {…}} and returns (a promise of) the answer's envelope text,
// {"ok": <value>} or {"err": "<text>"}. Events arrive through ordovaneHost.__deliver(handler, event).
(function () {
  'use strict';

  const transport = globalThis.__ordovaneTransport;
  try {
    delete globalThis.__ordovaneTransport;
  } catch (_) {
    // a non-configurable global stays; harmless
  }
  if (globalThis.ordovaneHost) return; // a document gets the API once
  if (typeof transport !== 'function') {
    throw new Error('ordovaneHost: no transport');
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== 'string') {
        reject('command name must be a string');
        return;
      }
      let message;
      try {
        message = JSON.stringify({ cmd: cmd, args: args === undefined || args === null ? {} : args });
      } catch (error) {
        reject('arguments cannot be sent: ' + errorText(error));
        return;
      }
      Promise.resolve()
        .then(function () {
          return transport(message);
        })
        .then(function (envelope) {
          const reply = typeof envelope === 'string' ? JSON.parse(envelope) : envelope;
          if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) {
            reject(reply.err);
          } else if (reply && Object.prototype.hasOwnProperty.call(reply, 'ok')) {
            resolve(reply.ok);
          } else {
            reject('malformed answer to ' + cmd);
          }
        })
        .catch(function (error) {
          reject(errorText(error));
        });
    });
  }

  // Handlers by the number the native side is told; delivery looks them up, so an unlistened
  // handler is never called again even if an event for it is already on its way.
  const handlers = new Map();
  let nextHandler = 1;

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('event handler must be a function');
    const id = nextHandler++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(
      function (eventId) {
        let done = false;
        return function unlisten() {
          if (done) return Promise.resolve();
          done = true;
          handlers.delete(id);
          return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
        };
      },
      function (error) {
        handlers.delete(id);
        throw error;
      }
    );
  }

  function deliver(handler, event) {
    const f = handlers.get(handler);
    if (!f) return;
    try {
      f(event);
    } catch (error) {
      if (globalThis.console) console.error(error);
    }
  }

  function update(metadata) {
    if (metadata === null || metadata === undefined) return null;
    const rid = metadata.rid;
    return Object.freeze({
      rid: rid,
      currentVersion: metadata.currentVersion,
      version: metadata.version,
      date: metadata.date,
      body: metadata.body,
      download: function () {
        return invoke('plugin:updater|download', { rid: rid });
      },
      install: function () {
        return invoke('plugin:updater|install', { rid: rid });
      },
      downloadAndInstall: function () {
        return invoke('plugin:updater|download_and_install', { rid: rid });
      },
      close: function () {
        return invoke('plugin:resources|close', { rid: rid });
      },
    });
  }

  const host = {
    invoke: invoke,
    app: Object.freeze({
      getVersion: function () {
        return invoke('plugin:app|version');
      },
      getName: function () {
        return invoke('plugin:app|name');
      },
      getIdentifier: function () {
        return invoke('plugin:app|identifier');
      },
    }),
    event: Object.freeze({
      listen: listen,
      emit: function (event, payload) {
        return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
      },
    }),
    window: Object.freeze({
      // Logical pixels.
      setSize: function (width, height) {
        return invoke('plugin:window|set_size', { width: width, height: height });
      },
    }),
    autostart: Object.freeze({
      isEnabled: function () {
        return invoke('plugin:autostart|is_enabled');
      },
      enable: function () {
        return invoke('plugin:autostart|enable');
      },
      disable: function () {
        return invoke('plugin:autostart|disable');
      },
    }),
    process: Object.freeze({
      exit: function (code) {
        return invoke('plugin:process|exit', { code: code === undefined ? 0 : code });
      },
      relaunch: function () {
        return invoke('plugin:process|restart');
      },
    }),
    updater: Object.freeze({
      // Resolves to null when no update is offered, else to the update with its own methods.
      check: function () {
        return invoke('plugin:updater|check').then(update);
      },
    }),
  };
  Object.defineProperty(host, '__deliver', { value: deliver });

  Object.defineProperty(globalThis, 'ordovaneHost', {
    value: Object.freeze(host),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
