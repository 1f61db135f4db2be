// The page's host API script (window.ordovaneHost) over a scripted bridge: the same script the web
// view injects, with only the transport swapped. Runs with the other page tests (node --test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../src/framework/core/page/host_api.js', import.meta.url), 'utf8');

// A page with the API installed; `answer(message)` gives the envelope text for each call.
function page(answer) {
  const sent = [];
  const sandbox = {
    console,
    __ordovaneTransport: (text) => {
      const message = JSON.parse(text);
      sent.push(message);
      return Promise.resolve(answer(message));
    },
  };
  vm.createContext(sandbox);
  vm.runInContext(source, sandbox);
  return { host: sandbox.ordovaneHost, sent, sandbox };
}

const ok = (value) => JSON.stringify({ ok: value });
const err = (text) => JSON.stringify({ err: text });

test('invoke resolves with the answer and rejects with the error text unchanged', async () => {
  const { host, sent } = page((m) => (m.cmd === 'hostname' ? ok('Mac') : err(`Command ${m.cmd} not found`)));
  assert.equal(await host.invoke('hostname'), 'Mac');
  await assert.rejects(host.invoke('nope', { a: 1 }), (e) => e === 'Command nope not found');
  assert.deepEqual(sent, [
    { cmd: 'hostname', args: {} },
    { cmd: 'nope', args: { a: 1 } },
  ]);
  await assert.rejects(host.invoke(5), (e) => e === 'command name must be a string');
  const cyclic = {};
  cyclic.self = cyclic;
  await assert.rejects(host.invoke('x', cyclic), (e) => typeof e === 'string' && e.startsWith('arguments cannot be sent'));
});

test('a transport that fails or answers nonsense rejects with a text', async () => {
  const failing = page(() => {
    throw new Error('bridge gone');
  });
  await assert.rejects(failing.host.invoke('a'), (e) => e === 'bridge gone');
  const odd = page(() => '{"neither":1}');
  await assert.rejects(odd.host.invoke('a'), (e) => e === 'malformed answer to a');
});

test('every member travels over invoke with its wire name', async () => {
  const { host, sent } = page((m) => (m.cmd === 'plugin:app|version' ? ok('0.1.31') : ok(null)));
  assert.equal(await host.app.getVersion(), '0.1.31');
  await host.window.setSize(400, 612);
  await host.autostart.isEnabled();
  await host.autostart.enable();
  await host.autostart.disable();
  await host.process.exit();
  await host.process.relaunch();
  assert.equal(await host.updater.check(), null);
  assert.deepEqual(sent, [
    { cmd: 'plugin:app|version', args: {} },
    { cmd: 'plugin:window|set_size', args: { width: 400, height: 612 } },
    { cmd: 'plugin:autostart|is_enabled', args: {} },
    { cmd: 'plugin:autostart|enable', args: {} },
    { cmd: 'plugin:autostart|disable', args: {} },
    { cmd: 'plugin:process|exit', args: { code: 0 } },
    { cmd: 'plugin:process|restart', args: {} },
    { cmd: 'plugin:updater|check', args: {} },
  ]);
});

test('an offered update carries its resource id into its own commands', async () => {
  const { host, sent } = page((m) =>
    m.cmd === 'plugin:updater|check'
      ? ok({ rid: 7, currentVersion: '0.1.31', version: '0.2.0', date: null, body: 'fixes' })
      : ok(null)
  );
  const update = await host.updater.check();
  assert.equal(update.version, '0.2.0');
  assert.equal(update.currentVersion, '0.1.31');
  await update.downloadAndInstall();
  await update.download();
  await update.install();
  await update.close();
  assert.deepEqual(
    sent.slice(1),
    [
      { cmd: 'plugin:updater|download_and_install', args: { rid: 7 } },
      { cmd: 'plugin:updater|download', args: { rid: 7 } },
      { cmd: 'plugin:updater|install', args: { rid: 7 } },
      { cmd: 'plugin:resources|close', args: { rid: 7 } },
    ]
  );
});

test('listen delivers events to its handler until unlisten', async () => {
  let nextId = 40;
  const { host, sent, sandbox } = page((m) => (m.cmd === 'plugin:event|listen' ? ok(nextId++) : ok(null)));
  const got = [];
  const unlisten = await host.event.listen('open-settings', (e) => got.push(e));
  const other = await host.event.listen('open-settings', () => {
    throw new Error('a broken handler does not stop delivery');
  });
  const handler = sent[0].args.handler;
  assert.deepEqual(sent[0], { cmd: 'plugin:event|listen', args: { event: 'open-settings', handler } });

  // What the native side runs (framework/core/events.cpp, delivery_script).
  const quietConsole = sandbox.console;
  sandbox.console = { error() {} };
  vm.runInContext(
    `window = globalThis; window.ordovaneHost&&window.ordovaneHost.__deliver(${handler},{"event":"open-settings","id":40,"payload":null});` +
      `window.ordovaneHost.__deliver(${sent[1].args.handler},{"event":"open-settings","id":41,"payload":null});`,
    sandbox
  );
  sandbox.console = quietConsole;
  // Objects of the page's realm compare by their JSON.
  assert.deepEqual(JSON.parse(JSON.stringify(got)), [{ event: 'open-settings', id: 40, payload: null }]);

  await unlisten();
  await unlisten(); // a second call sends nothing
  assert.deepEqual(sent[2], { cmd: 'plugin:event|unlisten', args: { event: 'open-settings', eventId: 40 } });
  assert.equal(sent.length, 3);
  vm.runInContext(`ordovaneHost.__deliver(${handler},{"event":"open-settings","id":40,"payload":1});`, sandbox);
  assert.equal(got.length, 1);
  await other();

  await assert.rejects(host.event.listen('x', 'not a function'), (e) => e === 'event handler must be a function');
});

test('a refused listen leaves no handler behind', async () => {
  const { host, sent, sandbox } = page(() => err('Event name must include only alphanumeric characters'));
  let called = false;
  await assert.rejects(host.event.listen('bad name', () => (called = true)));
  vm.runInContext(`ordovaneHost.__deliver(${sent[0].args.handler},{"event":"bad name","id":1,"payload":null});`, sandbox);
  assert.equal(called, false);
});

test('the API is installed once, frozen, and needs its transport', () => {
  const { host, sandbox } = page(() => ok(null));
  assert.ok(Object.isFrozen(host));
  assert.ok(Object.isFrozen(host.window));
  assert.equal(sandbox.__ordovaneTransport, undefined);
  assert.throws(() => {
    sandbox.ordovaneHost = {}; // this module is strict: writing a read-only property throws
  }, TypeError);
  // A second injection into the same document changes nothing.
  sandbox.__ordovaneTransport = () => ok('second');
  vm.runInContext(source, sandbox);
  assert.equal(sandbox.ordovaneHost, host);

  const bare = vm.createContext({});
  assert.throws(() => vm.runInContext(source, bare), /no transport/);
});
