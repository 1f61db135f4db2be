// The page against the real program behind it (support/loopback.js): the bridge's token and origin
// checks, connecting and restoring the connection across a restart, today's view from the agent's
// database, and start at login through the framework's plug-in.
'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const loop = require('./support/loopback');

const l = loop.useHarness();

const TOKEN = 'fake-device-token';  // what the fake service's built-in approval hands out
const isShown = (page, selector) => page.locator(selector).isVisible();
const waitShown = (page, id) => h.waitFor(page, (i) => !document.getElementById(i).hidden, id);

describe('the loopback bridge', () => {
  it('answers the page of its origin with the run token and refuses every other caller', async () => {
    const harness = await l.harness(l.stateDir());
    const page = l.pageOrigin;
    const call = { cmd: 'hostname' };
    const cases = [
      { name: 'no token', method: 'POST', route: '/invoke', origin: page, body: call, status: 403 },
      { name: 'another token', method: 'POST', route: '/invoke', token: 'f'.repeat(64), origin: page, body: call, status: 403 },
      { name: 'a prefix of the token', method: 'POST', route: '/invoke', token: harness.token.slice(0, 32), origin: page, body: call, status: 403 },
      { name: 'another origin', method: 'POST', route: '/invoke', token: harness.token, origin: 'http://127.0.0.1:1', body: call, status: 403 },
      { name: 'no origin', method: 'POST', route: '/invoke', token: harness.token, body: call, status: 403 },
      { name: 'events without the token', method: 'GET', route: '/events', origin: page, status: 403 },
      { name: 'the host script without the token', method: 'GET', route: '/host.js', status: 403 },
      { name: 'the test routes from a page', method: 'GET', route: '/control/state', token: harness.token, origin: page, status: 403 },
      { name: 'emit without the token', method: 'POST', route: '/control/emit', body: { event: 'open-settings' }, status: 403 },
      { name: 'the page', method: 'POST', route: '/invoke', token: harness.token, origin: page, body: call, status: 200 },
      { name: 'the page\'s events', method: 'GET', route: '/events', token: harness.token, origin: page, status: 200 },
    ];
    for (const c of cases) {
      const res = await harness.request(c.method, c.route, c);
      assert.equal(res.status, c.status, c.name);
      assert.equal(res.headers['access-control-allow-origin'], c.status === 200 ? page : undefined, c.name);
    }
    const answer = await harness.request('POST', '/invoke', { token: harness.token, origin: page, body: call });
    assert.deepEqual(JSON.parse(answer.body), { ok: 'ハーネスの Mac' }, 'the shell\'s own command answered');
    // The router's own checks stand behind the bridge: an unknown command and bad arguments.
    const refused = async (body) => JSON.parse((await harness.request('POST', '/invoke', { token: harness.token, origin: page, body })).body);
    assert.deepEqual(await refused({ cmd: 'no_such_command' }), { err: 'Command no_such_command not found' });
    assert.deepEqual(await refused({ cmd: 'keychain_get', args: {} }), {
      err: 'invalid args `account` for command `keychain_get`: command keychain_get missing required key account',
    });
  });
});

