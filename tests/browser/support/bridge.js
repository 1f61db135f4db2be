// The scripted stand-in for the program behind the page, injected before the page's own script.
//
// It builds `window.ordovaneHost` the way the program's injected host API does: every member travels
// over one transport with its wire name, so one call log sees commands and framework calls alike.
// The transport answers from a script the test gives (per command a list of steps, the last one
// repeating) and otherwise from the defaults below, which behave like a healthy program: a
// keychain and a start-at-login flag that survive a reload of the page (kept in sessionStorage, as
// the real ones outlive the web view), granted permissions, an idle agent.
//
// The test reaches it as `window.__bridge`:
//   calls                 every call, in order: {cmd, args, at} (`at` is the page's clock)
//   fetches               every fetch of the page: {url, method, at, status, done, failed, read}
//   script(cmd, steps)    replaces the steps of one command
//   held()                commands of calls waiting for `release`, oldest first
//   release(cmd, step)    settles the oldest held call of `cmd` with {value} or {error}
//   emit(name, payload)   delivers an event to the page's listeners
//   setVisible(visible)   makes the document visible or hidden, as showing the popover does
//   keychain()            the kept secrets
//
// Steps: {value: v} answers v; {error: "text"} rejects with that text; {hold: true} waits for
// `release`; {default: true} gives the default answer.
//
// Config (the init script's argument): {answers: {cmd: [step, …]}, missing: ["window.setSize", …],
// keychain: {account: secret}, autostart: boolean, presets: {localStorageKey: value}}. Keychain,
// autostart and presets apply once per tab, so a reload keeps what the page changed.
function installBridge(config) {
  'use strict';
  const cfg = config || {};
  const calls = [];
  const fetches = [];
  const holds = [];
  const listeners = new Map();
  const answers = Object.assign({}, cfg.answers || {});
  const counters = {};
  let nextListener = 1;

  const once = (key, apply) => {
    if (sessionStorage.getItem(key) !== null) return;
    apply();
    sessionStorage.setItem(key, '1');
  };
  once('__bridge.presets', () => {
    for (const [key, value] of Object.entries(cfg.presets || {})) {
      if (value === null) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    }
    sessionStorage.setItem('__bridge.keychain', JSON.stringify(cfg.keychain || {}));
    sessionStorage.setItem('__bridge.autostart', JSON.stringify(Boolean(cfg.autostart)));
  });
  const keychain = () => JSON.parse(sessionStorage.getItem('__bridge.keychain') || '{}');
  const saveKeychain = (k) => sessionStorage.setItem('__bridge.keychain', JSON.stringify(k));
  const autostartOn = () => JSON.parse(sessionStorage.getItem('__bridge.autostart') || 'false');
  const setAutostart = (on) => sessionStorage.setItem('__bridge.autostart', JSON.stringify(on));

  const status = (connected) => ({
    running: true,
    imageTransfer: { queuedImages: 0, cachedBytes: 0, memoryBytes: 0, paused: false, lastError: null, legacyPending: false },
    connected,
    deviceId: connected ? 'device_fake_0001' : null,
    apiUrl: 'https://api.kestova.cloud',
    policy: { version: 1, processingMode: '', collectionEnabled: true },
    policySynced: connected,
    queuedEvents: 0,
    eventsSent: 0,
    currentApp: null,
    lastSyncAt: null,
    lastError: null,
  });

  const defaults = {
    'hostname': () => 'テスト用 Mac',
    'agent_status': () => status(true),
    'configure_agent': () => status(true),
    'disconnect_agent': () => status(false),
    'keychain_get': (a) => (Object.prototype.hasOwnProperty.call(keychain(), a.account) ? keychain()[a.account] : null),
    'keychain_set': (a) => { const k = keychain(); k[a.account] = a.secret; saveKeychain(k); return null; },
    'keychain_delete': (a) => { const k = keychain(); delete k[a.account]; saveKeychain(k); return null; },
    'open_url': () => null,
    'check_permissions': () => ({ screenRecording: true, accessibility: true, inputMonitoring: true }),
    'request_screen_recording_permission': () => true,
    'request_input_monitoring_permission': () => true,
    'open_accessibility_settings': () => null,
    'today_summary': () => ({ totalSeconds: 0, activeSeconds: 0, yesterdaySeconds: 0, apps: [], saas: [] }),
    'check_for_update': () => ({ available: false, current_version: '0.1.31', latest_version: '0.1.31' }),
    'install_update': () => null,
    'plugin:app|version': () => '0.1.31',
    'plugin:event|listen': () => null,
    'plugin:event|unlisten': () => null,
    'plugin:window|set_size': () => null,
    'plugin:autostart|is_enabled': () => autostartOn(),
    'plugin:autostart|enable': () => { setAutostart(true); return null; },
    'plugin:autostart|disable': () => { setAutostart(false); return null; },
    'plugin:process|exit': () => null,
    'plugin:process|restart': () => null,
    'plugin:updater|check': () => null,
  };

  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function answerDefault(cmd, args) {
    const fn = defaults[cmd];
    if (!fn) return Promise.reject(`Command ${cmd} not found`);
    try { return Promise.resolve(clone(fn(args))); } catch (e) { return Promise.reject(String(e)); }
  }

  function settle(step, cmd, args) {
    if (!step || step.default) return answerDefault(cmd, args);
    if ('error' in step) return Promise.reject(step.error);
    if (step.hold) {
      return new Promise((resolve, reject) => holds.push({ cmd, args, resolve, reject }));
    }
    return Promise.resolve(clone(step.value));
  }

  // Every call goes through here, as every member of the real host API goes through its transport.
  function transport(cmd, args) {
    calls.push({ cmd, args: clone(args), at: Date.now() });
    const steps = answers[cmd];
    if (!steps || steps.length === 0) return answerDefault(cmd, args);
    const n = counters[cmd] || 0;
    counters[cmd] = n + 1;
    return settle(steps[Math.min(n, steps.length - 1)], cmd, args);
  }

  const api = {
    invoke: (cmd, args) => transport(cmd, args === undefined ? {} : args),
    app: { getVersion: () => transport('plugin:app|version', {}) },
    event: {
      listen: (name, handler) => {
        const id = nextListener++;
        return transport('plugin:event|listen', { event: name, handler: id }).then(() => {
          listeners.set(id, { name, handler });
          return () => {
            listeners.delete(id);
            transport('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
          };
        });
      },
    },
    window: { setSize: (width, height) => transport('plugin:window|set_size', { width, height }) },
    autostart: {
      isEnabled: () => transport('plugin:autostart|is_enabled', {}),
      enable: () => transport('plugin:autostart|enable', {}),
      disable: () => transport('plugin:autostart|disable', {}),
    },
    process: {
      exit: (code) => transport('plugin:process|exit', { code: code || 0 }),
      relaunch: () => transport('plugin:process|restart', {}),
    },
    updater: { check: () => transport('plugin:updater|check', {}) },
  };
  for (const path of cfg.missing || []) {
    const names = path.split('.');
    const last = names.pop();
    let owner = api;
    for (const name of names) owner = owner && owner[name];
    if (owner) delete owner[last];
  }
  Object.defineProperty(window, 'ordovaneHost', { value: api, writable: false, configurable: false });

  // Each fetch is listed with how far the page got with it: `done` once the answer's head (or a
  // failure) arrived, `read` once the page finished reading the body as JSON.
  const realFetch = window.fetch.bind(window);
  const realJson = Response.prototype.json;
  const entries = new WeakMap();
  window.fetch = (input, init) => {
    const entry = { url: typeof input === 'string' ? input : input.url, method: (init && init.method) || 'GET', at: Date.now(),
      status: null, done: false, failed: false, read: false };
    fetches.push(entry);
    return realFetch(input, init).then((res) => {
      entry.status = res.status;
      entry.done = true;
      entries.set(res, entry);
      return res;
    }, (error) => {
      entry.done = true;
      entry.failed = true;
      throw error;
    });
  };
  Response.prototype.json = function json() {
    const entry = entries.get(this);
    return realJson.call(this).finally(() => { if (entry) entry.read = true; });
  };

  let visible = true;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (visible ? 'visible' : 'hidden') });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => !visible });

  window.__bridge = {
    calls,
    fetches,
    script(cmd, steps) { answers[cmd] = steps; counters[cmd] = 0; },
    held: () => holds.map((h) => h.cmd),
    release(cmd, step) {
      const i = holds.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      const [h] = holds.splice(i, 1);
      if (step && 'error' in step) h.reject(step.error);
      else if (step && step.default) answerDefault(cmd, h.args).then(h.resolve, h.reject);
      else h.resolve(clone(step ? step.value : null));
    },
    emit(name, payload) {
      for (const { name: n, handler } of Array.from(listeners.values())) {
        if (n === name) handler({ event: name, payload: payload === undefined ? null : payload });
      }
    },
    listenerCount: (name) => Array.from(listeners.values()).filter((l) => l.name === name).length,
    setVisible(v) {
      visible = Boolean(v);
      document.dispatchEvent(new Event('visibilitychange'));
    },
    keychain,
  };
}

module.exports = { installBridge };
