// What every page test needs: the page served over HTTP from ui/, Debian's chromium found on PATH,
// the fake organisation service (the C++ `ordovane-fake-service`), the scripted bridge, a manual clock
// and a few waits that poll the page for a condition rather than sleeping for a tick.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const https = require('node:https');
const { spawn } = require('node:child_process');
const { chromium } = require('playwright-core');
const { installBridge } = require('./bridge');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const UI = path.join(ROOT, 'ui');
const BUILD = path.resolve(ROOT, process.env.ORDOVANE_BUILD_DIR || 'build');
const ARTEFACTS = path.join(BUILD, 'test-artefacts', 'browser');
// The page's clock starts here: a fixed instant keeps runs alike.
const START_TIME = new Date('2025-06-02T09:00:00+09:00');

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

// `faviconPort`: the port of the favicon server; names under "favicon.test" lead there.
async function launchBrowser(faviconPort) {
  const executablePath = findOnPath('chromium');
  if (!executablePath) throw new Error('chromium not found on PATH (scripts/setup installs it)');
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    // No test reaches the network: every name but the loopback address and the favicon hosts fails
    // at once.
    `--host-resolver-rules=${faviconPort ? `MAP *.favicon.test 127.0.0.1:${faviconPort}, ` : ''}MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
  ];
  // Chromium's sandbox refuses to run as root; anyone else keeps it (the driver would otherwise turn
  // it off for everyone).
  const root = process.getuid?.() === 0;
  if (root) args.push('--no-sandbox');
  return chromium.launch({ executablePath, args, headless: true, chromiumSandbox: !root });
}

// A 1 × 1 PNG.
const FAVICON = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPj/HwADAgH/eL9GtQAAAABJRU5ErkJggg==', 'base64');

const TYPES = { '.html': 'text/html; charset=utf-8', '.png': 'image/png' };

// Serves the two files of ui/ and nothing else, as the program's own scheme does.
async function startPageServer() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    if (!['index.html', 'ordovane-ai-icon.png'].includes(name)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(name)], 'cache-control': 'no-store' });
    res.end(fs.readFileSync(path.join(UI, name)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The web services' own hosts for favicons: HTTPS on 127.0.0.1 with a certificate made for the run
// (the browser is told to accept it), reached under any name "….favicon.test". A host whose name
// begins with "broken." answers 404; every other one the program's logo. Every request is listed.
async function startFaviconServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ordovane-favicons-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  await new Promise((resolve, reject) => {
    const openssl = spawn('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=favicon.test'], { stdio: 'ignore' });
    openssl.once('error', reject);
    openssl.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`openssl ended with ${code}`))));
  });
  const requests = [];
  const logo = fs.readFileSync(path.join(UI, 'ordovane-ai-icon.png'));
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    const host = (req.headers.host || '').replace(/:\d+$/, '');
    requests.push({ host, path: req.url, headers: req.headers });
    if (host.startsWith('broken.')) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'no-store' }).end(logo);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fs.rmSync(dir, { recursive: true, force: true });
  return {
    port: server.address().port,
    requests: () => requests.slice(),
    clear: () => { requests.length = 0; },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function fakeServiceProgram() {
  const program = process.env.ORDOVANE_FAKE_SERVICE || path.join(BUILD, 'bin', 'ordovane-fake-service');
  if (!fs.existsSync(program)) throw new Error(`${program} missing: build the target ordovane-fake-service first`);
  return program;
}

// Starts the fake service with a script ({routes: […]}, see tests/fakes/fake_service.h). The fake
// ends with its standard input, so a test run that dies takes it along.
async function startFakeService(script = { routes: [] }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ordovane-page-'));
  const scriptFile = path.join(dir, 'script.json');
  const recordFile = path.join(dir, 'requests.jsonl');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn(fakeServiceProgram(), ['--script', scriptFile, '--record', recordFile], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(Number(out.slice(0, nl)));
    });
    child.once('exit', (code) => reject(new Error(`fake service ended with ${code}`)));
    child.once('error', reject);
  });
  const requests = () => {
    if (!fs.existsSync(recordFile)) return [];
    return fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean).map((line) => {
      const r = JSON.parse(line);
      const headers = {};
      for (const [name, value] of r.headers) headers[name.toLowerCase()] = value;
      return { method: r.method, target: r.target, headers, body: Buffer.from(r.bodyBase64, 'base64').toString('utf8') };
    });
  };
  return {
    url: `http://127.0.0.1:${port}`,
    // Requests other than the browser's CORS preflights.
    requests: () => requests().filter((r) => r.method !== 'OPTIONS'),
    preflights: () => requests().filter((r) => r.method === 'OPTIONS'),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.stdin.end();
        await ended;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One page in a fresh context: bridge config, stored values, colour scheme, screen size.
//   options.bridge   the bridge's config (answers, missing, keychain, autostart)
//   options.storage  local storage before the page loads ({key: text or null})
//   options.service  a fake service whose address becomes "ordovane.apiUrl"
async function openPage(browser, pageServer, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 400, height: 520 },
    screen: options.screen || { width: 1440, height: 900 },
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'reduce',
    ignoreHTTPSErrors: true,  // the favicon server's certificate is made for the run
  });
  // Every wait of a test is for something the page does at once; a long wait is a failure.
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  page.on('pageerror', (error) => {
    page.__errors = page.__errors || [];
    page.__errors.push(error);
  });
  await page.clock.install({ time: START_TIME });
  await page.clock.pauseAt(new Date(START_TIME.getTime() + 1000));
  const presets = Object.assign({}, options.service ? { 'ordovane.apiUrl': options.service.url } : {}, options.storage || {});
  await page.addInitScript(installBridge, Object.assign({}, options.bridge || {}, { presets }));
  if (options.beforeLoad) await options.beforeLoad(page);
  if (options.load !== false) await loadPage(page, pageServer);
  return { page, context };
}

