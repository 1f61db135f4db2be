// The device connection against the fake service: start, browser, token polling, approval, expiry,
// failures, restore on restart, the organisation-name backfill and sign-out.
'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const b = h.useBrowser();

const CONNECT_ERROR = 'サーバーに接続できませんでした。ネットワークを確認してやり直してください。';
const EXPIRED_ERROR = '有効期限が切れました。もう一度お試しください。';
const CODE = 'fake-device-code';
const COMPLETE_URL = 'https://login.ordovane.invalid/device?user_code=FAKE-CODE';

const json = (status, body) => ({ status, body: typeof body === 'string' ? body : JSON.stringify(body) });
const startAnswer = (o = {}) => json(200, Object.assign({
  deviceCode: CODE,
  verificationUrl: 'https://login.ordovane.invalid/device',
  verificationUrlComplete: COMPLETE_URL,
  interval: 3,
}, o));
const approval = (o = {}) => json(200, Object.assign({
  deviceToken: 'tok-new',
  organizationId: 'org_new_12345678',
  organizationName: 'New Org',
  userId: 'user_new',
  deviceId: 'device_new',
}, o));
const route = (method, path, replies) => ({ method, path, replies });
const startRoute = (...replies) => route('POST', '/v1/agent/device/start', replies);
const tokenRoute = (...replies) => route('POST', '/v1/agent/device/token', replies);
const policyRoute = (...replies) => route('GET', '/v1/agent/policy', replies);

const tokenFetches = async (page) => (await h.fetches(page, '/device/token')).length;
const storedAccount = (page) => page.evaluate(() => localStorage.getItem('ordovane.account'));

// Clicks the connect button and waits until the start has been dealt with: a poll armed or an error shown.
async function connect(page) {
  await page.locator('#connectBtn').click();
  await h.waitFor(page, () => pollTimer !== null || document.getElementById('enrollError').textContent !== '');
  await h.settle(page);
}

// Runs one poll: moves the clock by the interval and waits until its answer has been handled.
async function poll(page, intervalMs = 3000) {
  const before = await tokenFetches(page);
  await h.advance(page, intervalMs);
  assert.equal(await tokenFetches(page), before + 1, 'one token request per interval');
  await h.waitForFetchHandled(page, '/device/token');
}

const openUnconnected = (service, extra = {}) => b.open(Object.assign({ service }, extra));

