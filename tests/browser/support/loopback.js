// The page against the real program behind it: the C++ `ordovane-page-harness` (the application's
// router and page commands over the platform's fakes, state in a folder of the test) bridged to the
// page over HTTP on 127.0.0.1 with a token of its run. The page is the real ui/index.html from the
// page server of support/harness.js; the host API is the program's own script, fetched from the
// harness, with a transport that talks to it.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { spawn } = require('node:child_process');
const h = require('./harness');

const BUILD = path.resolve(h.ROOT, process.env.ORDOVANE_BUILD_DIR || 'build');

function harnessProgram() {
  const program = path.join(BUILD, 'bin', 'ordovane-page-harness');
  if (!fs.existsSync(program)) throw new Error(`${program} missing: build the target ordovane-page-harness first`);
  return program;
}

// One request to the harness: {status, headers, body}. `token` and `origin` default to none.
function request(port, method, route, { token, origin, body } = {}) {
  const target = token === undefined ? route : `${route}${route.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`;
  const headers = {};
  if (origin) headers.origin = origin;
  if (body !== undefined) headers['content-type'] = 'text/plain;charset=UTF-8';
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      // The event stream never ends by itself: its head is all a caller needs.
      if ((res.headers['content-type'] || '').startsWith('text/event-stream')) {
        res.destroy();
        resolve({ status: res.statusCode, headers: res.headers, body: '' });
        return;
      }
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.once('error', reject);
    req.end(body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)));
  });
}

// Starts the harness on `stateDir` for pages of `pageOrigin`. `helperScript`: the fake helper's
// script (see tests/fakes/fake_helper.cpp); without one every helper question fails.
async function startHarness(stateDir, pageOrigin, { helperScript } = {}) {
  const env = Object.assign({}, process.env);
  const helperFile = path.join(stateDir, 'helper.json');
  fs.writeFileSync(helperFile, JSON.stringify(helperScript || { '*': { stderr: 'no answer scripted', exit: 1 } }));
  env.ORDOVANE_FAKE_HELPER_SCRIPT = helperFile;
  const child = spawn(harnessProgram(), ['--state', stateDir, '--page-origin', pageOrigin], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env,
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ? signal : code)));
  const { port, token } = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)));
    });
    exited.then((code) => reject(new Error(`the harness ended with ${code}`)));
    child.once('error', reject);
  });
  const control = async (method, route, body) => {
    const res = await request(port, method, route, { token, body });
    if (res.status >= 300) throw new Error(`${method} ${route}: ${res.status} ${res.body}`);
    return res.body ? JSON.parse(res.body) : null;
  };
  let stopped = null;
  return {
    port,
    token,
    request: (method, route, options) => request(port, method, route, options),
    // {startAtLogin, keychain: {account: secret}, opened: [address], listeners: {event: count}}
    state: () => control('GET', '/control/state'),
    // Adds to today's totals: {apps: [{appName, seconds}], activeSeconds}.
    addUsage: (usage) => control('POST', '/control/usage', usage),
    emit: (event, payload) => control('POST', '/control/emit', { event, payload: payload === undefined ? null : payload }),
    hostScript: async () => (await request(port, 'GET', '/host.js', { token })).body,
    // Asks for the exit as a signal would (its standard input ends) and answers the exit code.
    stop() {
      if (!stopped) {
        child.stdin.end();
        stopped = exited;
      }
      return stopped;
    },
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      return exited;
    },
  };
}

// Installed before the host API script: lists the page's calls to the harness in order, as
// `window.__harnessCalls` ({cmd, answered}), `answered` once the transport has read the answer. The
// host API settles the page's promise in the same turn, so a settle after that sees the page act on it.
function recordCalls() {
  const calls = [];
  Object.defineProperty(window, '__harnessCalls', { value: calls });
  const realFetch = window.fetch.bind(window);
  const realText = Response.prototype.text;
  const entries = new WeakMap();
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (!/\/invoke\?/.test(url) || !init || typeof init.body !== 'string') return realFetch(input, init);
    const entry = { cmd: JSON.parse(init.body).cmd, answered: false };
    calls.push(entry);
    return realFetch(input, init).then((res) => {
      entries.set(res, entry);
      return res;
    });
  };
  Response.prototype.text = function text() {
    const entry = entries.get(this);
    return realText.call(this).finally(() => { if (entry) entry.answered = true; });
  };
}