// Loads (or reloads) the page and lets start-up run to its end.
async function loadPage(page, pageServer) {
  await page.goto(pageServer.url);
  // Start-up ends with the keychain question (a host without `invoke` cannot be asked).
  await waitFor(page, () => document.readyState === 'complete' &&
    (!window.ordovaneHost.invoke || window.__bridge.calls.some((c) => c.cmd === 'keychain_get')));
  await settle(page);
}

// Polls the page until `predicate` holds (a real-time wait for an answer, never for a tick of the
// page's clock, which only the test moves).
async function waitFor(page, predicate, arg, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const ok = await page.evaluate(predicate, arg);
    if (ok) return ok;
    if (Date.now() > deadline) throw new Error(`waitFor timed out: ${predicate}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Lets the page's pending answers and promise chains run out: two round trips through the page's
// task queue with the page's clock standing still.
async function settle(page) {
  for (let i = 0; i < 3; i += 1) {
    await page.evaluate(() => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    }));
  }
}

const calls = (page, cmd) => page.evaluate((c) => window.__bridge.calls.filter((x) => !c || x.cmd === c), cmd);
const callCount = async (page, cmd) => (await calls(page, cmd)).length;
const waitForCalls = (page, cmd, count = 1) =>
  waitFor(page, ([c, n]) => window.__bridge.calls.filter((x) => x.cmd === c).length >= n, [cmd, count]);
const fetches = (page, part) => page.evaluate((p) => window.__bridge.fetches.filter((f) => !p || f.url.includes(p)), part);
const waitForFetches = (page, part, count = 1) =>
  waitFor(page, ([p, n]) => window.__bridge.fetches.filter((f) => f.url.includes(p)).length >= n, [part, count]);
// Waits until the page has dealt with the latest fetch whose address contains `part`: it failed, or
// its status was one whose body the page does not read, or its body has been read.
async function waitForFetchHandled(page, part) {
  await waitFor(page, (p) => {
    const f = window.__bridge.fetches.filter((x) => x.url.includes(p)).at(-1);
    return Boolean(f && f.done && (f.failed || f.read || f.status === 202 || f.status < 200 || f.status >= 300));
  }, part);
  await settle(page);
}
const waitForHeld = (page, cmd) => waitFor(page, (c) => window.__bridge.held().includes(c), cmd);
const release = (page, cmd, step) => page.evaluate(([c, s]) => window.__bridge.release(c, s), [cmd, step]);
const script = (page, cmd, steps) => page.evaluate(([c, s]) => window.__bridge.script(c, s), [cmd, steps]);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__bridge.emit(n, p), [name, payload]);
const setVisible = (page, visible) => page.evaluate((v) => window.__bridge.setVisible(v), visible);
const pageState = (page, expression) => page.evaluate(expression);
const textOf = (page, selector) => page.locator(selector).textContent();
const isHidden = (page, selector) => page.locator(selector).evaluate((el) => el.hidden);
const isShown = async (page, selector) => page.locator(selector).isVisible();

// Moves the page's clock and lets what the timers started run out.
async function advance(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  const file = path.join(ARTEFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// An account record as the page stores it.
function accountJson(overrides = {}) {
  return JSON.stringify(Object.assign({
    organizationId: 'org_fake_0001',
    organizationName: 'Fake Organisation',
    userId: 'user_fake_0001',
    deviceId: 'device_fake_0001',
  }, overrides));
}

// A page that starts connected: a token in the keychain and an account record in storage.
function connectedOptions(service, extra = {}) {
  const bridge = Object.assign({}, extra.bridge || {});
  bridge.keychain = Object.assign({ 'device-token': 'tok-restored' }, bridge.keychain || {});
  return Object.assign({}, extra, {
    service,
    bridge,
    storage: Object.assign({ 'ordovane.account': accountJson(extra.account) }, extra.storage || {}),
  });
}

function agentStatus(overrides = {}) {
  const base = {
    running: true,
    imageTransfer: { queuedImages: 0, cachedBytes: 0, memoryBytes: 0, paused: false, lastError: null, legacyPending: false },
    connected: true,
    deviceId: 'device_fake_0001',
    apiUrl: 'https://api.kestova.cloud',
    policy: { version: 1, processingMode: '', collectionEnabled: true },
    policySynced: true,
    queuedEvents: 0,
    eventsSent: 0,
    currentApp: null,
    lastSyncAt: null,
    lastError: null,
  };
  return Object.assign(base, overrides, {
    imageTransfer: Object.assign({}, base.imageTransfer, overrides.imageTransfer || {}),
    policy: Object.assign({}, base.policy, overrides.policy || {}),
  });
}

// Registers the hooks of one test file: one browser and one page server for the file; pages and
// fake services opened by a test are closed after it, and a test fails when its page threw.
function useBrowser() {
  const { before, after, afterEach } = require('node:test');
  const shared = {};
  let pages = [];
  let services = [];
  before(async () => {
    shared.favicons = await startFaviconServer();
    shared.browser = await launchBrowser(shared.favicons.port);
    shared.server = await startPageServer();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
    await shared.favicons?.close();
  });
  afterEach(async () => {
    const errors = pages.flatMap((p) => p.page.__errors || []);
    for (const p of pages) await p.context.close();
    for (const s of services) await s.stop();
    shared.favicons.clear();
    pages = [];
    services = [];
    if (errors.length) throw new Error(`the page threw: ${errors.map((e) => e.stack || e).join('\n')}`);
  });
  return {
    get server() { return shared.server; },
    get favicons() { return shared.favicons; },
    async open(options) {
      const opened = await openPage(shared.browser, shared.server, options);
      pages.push(opened);
      return opened.page;
    },
    reload: (page) => loadPage(page, shared.server),
    async service(scriptOrRoutes) {
      const routes = Array.isArray(scriptOrRoutes) ? scriptOrRoutes : (scriptOrRoutes?.routes || []);
      const started = await startFakeService({ routes });
      services.push(started);
      return started;
    },
  };
}

module.exports = {
  ROOT,
  FAVICON,
  useBrowser,
  ARTEFACTS,
  launchBrowser,
  startPageServer,
  startFakeService,
  openPage,
  loadPage,
  waitFor,
  settle,
  calls,
  callCount,
  waitForCalls,
  fetches,
  waitForFetches,
  waitForFetchHandled,
  waitForHeld,
  release,
  script,
  emit,
  setVisible,
  pageState,
  textOf,
  isHidden,
  isShown,
  advance,
  screenshot,
  accountJson,
  connectedOptions,
  agentStatus,
};