describe('connecting through the browser login', () => {
  it('starts, opens the address, polls until approval, keeps the token and connects', async () => {
    const service = await b.service([
      tokenRoute(json(202, ''), json(202, ''), approval()),
      policyRoute(json(200, { organizationName: 'New Org' })),
    ]);
    const page = await openUnconnected(service);
    await connect(page);

    assert.ok(await h.isShown(page, '#connectWaiting'));
    assert.equal(await h.isShown(page, '#connectStart'), false);
    assert.equal(await page.locator('#connectBtn').isDisabled(), false);
    assert.deepEqual((await h.calls(page, 'open_url')).map((c) => c.args), [{ url: COMPLETE_URL }]);
    const [start] = service.requests();
    assert.equal(start.method, 'POST');
    assert.equal(start.target, '/v1/agent/device/start');
    assert.equal(start.headers['content-type'], 'application/json');
    assert.equal(start.body, '{"deviceName":"テスト用 Mac","platform":"macOS","agentVersion":"0.1.31"}');
    // The page comes from another origin than the service: the browser asked first, and got leave.
    const origin = new URL(b.server.url).origin;
    assert.equal(start.headers.origin, origin);
    assert.ok(service.preflights().some((p) => p.target === '/v1/agent/device/start' && p.headers.origin === origin));

    await poll(page);
    await poll(page);
    assert.ok(await h.isShown(page, '#connectWaiting'));
    assert.equal(await h.callCount(page, 'keychain_set'), 0);
    await poll(page);
    await h.waitFor(page, () => !document.getElementById('viewMain').hidden);

    const tokenRequests = service.requests().filter((r) => r.target === '/v1/agent/device/token');
    assert.equal(tokenRequests.length, 3);
    for (const r of tokenRequests) {
      assert.equal(r.body, `{"deviceCode":"${CODE}"}`);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.headers.authorization, undefined, 'the token request carries only the device code');
    }
    assert.deepEqual((await h.calls(page, 'keychain_set')).map((c) => c.args), [{ account: 'device-token', secret: 'tok-new' }]);
    assert.equal(await storedAccount(page),
      '{"organizationId":"org_new_12345678","organizationName":"New Org","userId":"user_new","deviceId":"device_new"}');
    assert.deepEqual((await h.calls(page, 'configure_agent')).map((c) => c.args), [{
      apiUrl: service.url, token: 'tok-new', organizationId: 'org_new_12345678', userId: 'user_new', deviceId: 'device_new',
    }]);
    assert.equal(await h.pageState(page, 'deviceCode'), null);
    assert.ok(await h.isShown(page, '#gearBtn'));
    // The backfill asks for the organisation's name with the new token.
    await h.waitForFetchHandled(page, '/v1/agent/policy');
    const policy = service.requests().find((r) => r.target === '/v1/agent/policy');
    assert.equal(policy.headers.authorization, 'Bearer tok-new');

    // Connected, the chain has ended.
    await h.advance(page, 30000);
    assert.equal(await tokenFetches(page), 3);

    // A restart restores the connection from the keychain and the stored record.
    await b.reload(page);
    assert.ok(await h.isShown(page, '#viewMain'));
    assert.equal(await h.pageState(page, 'deviceToken'), 'tok-new');
    assert.deepEqual((await h.calls(page, 'configure_agent'))[0].args.token, 'tok-new');
    assert.equal(await h.textOf(page, '#connOrg'), 'New Org');
  });

  it('polls at the interval of the start answer; an unusable interval counts as absent', async () => {
    const cases = [
      { interval: undefined, ms: 3000 },
      { interval: null, ms: 3000 },
      { interval: 5, ms: 5000 },
      { interval: 0.5, ms: 500 },
      { interval: 0, ms: 3000 },
      { interval: -4, ms: 3000 },
      { interval: '5', ms: 3000 },
      { interval: 1e12, ms: 3000 },
    ];
    for (const c of cases) {
      const label = JSON.stringify(c);
      const service = await b.service([startRoute(startAnswer({ interval: c.interval })), tokenRoute(json(202, ''))]);
      const page = await openUnconnected(service);
      await connect(page);
      for (let round = 1; round <= 2; round += 1) {
        await h.advance(page, c.ms - 1);
        assert.equal(await tokenFetches(page), round - 1, `${label}: not before the interval`);
        await h.advance(page, 1);
        assert.equal(await tokenFetches(page), round, `${label}: at the interval`);
        await h.waitFor(page, () => pollTimer !== null);
      }
    }
  });

  it('opens verificationUrl when the complete address is absent or null', async () => {
    for (const complete of [undefined, null]) {
      const service = await b.service([startRoute(startAnswer({ verificationUrlComplete: complete }))]);
      const page = await openUnconnected(service);
      await connect(page);
      assert.deepEqual((await h.calls(page, 'open_url')).map((c) => c.args.url), ['https://login.ordovane.invalid/device']);
    }
  });

  it('sends the fallback name and an empty version when the host cannot tell them', async () => {
    const service = await b.service();
    const page = await openUnconnected(service, {
      bridge: { missing: ['app.getVersion'], answers: { hostname: [{ error: 'scutil failed' }] } },
    });
    await connect(page);
    assert.equal(service.requests()[0].body, '{"deviceName":"この Mac","platform":"macOS","agentVersion":""}');
  });
});