describe('the page over the real program', () => {
  it('connects through the fake service, keeps the token in the secret store and restores it after a restart', async () => {
    const service = await l.service();
    const state = l.stateDir();
    const first = await l.harness(state);
    let page = await l.open(first, { storage: { 'ordovane.apiUrl': service.url } });
    assert.ok(await isShown(page, '#connectStart'));

    await page.locator('#connectBtn').click();
    await h.waitFor(page, () => pollTimer !== null);
    assert.deepEqual((await first.state()).opened, ['https://login.ordovane.invalid/device?user_code=FAKE-CODE']);
    await h.advance(page, 3000);  // the start answer's interval: the token request is approved
    await waitShown(page, 'viewMain');
    await loop.waitForAnswered(page, 'configure_agent');

    assert.deepEqual((await first.state()).keychain, { 'device-token': TOKEN });
    const status = await loop.invoke(page, 'agent_status');
    assert.equal(status.connected, true);
    assert.equal(status.deviceId, 'device_fake_0001');
    assert.equal(status.apiUrl, service.url);
    const start = service.requests().find((r) => r.target === '/v1/agent/device/start');
    assert.equal(start.body, '{"deviceName":"ハーネスの Mac","platform":"macOS","agentVersion":"0.1.31"}');

    // The program ends and starts again on the same state; the web view's storage outlives it.
    const storageState = await page.context().storageState();
    await page.context().close();
    assert.equal(await first.stop(), 0, 'the exit path went through');
    const second = await l.harness(state);
    page = await l.open(second, { storageState });
    await waitShown(page, 'viewMain');
    await loop.waitForAnswered(page, 'configure_agent');
    assert.equal(await h.pageState(page, 'deviceToken'), TOKEN);
    const restored = await loop.invoke(page, 'agent_status');
    assert.equal(restored.connected, true, 'the page configured the new run\'s agent');
    assert.equal(restored.deviceId, 'device_fake_0001');
    // The image cache's key (raw bytes) came back from the secret store too: the transfer runs.
    assert.equal(restored.imageTransfer.paused, false);
    assert.equal(restored.imageTransfer.lastError, null);
    assert.equal(await h.textOf(page, '#connOrg'), 'Fake Organisation');
  });

  it('shows today\'s totals from the agent\'s database and follows them at the next refresh', async () => {
    const service = await l.service();
    const state = l.stateDir();
    loop.seedDeviceToken(state, 'tok-seeded');
    const icon = `data:image/png;base64,${h.FAVICON.toString('base64')}`;
    const harness = await l.harness(state, {
      helperScript: {
        'running-apps': { stdout: JSON.stringify([{ name: 'Pages', bundleId: 'com.example.pages' }]) },
        'icon com.example.pages': { stdout: JSON.stringify({ png: icon }) },
        '*': { stdout: '{}' },
      },
    });
    await harness.addUsage({ apps: [{ appName: 'Pages', seconds: 3600 }, { appName: 'メール', seconds: 1800 }], activeSeconds: 4000 });

    const page = await l.open(harness, { storage: loop.connectedStorage(service) });
    await waitShown(page, 'viewMain');
    await h.waitFor(page, () => document.getElementById('heroTime').textContent === '1時間30分');
    const rows = () => page.locator('#appsList').evaluate((list) => Array.from(list.querySelectorAll('img, [title]'))
      .map((el) => el.getAttribute('title') || (el.getAttribute('src') || '').slice(0, 22)));
    assert.equal(await h.textOf(page, '#heroSub'), 'うち操作あり 1時間6分');
    const appsText = await h.textOf(page, '#appsList');
    assert.ok(appsText.indexOf('Pages') < appsText.indexOf('メール'), appsText);
    assert.ok((await rows()).includes('data:image/png;base64,'), 'the helper\'s icon for the first application');

    await harness.addUsage({ apps: [{ appName: 'メール', seconds: 3600 }] });
    await h.advance(page, 5000);  // the status timer refreshes the summary while the page is visible
    await h.waitFor(page, () => document.getElementById('heroTime').textContent === '2時間30分');
    const after = await h.textOf(page, '#appsList');
    assert.ok(after.indexOf('メール') < after.indexOf('Pages'), 'the rows follow the new order');
  });

  it('switches start at login through the plug-in, which the fake platform keeps across a reload', async () => {
    const service = await l.service();
    const state = l.stateDir();
    loop.seedDeviceToken(state, 'tok-seeded');
    const harness = await l.harness(state);
    const page = await l.open(harness, { storage: loop.connectedStorage(service) });
    await waitShown(page, 'viewMain');

    // The tray's settings entry reaches the page as an event over the stream.
    await loop.waitForAnswered(page, 'plugin:event|listen');
    assert.equal((await harness.state()).listeners['open-settings'], 1);
    await harness.emit('open-settings');
    await waitShown(page, 'viewSettings');

    const toggle = page.locator('#autostartSwitch');
    await loop.waitForAnswered(page, 'plugin:autostart|is_enabled');
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');
    assert.equal((await harness.state()).startAtLogin, false);
    await toggle.click();
    await h.waitFor(page, () => document.getElementById('autostartSwitch').getAttribute('aria-checked') === 'true');
    assert.equal((await harness.state()).startAtLogin, true);

    await l.reload(page);
    await waitShown(page, 'viewMain');
    await loop.waitForAnswered(page, 'plugin:event|listen');
    assert.equal((await harness.state()).listeners['open-settings'], 1, 'the old document\'s listener went with it');
    await page.locator('#gearBtn').click();
    await loop.waitForAnswered(page, 'plugin:autostart|is_enabled');
    assert.equal(await toggle.getAttribute('aria-checked'), 'true', 'read back from the plug-in after the reload');
    await toggle.click();
    await h.waitFor(page, () => document.getElementById('autostartSwitch').getAttribute('aria-checked') === 'false');
    assert.equal((await harness.state()).startAtLogin, false);
  });
});
