// The main view: the status pill, the transfer note, the permission alert and rows with their
// actions, the refresh timers, and today's view with durations, bars, icons and favicons.
'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const b = h.useBrowser();

const ALL = { screenRecording: true, accessibility: true, inputMonitoring: true };
const perms = (o = {}) => Object.assign({}, ALL, o);

// A connected page whose agent answers `status` (to both the configuration and the status
// question), whose permissions are `permissions` and whose summary is `summary`.
async function openMain({ status, permissions, summary, answers = {}, ...extra } = {}) {
  const service = await b.service();
  const scripted = Object.assign({}, answers);
  if (status !== undefined) {
    const step = status === 'fail' ? { error: 'agent busy' } : { value: status };
    scripted.agent_status = scripted.agent_status || [step];
    scripted.configure_agent = scripted.configure_agent || [step];
  }
  if (permissions !== undefined) {
    scripted.check_permissions = scripted.check_permissions ||
      [permissions === 'fail' ? { error: 'no answer' } : { value: permissions }];
  }
  if (summary !== undefined) scripted.today_summary = scripted.today_summary || [{ value: summary }];
  const page = await b.open(h.connectedOptions(service, Object.assign({}, extra, {
    bridge: Object.assign({}, extra.bridge || {}, { answers: scripted }),
  })));
  return { page, service };
}

const pill = async (page) => ({
  tone: await page.locator('#statusPill').getAttribute('data-tone'),
  text: await h.textOf(page, '#statusText'),
});

function todayOf(o = {}) {
  return Object.assign({ totalSeconds: 0, activeSeconds: 0, yesterdaySeconds: 0, apps: [], saas: [] }, o);
}

describe('status pill', () => {
  it('takes the first row that holds, in order', async () => {
    const cloud = { processingMode: 'cloud_image_ocr' };
    const cases = [
      { permissions: perms({ accessibility: false }), status: h.agentStatus({ policy: { collectionEnabled: false } }), tone: 'warn', text: '要確認' },
      { status: h.agentStatus({ policy: { collectionEnabled: false }, imageTransfer: { paused: true } }), tone: 'idle', text: '停止中' },
      { status: h.agentStatus({ policy: cloud, imageTransfer: { paused: true, queuedImages: 3 } }), tone: 'warn', text: '画像収集停止中' },
      { status: h.agentStatus({ imageTransfer: { queuedImages: 3 } }), tone: 'idle', text: '業務時間を記録中' },
      { status: 'fail', tone: 'idle', text: '業務時間を記録中' },
      { status: h.agentStatus({ policy: cloud, imageTransfer: { queuedImages: 3 } }), tone: 'recording', text: '画像を再送中' },
      { status: h.agentStatus({ policy: cloud }), tone: 'recording', text: '記録中' },
    ];
    for (const c of cases) {
      const { page } = await openMain({ status: c.status, permissions: c.permissions || ALL });
      await h.advance(page, 5000);
      assert.deepEqual(await pill(page), { tone: c.tone, text: c.text }, JSON.stringify(c));
    }
  });

  it('pulses the recording dot unless reduced motion is asked for', async () => {
    const status = h.agentStatus({ policy: { processingMode: 'cloud_image_ocr' } });
    for (const [motion, animation] of [['no-preference', 'pulse'], ['reduce', 'none']]) {
      const { page } = await openMain({ status, permissions: ALL, reducedMotion: motion });
      const dot = page.locator('#statusPill .dot');
      assert.equal(await dot.evaluate((el) => getComputedStyle(el).animationName), animation, motion);
      if (animation !== 'none') assert.equal(await dot.evaluate((el) => getComputedStyle(el).animationDuration), '2s');
    }
  });
});