describe('start failures', () => {
  it('shows the connection error for no answer, a status outside 2xx and an unreadable answer', async () => {
    const failures = [
      json(500, { error: 'boom' }),
      json(404, ''),
      json(200, 'not json'),
      json(200, '[]'),
      json(200, { verificationUrl: 'https://login.ordovane.invalid/device', interval: 3 }),
      json(200, { deviceCode: '', verificationUrlComplete: COMPLETE_URL }),
      json(200, { deviceCode: CODE }),
      json(200, { deviceCode: CODE, verificationUrl: null, verificationUrlComplete: null }),
      json(200, { deviceCode: CODE, verificationUrl: 42 }),
      Object.assign(json(200, '{"deviceCode":"fake-device-code","verificationUrl":"x"}'), { mode: 'cutBody', stallAfter: 10 }),
    ];
    for (const failure of failures) {
      const label = JSON.stringify(failure);
      const service = await b.service([startRoute(failure, startAnswer())]);
      const page = await openUnconnected(service);
      await connect(page);
      assert.equal(await h.textOf(page, '#enrollError'), CONNECT_ERROR, label);
      assert.ok(await h.isShown(page, '#enrollError'), label);
      assert.ok(await h.isShown(page, '#connectStart'), label);
      assert.equal(await h.isShown(page, '#connectWaiting'), false, label);
      assert.equal(await page.locator('#connectBtn').isDisabled(), false, label);
      assert.equal(await h.callCount(page, 'open_url'), 0, label);
      assert.equal(await h.pageState(page, 'pollTimer'), null, label);
      // Trying again clears the line and goes on.
      await connect(page);
      assert.equal(await h.textOf(page, '#enrollError'), '', label);
      assert.ok(await h.isShown(page, '#connectWaiting'), label);
    }
  });

  it('shows the connection error when the service cannot be reached', async () => {
    const service = await b.service();
    const url = service.url;
    await service.stop();
    const page = await openUnconnected(null, { storage: { 'ordovane.apiUrl': url } });
    await connect(page);
    assert.equal(await h.textOf(page, '#enrollError'), CONNECT_ERROR);
  });

  it('keeps the connect button disabled while the start request runs', async () => {
    const service = await b.service();
    let releaseStart;
    const held = new Promise((resolve) => { releaseStart = resolve; });
    const page = await openUnconnected(service, {
      beforeLoad: (p) => p.route('**/v1/agent/device/start', async (r) => {
        if (r.request().method() === 'OPTIONS') return r.continue();
        await held;
        return r.continue();
      }),
    });
    await page.locator('#connectBtn').click();
    await h.waitFor(page, () => window.__bridge.fetches.length === 1);
    assert.ok(await page.locator('#connectBtn').isDisabled());
    await page.locator('#connectBtn').click({ force: true });
    releaseStart();
    await h.waitFor(page, () => pollTimer !== null);
    assert.equal(await h.callCount(page, 'open_url'), 1);
    assert.equal((await h.fetches(page, '/device/start')).length, 1);
    assert.equal(await page.locator('#connectBtn').isDisabled(), false);
  });

  it('waits on when the browser cannot be opened; the first button opens the address again', async () => {
    const service = await b.service([tokenRoute(json(202, ''))]);
    const page = await openUnconnected(service, { bridge: { answers: { open_url: [{ error: 'only https URLs can be opened' }, { default: true }] } } });
    await connect(page);
    assert.ok(await h.isShown(page, '#connectWaiting'));
    assert.equal(await h.textOf(page, '#waitError'), '');
    await page.locator('#reopenBtn').click();
    await h.settle(page);
    assert.deepEqual((await h.calls(page, 'open_url')).map((c) => c.args.url), [COMPLETE_URL, COMPLETE_URL]);
    await poll(page);
  });
});