// Waits until `count` calls of `cmd` have their answers and the page has acted on them.
async function waitForAnswered(page, cmd, count = 1) {
  await h.waitFor(page, ([c, n]) => window.__harnessCalls.filter((x) => x.cmd === c && x.answered).length >= n, [cmd, count]);
  await h.settle(page);
}

// The test's state folders and harnesses, its browser and page server; everything a test opened is
// closed after it, also when it failed.
function useHarness() {
  const { before, after, afterEach } = require('node:test');
  const shared = {};
  let open = [];
  before(async () => {
    shared.browser = await h.launchBrowser();
    shared.server = await h.startPageServer();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  afterEach(async () => {
    const errors = [];
    for (const item of open.reverse()) {
      if (item.page) errors.push(...(item.page.__errors || []));
      await item.close();
    }
    open = [];
    if (errors.length) throw new Error(`the page threw: ${errors.map((e) => e.stack || e).join('\n')}`);
  });
  const pageOrigin = () => new URL(shared.server.url).origin;
  return {
    get pageOrigin() { return pageOrigin(); },
    stateDir() {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ordovane-harness-'));
      open.push({ close: async () => fs.rmSync(dir, { recursive: true, force: true }) });
      return dir;
    },
    async harness(stateDir, options) {
      const started = await startHarness(stateDir, pageOrigin(), options);
      // A harness whose exit was refused is killed, so no test leaves one behind.
      open.push({
        close: async () => {
          let timer;
          await Promise.race([started.stop(), new Promise((resolve) => { timer = setTimeout(resolve, 5000); })]);
          clearTimeout(timer);
          await started.kill();
        },
      });
      return started;
    },
    async service(routes = []) {
      const started = await h.startFakeService({ routes });
      open.push({ close: () => started.stop() });
      return started;
    },
    // The page in a fresh context over `harness`. `storage`: local storage before the page loads
    // ({key: text}), or a context's saved `storageState` to carry over.
    async open(harness, { storage = {}, storageState } = {}) {
      const origin = pageOrigin();
      const state = storageState || {
        cookies: [],
        origins: [{ origin, localStorage: Object.entries(storage).map(([name, value]) => ({ name, value })) }],
      };
      const context = await shared.browser.newContext({
        viewport: { width: 400, height: 520 },
        reducedMotion: 'reduce',
        storageState: state,
      });
      context.setDefaultTimeout(5000);
      const page = await context.newPage();
      open.push({ page, close: () => context.close() });
      page.on('pageerror', (error) => {
        page.__errors = page.__errors || [];
        page.__errors.push(error);
      });
      await page.clock.install({ time: new Date('2025-06-02T09:00:00+09:00') });
      await page.clock.pauseAt(new Date('2025-06-02T09:00:01+09:00'));
      await context.addInitScript(recordCalls);
      await context.addInitScript({ content: await harness.hostScript() });
      await page.goto(shared.server.url);
      await waitStarted(page);
      return page;
    },
    reload: async (page) => {
      await page.reload();
      await waitStarted(page);
    },
  };
}

// Start-up ends with the keychain's answer: the page is connected or shows the enrolment.
async function waitStarted(page) {
  await h.waitFor(page, () => document.readyState === 'complete');
  await waitForAnswered(page, 'keychain_get');
}

// Reads the page's answers as the page sees them: a call through its own host API.
const invoke = (page, cmd, args) => page.evaluate(([c, a]) => window.ordovaneHost.invoke(c, a), [cmd, args]);

// The account record the page keeps, for a page that starts connected.
function connectedStorage(service) {
  return {
    'ordovane.apiUrl': service.url,
    'ordovane.account': h.accountJson(),
  };
}

// A state folder whose secret store already holds the device token (as after a connection).
function seedDeviceToken(stateDir, token) {
  fs.writeFileSync(path.join(stateDir, 'secrets.json'), JSON.stringify({
    items: [{ service: 'cloud.kestova.ordovane-ai.desktop', account: 'device-token', secretBase64: Buffer.from(token).toString('base64') }],
  }));
}

module.exports = { useHarness, startHarness, request, invoke, connectedStorage, seedDeviceToken, waitStarted, waitForAnswered };