describe('transfer note', () => {
  it('reports the backlog of a known status directly after the permission alert', async () => {
    const cases = [
      {
        transfer: { queuedImages: 3, cachedBytes: 1572864, lastError: 'upload failed: 503', legacyPending: true },
        text: '画像の送信待ち: 3件 / 1.5 MiB（上限5GiB）。upload failed: 503 旧画像の移行が保留されています。',
      },
      { transfer: {}, text: '画像の送信待ち: 0件 / 0.0 MiB（上限5GiB）。' },
      { transfer: { cachedBytes: 5368709120, lastError: '' }, text: '画像の送信待ち: 0件 / 5120.0 MiB（上限5GiB）。' },
      { transfer: { lastError: '<img src=x onerror="window.__pwned=1">' }, text: '画像の送信待ち: 0件 / 0.0 MiB（上限5GiB）。<img src=x onerror="window.__pwned=1">' },
    ];
    for (const c of cases) {
      const { page } = await openMain({ status: h.agentStatus({ imageTransfer: c.transfer }), permissions: ALL });
      const note = page.locator('#imageTransferNote');
      assert.equal(await note.textContent(), c.text);
      assert.equal(await note.getAttribute('role'), 'status');
      assert.equal(await note.evaluate((el) => el.previousElementSibling.id), 'permAlert');
      assert.equal(await note.evaluate((el) => el.children.length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    }
  });

  it('is empty while no status is known', async () => {
    const { page } = await openMain({ status: 'fail', permissions: ALL });
    await h.advance(page, 5000);
    assert.equal(await h.textOf(page, '#imageTransferNote'), '');
    assert.equal(await h.isShown(page, '#imageTransferNote'), false);
  });
});

describe('permissions', () => {
  it('names the missing permissions in the alert and draws the rows', async () => {
    const cases = [
      { p: perms({ screenRecording: false, accessibility: false }), title: '画面収録とアクセシビリティの権限が必要です', buttons: ['#fixScreenBtn', '#fixAxBtn'] },
      { p: perms({ inputMonitoring: false }), title: '入力監視の権限が必要です', buttons: ['#fixImBtn'] },
      { p: { screenRecording: false, accessibility: false, inputMonitoring: false }, title: '画面収録とアクセシビリティと入力監視の権限が必要です', buttons: ['#fixScreenBtn', '#fixAxBtn', '#fixImBtn'] },
      { p: 'fail', title: '画面収録とアクセシビリティと入力監視の権限が必要です', buttons: ['#fixScreenBtn', '#fixAxBtn', '#fixImBtn'] },
      { p: { screenRecording: 'yes', accessibility: 1, inputMonitoring: true }, title: '画面収録とアクセシビリティの権限が必要です', buttons: ['#fixScreenBtn', '#fixAxBtn'] },
      { p: ALL, title: null, buttons: [] },
    ];
    const rows = [
      ['#screenAction', 'screenRecording', '許可する'],
      ['#axAction', 'accessibility', '設定を開く'],
      ['#imAction', 'inputMonitoring', '許可する'],
    ];
    for (const c of cases) {
      const label = JSON.stringify(c.p);
      const { page } = await openMain({ status: h.agentStatus(), permissions: c.p });
      const granted = c.p === 'fail' ? {} : c.p;
      assert.equal(await h.isShown(page, '#permAlert'), c.title !== null, label);
      if (c.title) {
        assert.equal(await h.textOf(page, '#permAlertTitle'), c.title, label);
        assert.equal(await h.textOf(page, '#permAlertDesc'), '許可されるまで作業は記録されません。', label);
        assert.deepEqual(await pill(page), { tone: 'warn', text: '要確認' }, label);
      }
      for (const button of ['#fixScreenBtn', '#fixAxBtn', '#fixImBtn']) {
        assert.equal(await h.isShown(page, button), c.buttons.includes(button), `${label} ${button}`);
      }
      for (const [slot, flag, request] of rows) {
        const end = (await h.textOf(page, slot)).trim();
        assert.equal(end, granted[flag] === true ? '✓ 許可済み' : request, `${label} ${slot}`);
      }
    }
  });

  it('shows all three as missing until the first answer arrives', async () => {
    const { page } = await openMain({ status: h.agentStatus(), answers: { check_permissions: [{ hold: true }] } });
    assert.deepEqual(await pill(page), { tone: 'warn', text: '要確認' });
    assert.equal(await h.textOf(page, '#permAlertTitle'), '画面収録とアクセシビリティと入力監視の権限が必要です');
    await h.release(page, 'check_permissions', { value: ALL });
    await h.settle(page);
    assert.equal(await h.isShown(page, '#permAlert'), false);
    assert.deepEqual(await pill(page), { tone: 'idle', text: '業務時間を記録中' });
  });

  it('runs the request actions from the alert and the rows; only the two requests refresh', async () => {
    const missing = { screenRecording: false, accessibility: false, inputMonitoring: false };
    const { page } = await openMain({ status: h.agentStatus(), permissions: missing });
    await page.locator('#gearBtn').click();
    const actions = [
      { click: '#screenAction button', request: 'request_screen_recording_permission', refresh: true },
      { click: '#axAction button', request: 'open_accessibility_settings', refresh: false },
      { click: '#imAction button', request: 'request_input_monitoring_permission', refresh: true },
    ];
    const mainActions = [
      { click: '#fixScreenBtn', request: 'request_screen_recording_permission', refresh: true },
      { click: '#fixAxBtn', request: 'open_accessibility_settings', refresh: false },
      { click: '#fixImBtn', request: 'request_input_monitoring_permission', refresh: true },
    ];
    const run = async (a) => {
      const before = (await h.calls(page)).length;
      await page.locator(a.click).click();
      await h.settle(page);
      const cmds = (await h.calls(page)).slice(before).map((c) => c.cmd);
      assert.deepEqual(cmds, a.refresh ? [a.request, 'check_permissions'] : [a.request], a.click);
    };
    for (const a of actions) await run(a);
    await page.locator('#backBtn').click();
    for (const a of mainActions) await run(a);

    // A failed request shows nothing and asks nothing more.
    for (const request of ['request_screen_recording_permission', 'request_input_monitoring_permission', 'open_accessibility_settings']) {
      await h.script(page, request, [{ error: 'denied' }]);
    }
    for (const a of mainActions) {
      const before = (await h.calls(page)).length;
      await page.locator(a.click).click();
      await h.settle(page);
      assert.deepEqual((await h.calls(page)).slice(before).map((c) => c.cmd), [a.request], a.click);
      assert.equal(await h.textOf(page, '#permAlertTitle'), '画面収録とアクセシビリティと入力監視の権限が必要です');
    }
  });

  it('asks every 3 seconds while one is missing, and notices a grant', async () => {
    const { page } = await openMain({
      status: h.agentStatus(),
      answers: { check_permissions: [{ value: perms({ accessibility: false }) }, { value: perms({ accessibility: false }) }, { value: ALL }] },
    });
    const asked = () => h.callCount(page, 'check_permissions');
    assert.equal(await asked(), 1);
    await h.advance(page, 2999);
    assert.equal(await asked(), 1);
    await h.advance(page, 1);
    assert.equal(await asked(), 2);
    assert.equal(await h.isShown(page, '#permAlert'), true);
    await h.advance(page, 3000);
    assert.equal(await asked(), 3);
    assert.equal(await h.isShown(page, '#permAlert'), false);
    assert.equal((await h.textOf(page, '#axAction')).trim(), '✓ 許可済み');
    await h.advance(page, 30000);
    assert.equal(await asked(), 3, 'nothing is asked while all are granted');
  });
});

describe('status refresh', () => {
  it('asks every 5 seconds, configures the agent again when it reports itself unconnected, and survives failures', async () => {
    const { page } = await openMain({
      permissions: ALL,
      answers: {
        agent_status: [{ value: h.agentStatus() }, { value: h.agentStatus({ connected: false }) }, { error: 'busy' }, { value: h.agentStatus() }],
      },
    });
    const count = (cmd) => h.callCount(page, cmd);
    assert.equal(await count('agent_status'), 0);
    assert.equal(await count('configure_agent'), 1);
    assert.equal(await count('today_summary'), 1);
    await h.advance(page, 5000);
    assert.equal(await count('agent_status'), 1);
    assert.equal(await count('today_summary'), 2);
    await h.advance(page, 5000);
    assert.equal(await count('configure_agent'), 2, 'an unconnected agent is configured again');
    assert.deepEqual((await h.calls(page, 'configure_agent'))[1].args.token, 'tok-restored');
    await h.advance(page, 5000);
    assert.equal(await h.pageState(page, 'agentStatus'), null, 'a failed status counts as unknown');
    assert.equal(await h.textOf(page, '#imageTransferNote'), '');
    await h.advance(page, 5000);
    assert.equal(await count('agent_status'), 4, 'no failure stops the timer');
    assert.notEqual(await h.pageState(page, 'agentStatus'), null);
  });
});

describe("today's view", () => {
  it('keeps its loading state until the first summary, and the previous one when a refresh fails', async () => {
    const summary = todayOf({ totalSeconds: 3600 });
    const { page } = await openMain({
      status: h.agentStatus(),
      permissions: ALL,
      answers: { today_summary: [{ hold: true }, { error: 'helper failed' }] },
    });
    assert.equal(await h.textOf(page, '#heroTime'), '–');
    assert.equal(await h.textOf(page, '#heroSub'), '集計を読み込んでいます…');
    assert.equal(await h.isShown(page, '#appsSection'), false);
    assert.equal(await h.isShown(page, '#saasSection'), false);
    await h.release(page, 'today_summary', { value: summary });
    await h.settle(page);
    assert.equal(await h.textOf(page, '#heroTime'), '1時間');
    await h.advance(page, 5000);
    assert.equal(await h.callCount(page, 'today_summary'), 2);
    assert.equal(await h.textOf(page, '#heroTime'), '1時間');
  });

  it('writes durations and the sub line', async () => {
    const cases = [
      { s: { totalSeconds: 0 }, time: '0分', sub: '記録が始まると集計されます' },
      { s: { totalSeconds: -30, activeSeconds: -5, yesterdaySeconds: -1 }, time: '0分', sub: '記録が始まると集計されます' },
      { s: { totalSeconds: 45 }, time: '1分未満', sub: '記録が始まると集計されます' },
      { s: { totalSeconds: 59, activeSeconds: 59 }, time: '1分未満', sub: 'うち操作あり 1分未満' },
      { s: { totalSeconds: 60, yesterdaySeconds: 3599 }, time: '1分', sub: '昨日 59分' },
      { s: { totalSeconds: 3599 }, time: '59分', sub: '記録が始まると集計されます' },
      { s: { totalSeconds: 3600, activeSeconds: 9000, yesterdaySeconds: 3660 }, time: '1時間', sub: 'うち操作あり 1時間 · 昨日 1時間1分' },
      { s: { totalSeconds: 3660, activeSeconds: 600 }, time: '1時間1分', sub: 'うち操作あり 10分' },
      { s: { totalSeconds: 36000 }, time: '10時間', sub: '記録が始まると集計されます' },
      { s: { totalSeconds: '100', activeSeconds: null }, time: '0分', sub: '記録が始まると集計されます' },
    ];
    const { page } = await openMain({
      status: h.agentStatus(),
      permissions: ALL,
      answers: { today_summary: cases.map((c) => ({ value: Object.assign({ apps: [], saas: [] }, c.s) })) },
    });
    for (const [i, c] of cases.entries()) {
      if (i > 0) await h.advance(page, 5000);
      const label = JSON.stringify(c.s);
      assert.equal(await h.textOf(page, '#heroTime'), c.time, label);
      assert.equal(await h.textOf(page, '#heroSub'), c.sub, label);
    }
  });

  it('lists at most six applications with a summary line, bars relative to the first', async () => {
    const apps = [
      { appName: 'Editor', seconds: 3600 },
      { appName: 'Browser', seconds: 1800 },
      { appName: 'Chat', seconds: 36 },
      { appName: 'Mail', seconds: 1 },
      { appName: 'Terminal', seconds: 0 },
      { appName: 'Notes', seconds: 120 },
      { appName: 'Music', seconds: 300 },
      { appName: 'Photos', seconds: 240 },
    ];
    const { page } = await openMain({
      status: h.agentStatus(),
      permissions: ALL,
      summary: todayOf({ totalSeconds: 7000, apps }),
      answers: { today_summary: [{ value: todayOf({ totalSeconds: 7000, apps }) }, { value: todayOf({ apps: [{ appName: 'Idle', seconds: 0 }, { appName: 'Idle 2', seconds: 0 }] }) }, { value: todayOf() }] },
    });
    assert.ok(await h.isShown(page, '#appsSection'));
    assert.equal(await h.textOf(page, '#appsSection .label'), 'アプリ別の作業時間');
    const rows = page.locator('#appsList .usage-row');
    assert.equal(await rows.count(), 6);
    const read = () => rows.evaluateAll((els) => els.map((el) => ({
      label: el.querySelector('.usage-label').textContent,
      title: el.querySelector('.usage-label').title,
      time: el.querySelector('.usage-time').textContent,
      bar: el.querySelector('.bar-fill').style.width,
    })));
    assert.deepEqual(await read(), [
      { label: 'Editor', title: 'Editor', time: '1時間', bar: '100%' },
      { label: 'Browser', title: 'Browser', time: '30分', bar: '50%' },
      { label: 'Chat', title: 'Chat', time: '1分未満', bar: '3%' },
      { label: 'Mail', title: 'Mail', time: '1分未満', bar: '3%' },
      { label: 'Terminal', title: 'Terminal', time: '1分未満', bar: '3%' },
      { label: 'Notes', title: 'Notes', time: '2分', bar: '3%' },
    ]);
    assert.equal(await h.textOf(page, '#appsList .more-line'), 'ほか 2 アプリ 9分');

    await h.advance(page, 5000);
    assert.deepEqual((await read()).map((r) => r.bar), ['3%', '3%'], 'a first row of 0 seconds makes every bar 3 %');
    assert.equal(await page.locator('#appsList .more-line').count(), 0);
    await h.advance(page, 5000);
    assert.equal(await h.isShown(page, '#appsSection'), false);
  });

  it('shows the shell-made icon or the first character of the name, written as text', async () => {
    const png = `data:image/png;base64,${h.FAVICON.toString('base64')}`;
    const apps = [
      { appName: 'Editor', seconds: 60, icon: png },
      { appName: '𝒜lpha', seconds: 50 },
      { appName: '', seconds: 40, icon: null },
      { appName: '<b onmouseover="x()">Bold</b>', seconds: 30 },
      { appName: 'Tracker', seconds: 20, icon: 'https://tracker.invalid/pixel.png' },
      { appName: '日本語アプリ', seconds: 10, icon: 'javascript:alert(1)' },
    ];
    const { page } = await openMain({ status: h.agentStatus(), permissions: ALL, summary: todayOf({ totalSeconds: 300, apps }) });
    const tiles = await page.locator('#appsList .tile').evaluateAll((els) => els.map((el) => {
      const img = el.querySelector('img');
      return img ? { img: img.getAttribute('src').slice(0, 22) } : { text: el.textContent };
    }));
    assert.deepEqual(tiles, [
      { img: 'data:image/png;base64,' },
      { text: '𝒜' },
      { text: '?' },
      { text: '<' },
      { text: 'T' },
      { text: '日' },
    ]);
    assert.equal(await page.locator('#appsList .usage-label').nth(3).textContent(), '<b onmouseover="x()">Bold</b>');
    assert.equal(await page.locator('#appsList b').count(), 0);
    assert.deepEqual(await page.locator('#appsList img').evaluateAll((els) => els.map((el) => el.src.slice(0, 5))), ['data:'],
      'no icon is fetched from outside');
  });

  it('loads each service favicon from its own host without a referrer, else shows its initial', async () => {
    const saas = [
      { name: 'Docs', domain: 'docs.example-one.favicon.test', seconds: 1200 },
      { name: 'Broken', domain: 'broken.favicon.test', seconds: 600 },
      { name: 'Pathy', domain: 'evil.favicon.test/collect?x=1', seconds: 500 },
      { name: 'Porty', domain: 'evil.favicon.test:8443', seconds: 400 },
      { name: 'Usery', domain: 'user@evil.favicon.test', seconds: 300 },
      { name: 'Spacey', domain: 'a b.favicon.test', seconds: 200 },
      { name: '', domain: '', seconds: 100 },
      { name: 'Nodomain', seconds: 12 },
    ];
    const { page } = await openMain({
      status: h.agentStatus(),
      permissions: ALL,
      summary: todayOf({ totalSeconds: 3600, saas }),
    });
    assert.ok(await h.isShown(page, '#saasSection'));
    assert.equal(await h.textOf(page, '#saasSection .label'), 'SaaS別の作業時間');
    await h.waitFor(page, () => Array.from(document.querySelectorAll('#saasList img')).every((img) => img.complete));
    await h.settle(page);
    const tiles = await page.locator('#saasList .tile').evaluateAll((els) => els.map((el) => {
      const img = el.querySelector('img');
      return img ? { src: img.getAttribute('src'), referrerPolicy: img.referrerPolicy, loaded: img.naturalWidth > 0 } : { text: el.textContent };
    }));
    assert.deepEqual(tiles, [
      { src: 'https://docs.example-one.favicon.test/favicon.ico', referrerPolicy: 'no-referrer', loaded: true },
      { text: 'B' },
      { text: 'P' },
      { text: 'P' },
      { text: 'U' },
      { text: 'S' },
      { text: '?' },
      { text: 'N' },
    ]);
    const requests = b.favicons.requests();
    assert.deepEqual(requests.map((r) => `${r.host}${r.path}`).sort(),
      ['broken.favicon.test/favicon.ico', 'docs.example-one.favicon.test/favicon.ico']);
    for (const request of requests) assert.equal(request.headers.referer, undefined, request.host);
    const bars = await page.locator('#saasList .bar-fill').evaluateAll((els) => els.map((el) => el.style.width));
    assert.deepEqual(bars, ['100%', '50%', '42%', '33%', '25%', '17%', '8%', '3%']);
    assert.equal(await page.locator('#saasList .more-line').count(), 0);
  });

  it('has its footer note and opens the service on the web link', async () => {
    const { page, service } = await openMain({ status: h.agentStatus(), permissions: ALL, answers: { open_url: [{ error: 'refused' }, { default: true }] } });
    assert.equal(await h.textOf(page, '#viewMain .foot-note'), 'トレースを安全に送信します');
    assert.equal((await h.textOf(page, '#webLink')).trim(), 'Web で詳しく分析');
    assert.equal(await h.textOf(page, '#viewMain .hero .label'), '今日の作業時間');
    await page.locator('#webLink').click();
    await page.locator('#webLink').click();
    await h.settle(page);
    assert.deepEqual((await h.calls(page, 'open_url')).map((c) => c.args), [{ url: service.url }, { url: service.url }]);
    assert.ok(await h.isShown(page, '#viewMain'));
  });
});