describe('token polling', () => {
  it('polls again after a failure, an unreadable approval or one without its identifiers', async () => {
    const failures = [
      json(500, ''),
      json(401, { error: 'no' }),
      json(200, 'not json'),
      json(200, 'null'),
      approval({ deviceToken: undefined }),
      approval({ deviceToken: '' }),
      approval({ organizationId: undefined }),
      approval({ userId: null }),
      approval({ deviceId: 7 }),
      Object.assign(approval(), { mode: 'cutBody', stallAfter: 5 }),
    ];
    for (const failure of failures) {
      const label = JSON.stringify(failure);
      const service = await b.service([tokenRoute(failure, approval())]);
      const page = await openUnconnected(service);
      await connect(page);
      await poll(page);
      assert.ok(await h.isShown(page, '#connectWaiting'), label);
      assert.equal(await h.textOf(page, '#waitError'), '', label);
      assert.equal(await h.callCount(page, 'keychain_set'), 0, label);
      assert.equal(await h.pageState(page, 'deviceToken'), null, label);
      assert.notEqual(await h.pageState(page, 'pollTimer'), null, label);
      await poll(page);
      await h.waitFor(page, () => !document.getElementById('viewMain').hidden);
      const bodies = service.requests().filter((r) => r.target.endsWith('/token')).map((r) => r.body);
      assert.deepEqual(bodies, [`{"deviceCode":"${CODE}"}`, `{"deviceCode":"${CODE}"}`], label);
    }
  });

  it('sets token and account only after the keychain write succeeded', async () => {
    const service = await b.service([tokenRoute(approval())]);
    const page = await openUnconnected(service, { bridge: { answers: { keychain_set: [{ hold: true }] } } });
    await connect(page);
    await h.advance(page, 3000);
    await h.waitForHeld(page, 'keychain_set');
    assert.equal(await h.pageState(page, 'deviceToken'), null);
    assert.equal(await h.pageState(page, 'account'), null);
    await h.release(page, 'keychain_set', { error: 'The user name or passphrase you entered is not correct.' });
    await h.waitFor(page, () => pollTimer !== null);

    // Not half-connected: nothing counts the page as connected, and the same code is polled again.
    assert.equal(await h.pageState(page, 'deviceToken'), null);
    assert.equal(await h.pageState(page, 'account'), null);
    assert.equal(await storedAccount(page), null);
    assert.ok(await h.isShown(page, '#connectWaiting'));
    await h.emit(page, 'open-settings', null);
    assert.equal(await h.isShown(page, '#viewSettings'), false);
    assert.equal(await h.textOf(page, '#statusText'), '未接続');

    await h.script(page, 'keychain_set', [{ default: true }]);
    await poll(page);
    await h.waitFor(page, () => !document.getElementById('viewMain').hidden);
    assert.equal(await h.callCount(page, 'keychain_set'), 2);
    assert.deepEqual(await page.evaluate(() => window.__bridge.keychain()), { 'device-token': 'tok-new' });
    assert.deepEqual(service.requests().filter((r) => r.target.endsWith('/token')).map((r) => r.body),
      [`{"deviceCode":"${CODE}"}`, `{"deviceCode":"${CODE}"}`]);
  });

  it('stops at 410 with the expiry text; the address can be reopened and the start shown again', async () => {
    const service = await b.service([tokenRoute(json(202, ''), json(410, { error: 'expired_token' }))]);
    const page = await openUnconnected(service);
    await connect(page);
    await poll(page);
    await poll(page);
    assert.equal(await h.textOf(page, '#waitError'), EXPIRED_ERROR);
    assert.equal(await h.pageState(page, 'pollTimer'), null);
    await h.advance(page, 60000);
    assert.equal(await tokenFetches(page), 2, 'no request after the expiry');

    await page.locator('#reopenBtn').click();
    await h.settle(page);
    assert.deepEqual((await h.calls(page, 'open_url')).map((c) => c.args.url), [COMPLETE_URL, COMPLETE_URL]);
    assert.equal(await h.pageState(page, 'pollTimer'), null, 'reopening touches no poll');

    await page.locator('#cancelConnectBtn').click();
    assert.ok(await h.isShown(page, '#connectStart'));
    assert.equal(await h.isShown(page, '#connectWaiting'), false);
    assert.equal(await h.textOf(page, '#enrollError'), '');
    assert.equal(await h.textOf(page, '#waitError'), '');
    assert.equal(await h.pageState(page, 'deviceCode'), null);
  });

  it('an expiry of a code given up meanwhile does not mark the next connection expired', async () => {
    const service = await b.service([
      startRoute(startAnswer({ deviceCode: 'code-old' }), startAnswer({ deviceCode: 'code-new' })),
      tokenRoute(json(410, ''), json(202, '')),
    ]);
    let releaseFirst;
    const held = new Promise((resolve) => { releaseFirst = resolve; });
    let tokenRequests = 0;
    const page = await openUnconnected(service, {
      beforeLoad: (p) => p.route('**/v1/agent/device/token', async (r) => {
        if (r.request().method() !== 'OPTIONS' && (tokenRequests += 1) === 1) await held;
        return r.continue();
      }),
    });
    await connect(page);
    await h.advance(page, 3000);
    assert.equal(await tokenFetches(page), 1);
    await page.locator('#cancelConnectBtn').click();
    await connect(page);
    assert.equal(await h.pageState(page, 'deviceCode'), 'code-new');
    releaseFirst();
    await h.waitForFetchHandled(page, '/device/token');
    assert.equal(await h.textOf(page, '#waitError'), '');
    assert.notEqual(await h.pageState(page, 'pollTimer'), null);
    await poll(page);
    assert.equal(service.requests().filter((r) => r.target.endsWith('/token')).at(-1).body, '{"deviceCode":"code-new"}');
  });

  it('"やり直す" cancels the armed poll', async () => {
    const service = await b.service([tokenRoute(json(202, ''))]);
    const page = await openUnconnected(service);
    await connect(page);
    await page.locator('#cancelConnectBtn').click();
    await h.advance(page, 30000);
    assert.equal(await tokenFetches(page), 0);
    assert.ok(await h.isShown(page, '#connectStart'));
  });
});

describe('organisation-name backfill', () => {
  it('fills a missing name, trimmed, and leaves the record alone otherwise', async () => {
    const named = (name) => json(200, { organizationName: name, collectionEnabled: true });
    const cases = [
      { stored: null, reply: named('  Acme 株式会社  '), shown: 'Acme 株式会社', stores: 'Acme 株式会社' },
      { stored: 'Old Name', reply: named('New Name'), shown: 'New Name', stores: 'New Name' },
      { stored: null, reply: named(''), shown: '接続中の組織' },
      { stored: null, reply: named('   '), shown: '接続中の組織' },
      { stored: null, reply: json(200, { collectionEnabled: true }), shown: '接続中の組織' },
      { stored: 'Same', reply: named('Same'), shown: 'Same' },
      { stored: null, reply: json(401, { organizationName: 'Hidden' }), shown: '接続中の組織' },
      { stored: null, reply: json(200, 'not json'), shown: '接続中の組織' },
      { stored: 'Kept', reply: Object.assign(named('Cut'), { mode: 'cutBody', stallAfter: 4 }), shown: 'Kept' },
    ];
    for (const c of cases) {
      const label = JSON.stringify(c);
      const service = await b.service([policyRoute(c.reply)]);
      const page = await b.open(h.connectedOptions(service, { account: { organizationName: c.stored } }));
      const before = await storedAccount(page);
      await h.waitForFetchHandled(page, '/v1/agent/policy');
      const [request] = service.requests().filter((r) => r.target === '/v1/agent/policy');
      assert.equal(request.headers.authorization, 'Bearer tok-restored', label);
      await h.settle(page);
      if (c.stores) {
        await h.waitFor(page, (name) => account.organizationName === name, c.stores);
        assert.equal(await storedAccount(page), h.accountJson({ organizationName: c.stores }), label);
      } else {
        assert.equal(await storedAccount(page), before, label);
      }
      assert.equal(await h.textOf(page, '#connOrg'), c.shown, label);
    }
  });

  it('shows the generic label for an approval without a name until a later start finds one', async () => {
    const service = await b.service([
      tokenRoute(approval({ organizationName: undefined })),
      policyRoute(json(503, ''), json(200, { organizationName: 'Found Later' })),
    ]);
    const page = await openUnconnected(service);
    await connect(page);
    await poll(page);
    await h.waitFor(page, () => !document.getElementById('viewMain').hidden);
    assert.equal(await storedAccount(page),
      '{"organizationId":"org_new_12345678","organizationName":null,"userId":"user_new","deviceId":"device_new"}');
    await h.waitForFetchHandled(page, '/v1/agent/policy');
    assert.equal(await h.textOf(page, '#connOrg'), '接続中の組織');
    await b.reload(page);
    await h.waitFor(page, () => account && account.organizationName === 'Found Later');
    assert.equal(await h.textOf(page, '#connOrg'), 'Found Later');
  });
});

describe('sign-out', () => {
  it('forgets the connection and returns to the start block; theme, address and permission timer stay', async () => {
    const service = await b.service();
    const page = await b.open(h.connectedOptions(service, {
      storage: { 'ordovane.theme': 'dark' },
      bridge: { answers: { check_permissions: [{ value: { screenRecording: true, accessibility: false, inputMonitoring: true } }] } },
    }));
    await page.locator('#gearBtn').click();
    assert.equal(await h.textOf(page, '#signoutBtn'), 'この端末の登録を解除');
    const before = (await h.calls(page)).length;
    await page.locator('#signoutBtn').click();
    await h.waitFor(page, () => !document.getElementById('viewEnroll').hidden);
    await h.settle(page);
    assert.deepEqual((await h.calls(page)).slice(before).map((c) => [c.cmd, c.args]), [
      ['disconnect_agent', {}],
      ['keychain_delete', { account: 'device-token' }],
    ]);
    assert.deepEqual(await page.evaluate(() => window.__bridge.keychain()), {});
    assert.equal(await storedAccount(page), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('ordovane.theme')), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('ordovane.apiUrl')), service.url);
    for (const hidden of ['#viewMain', '#viewSettings', '#gearBtn', '#backBtn', '#connectWaiting']) {
      assert.equal(await h.isShown(page, hidden), false, hidden);
    }
    assert.ok(await h.isShown(page, '#connectStart'));
    assert.ok(await h.isShown(page, '#headLogo'));
    assert.equal(await h.textOf(page, '#headName'), 'Ordovane AI');
    assert.equal(await h.textOf(page, '#statusText'), '未接続');
    assert.equal(await h.textOf(page, '#heroTime'), '–');
    assert.equal(await h.pageState(page, 'agentStatus'), null);
    assert.deepEqual(await h.pageState(page, 'permissions'), { screenRecording: true, accessibility: false, inputMonitoring: true });

    // The status timer has stopped; the permission timer goes on and the pill still reads "未接続".
    const statusCalls = await h.callCount(page, 'agent_status');
    const permissionCalls = await h.callCount(page, 'check_permissions');
    await h.advance(page, 15000);
    assert.equal(await h.callCount(page, 'agent_status'), statusCalls);
    assert.equal(await h.callCount(page, 'check_permissions'), permissionCalls + 5);
    assert.equal(await h.textOf(page, '#statusText'), '未接続');
    assert.equal(await h.isShown(page, '#permAlert'), false);
  });

  it('deletes the keychain item and the record even when the agent cannot be reached', async () => {
    const service = await b.service();
    const page = await b.open(h.connectedOptions(service, {
      bridge: { answers: { disconnect_agent: [{ error: 'agent gone' }] } },
    }));
    await page.locator('#gearBtn').click();
    await page.locator('#signoutBtn').click();
    await h.waitFor(page, () => !document.getElementById('viewEnroll').hidden);
    assert.deepEqual(await page.evaluate(() => window.__bridge.keychain()), {});
    assert.equal(await storedAccount(page), null);

    const failingDelete = await b.open(h.connectedOptions(service, {
      bridge: { answers: { keychain_delete: [{ error: 'security failed' }] } },
    }));
    await failingDelete.locator('#gearBtn').click();
    await failingDelete.locator('#signoutBtn').click();
    await h.waitFor(failingDelete, () => !document.getElementById('viewEnroll').hidden);
    assert.equal(await storedAccount(failingDelete), null);
    assert.equal(await h.pageState(failingDelete, 'deviceToken'), null);
  });

  it('drops the credentials and stops the status timer before its first wait', async () => {
    const service = await b.service();
    const page = await b.open(h.connectedOptions(service, {
      bridge: { answers: { agent_status: [{ hold: true }], disconnect_agent: [{ hold: true }] } },
    }));
    await h.advance(page, 5000);
    await h.waitForHeld(page, 'agent_status');
    const configures = await h.callCount(page, 'configure_agent');

    await page.locator('#gearBtn').click();
    await page.locator('#signoutBtn').click();
    await h.waitForHeld(page, 'disconnect_agent');
    assert.equal(await h.pageState(page, 'deviceToken'), null);
    assert.equal(await h.pageState(page, 'account'), null);
    assert.equal(await storedAccount(page), null);
    assert.equal(await h.pageState(page, 'statusTimer'), null);
    await h.advance(page, 10000);
    assert.equal(await h.callCount(page, 'agent_status'), 1, 'no status refresh after sign-out began');

    // The status asked before sign-out answers "unconnected" now: it must not configure the agent
    // with the old credentials behind disconnect_agent's back.
    await h.release(page, 'agent_status', { value: h.agentStatus({ connected: false }) });
    await h.settle(page);
    await h.release(page, 'disconnect_agent', { default: true });
    await h.waitFor(page, () => !document.getElementById('viewEnroll').hidden);
    await h.settle(page);
    assert.equal(await h.callCount(page, 'configure_agent'), configures);
    assert.equal(await h.pageState(page, 'agentStatus'), null);
    assert.equal(await h.textOf(page, '#statusText'), '未接続');
  });

  it('never writes the old record back from a backfill that answers after sign-out', async () => {
    const service = await b.service([policyRoute(json(200, { organizationName: 'Late Name' }))]);
    let releasePolicy;
    const held = new Promise((resolve) => { releasePolicy = resolve; });
    const page = await b.open(h.connectedOptions(service, {
      account: { organizationName: null },
      beforeLoad: (p) => p.route('**/v1/agent/policy', async (r) => {
        if (r.request().method() === 'OPTIONS') return r.continue();
        await held;
        return r.continue();
      }),
    }));
    await h.waitFor(page, () => window.__bridge.fetches.some((f) => f.url.endsWith('/v1/agent/policy')));
    await page.locator('#gearBtn').click();
    await page.locator('#signoutBtn').click();
    await h.waitFor(page, () => !document.getElementById('viewEnroll').hidden);
    releasePolicy();
    // The answer reaches the page and is read …
    await h.waitForFetchHandled(page, '/v1/agent/policy');
    assert.equal((await h.fetches(page, '/v1/agent/policy'))[0].read, true);
    // … and changes nothing.
    assert.equal(await storedAccount(page), null);
    assert.equal(await h.pageState(page, 'account'), null);
  });
});
