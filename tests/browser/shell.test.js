// The page's frame: first start, start-up with what the keychain and storage hold, the theme, the
// views, the "open-settings" event, visibility, missing host members and the window height fit.
'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const b = h.useBrowser();

const setSizes = async (page) => (await h.calls(page, 'plugin:window|set_size')).map((c) => c.args);
const lastHeight = async (page) => (await setSizes(page)).at(-1)?.height;

function summary(apps = 0, saas = 0) {
  return {
    totalSeconds: 7200,
    activeSeconds: 3600,
    yesterdaySeconds: 5400,
    apps: Array.from({ length: apps }, (_, i) => ({ appName: `App ${i + 1}`, seconds: 3600 - i * 300, icon: null })),
    saas: Array.from({ length: saas }, (_, i) => ({ name: `Service ${i + 1}`, domain: `s${i + 1}.invalid`, seconds: 1200 - i * 60 })),
  };
}

describe('first start', () => {
  it('shows the enrolment view with its texts and the header of an unconnected page', async () => {
    const page = await b.open({});
    assert.equal(await page.title(), 'Ordovane AI');
    assert.equal(await page.locator('html').getAttribute('lang'), 'ja');
    assert.equal(await h.textOf(page, '#headName'), 'Ordovane AI');
    assert.equal(await h.textOf(page, '#statusText'), '未接続');
    assert.equal(await page.locator('#statusPill').getAttribute('data-tone'), 'idle');
    assert.equal(await page.locator('#headLogo img').getAttribute('src'), 'ordovane-ai-icon.png');
    assert.ok(await page.locator('#headLogo img').evaluate((img) => img.complete && img.naturalWidth === 256));
    for (const hidden of ['#backBtn', '#gearBtn', '#sunIcon', '#connectWaiting', '#viewMain', '#viewSettings']) {
      assert.equal(await h.isShown(page, hidden), false, hidden);
    }
    assert.equal(await page.locator('#backBtn').getAttribute('title'), '戻る');
    assert.equal(await page.locator('#backBtn').getAttribute('aria-label'), 'メインに戻る');
    assert.equal(await page.locator('#themeBtn').getAttribute('title'), 'ライト/ダーク切替');
    assert.equal(await page.locator('#themeBtn').getAttribute('aria-label'), 'テーマを切り替え');
    assert.equal(await page.locator('#gearBtn').getAttribute('title'), '設定');
    assert.ok(await h.isShown(page, '#moonIcon'));

    assert.equal(await h.textOf(page, '#connectStart h1'), 'この端末を組織に接続');
    assert.equal(await h.textOf(page, '#connectStart p'), 'ブラウザで Ordovane AI にログインし、この端末をあなたのアカウントに接続します。');
    assert.equal((await h.textOf(page, '#connectBtn')).trim(), '組織にログインして接続');
    assert.equal(await h.textOf(page, '#enrollError'), '');
    assert.equal(await page.locator('#enrollError').getAttribute('role'), 'alert');
    assert.equal(await h.textOf(page, '#connectWaiting h1'), 'ブラウザでログインしてください');
    assert.equal(await h.textOf(page, '#connectWaiting p'),
      '開いたブラウザで Ordovane AI にログインすると、この端末が自動的に接続されます。接続を確認しています…');
    assert.equal(await h.textOf(page, '#reopenBtn'), 'ブラウザをもう一度開く');
    assert.equal(await h.textOf(page, '#cancelConnectBtn'), 'やり直す');
    assert.equal(await h.textOf(page, '#versionText2'), 'v0.1.31');

    // Start-up asks in its order and configures nothing without a connection.
    assert.deepEqual((await h.calls(page)).map((c) => c.cmd), [
      'plugin:app|version', 'hostname', 'plugin:event|listen', 'plugin:autostart|is_enabled', 'keychain_get',
    ]);
    assert.deepEqual((await h.calls(page, 'keychain_get'))[0].args, { account: 'device-token' });
    assert.equal(await h.pageState(page, 'apiUrl'), 'https://api.kestova.cloud');
  });

  it('keeps the page usable when the host lacks members or fails its first answers', async () => {
    const cases = [
      { missing: ['app.getVersion'], version: '' },
      { answers: { 'plugin:app|version': [{ error: 'no version' }] }, version: '' },
      { missing: ['event.listen'], version: 'v0.1.31' },
      { missing: ['window.setSize', 'autostart'], version: 'v0.1.31' },
      { answers: { hostname: [{ error: 'scutil failed' }], keychain_get: [{ error: 'locked' }] }, version: 'v0.1.31', host: 'この Mac' },
      { missing: ['invoke', 'app', 'event', 'window', 'autostart'], version: '', host: 'この Mac' },
    ];
    for (const c of cases) {
      const page = await b.open({ bridge: { missing: c.missing, answers: c.answers } });
      const label = JSON.stringify(c);
      assert.ok(await h.isShown(page, '#connectStart'), label);
      assert.equal(await h.textOf(page, '#statusText'), '未接続', label);
      assert.equal(await h.textOf(page, '#versionText2'), c.version, label);
      assert.equal(await h.pageState(page, 'hostName'), c.host || 'テスト用 Mac', label);
      await page.locator('#themeBtn').click();
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark', label);
    }
  });
});

describe('start-up with stored credentials', () => {
  it('with a keychain token and an account record shows the main view and configures the agent', async () => {
    const service = await b.service();
    const page = await b.open(h.connectedOptions(service));
    assert.ok(await h.isShown(page, '#viewMain'));
    assert.equal(await h.isShown(page, '#viewEnroll'), false);
    assert.ok(await h.isShown(page, '#gearBtn'));
    assert.deepEqual((await h.calls(page, 'configure_agent'))[0].args, {
      apiUrl: service.url,
      token: 'tok-restored',
      organizationId: 'org_fake_0001',
      userId: 'user_fake_0001',
      deviceId: 'device_fake_0001',
    });
    const after = (await h.calls(page)).map((c) => c.cmd);
    assert.deepEqual(after.slice(after.indexOf('keychain_get') + 1), ['check_permissions', 'configure_agent', 'today_summary']);
  });

  it('with only one of token and record starts unconnected and leaves the other where it is', async () => {
    const tokenOnly = await b.open({ bridge: { keychain: { 'device-token': 'tok-lonely' } } });
    assert.ok(await h.isShown(tokenOnly, '#viewEnroll'));
    assert.equal(await h.pageState(tokenOnly, 'deviceToken'), null);
    assert.deepEqual(await tokenOnly.evaluate(() => window.__bridge.keychain()), { 'device-token': 'tok-lonely' });
    assert.equal(await h.callCount(tokenOnly, 'keychain_delete'), 0);

    const recordOnly = await b.open({ storage: { 'ordovane.account': h.accountJson() } });
    assert.ok(await h.isShown(recordOnly, '#viewEnroll'));
    assert.equal(await recordOnly.evaluate(() => localStorage.getItem('ordovane.account')), h.accountJson());
    assert.equal(await h.callCount(recordOnly, 'configure_agent'), 0);
  });

  it('counts a damaged stored account record as none, and the script runs on', async () => {
    const damaged = [
      '{"organizationId":',
      'undefined',
      '"org"',
      '42',
      'null',
      '[]',
      '{"organizationId":"org_1","userId":"user_1"}',
      '{"organizationId":7,"userId":"user_1","deviceId":"dev_1"}',
      '{"organizationId":"","userId":"user_1","deviceId":"dev_1"}',
    ];
    for (const stored of damaged) {
      const page = await b.open({ bridge: { keychain: { 'device-token': 'tok' } }, storage: { 'ordovane.account': stored } });
      assert.ok(await h.isShown(page, '#connectStart'), stored);
      assert.equal(await h.pageState(page, 'account'), null, stored);
      assert.equal(await h.callCount(page, 'configure_agent'), 0, stored);
      await page.locator('#themeBtn').click();
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark', stored);
    }
    // A record with a name that is not a text keeps its identifiers and loses the name.
    const page = await b.open({
      bridge: { keychain: { 'device-token': 'tok' } },
      storage: { 'ordovane.account': '{"organizationId":"org_1","organizationName":5,"userId":"u","deviceId":"d"}' },
    });
    assert.ok(await h.isShown(page, '#viewMain'));
    assert.equal(await h.pageState(page, 'account.organizationName'), null);
  });
});

describe('theme', () => {
  it('follows the stored theme, else the system preference, and toggles from the effective one', async () => {
    const cases = [
      // stored, system, attribute after start, icon, after one toggle: attribute, stored, icon
      { stored: null, system: 'light', attr: null, icon: 'moon', next: 'dark', nextIcon: 'sun' },
      { stored: null, system: 'dark', attr: null, icon: 'sun', next: 'light', nextIcon: 'moon' },
      { stored: 'dark', system: 'light', attr: 'dark', icon: 'sun', next: 'light', nextIcon: 'moon' },
      { stored: 'light', system: 'dark', attr: 'light', icon: 'moon', next: 'dark', nextIcon: 'sun' },
      { stored: 'blue', system: 'dark', attr: null, icon: 'sun', next: 'light', nextIcon: 'moon' },
      { stored: 'Dark', system: 'light', attr: null, icon: 'moon', next: 'dark', nextIcon: 'sun' },
    ];
    const iconShown = async (page) => ((await h.isShown(page, '#sunIcon')) ? 'sun' : 'moon');
    for (const c of cases) {
      const label = JSON.stringify(c);
      const page = await b.open({ colorScheme: c.system, storage: { 'ordovane.theme': c.stored } });
      assert.equal(await page.locator('html').getAttribute('data-theme'), c.attr, label);
      assert.equal(await iconShown(page), c.icon, label);
      assert.notEqual(await h.isShown(page, '#sunIcon'), await h.isShown(page, '#moonIcon'), label);
      await page.locator('#themeBtn').click();
      assert.equal(await page.locator('html').getAttribute('data-theme'), c.next, label);
      assert.equal(await page.evaluate(() => localStorage.getItem('ordovane.theme')), c.next, label);
      assert.equal(await iconShown(page), c.nextIcon, label);
    }
  });

  it('uses the tokens of the theme in force; a system change alters colours, not the icon', async () => {
    const page = await b.open({ colorScheme: 'light' });
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await background(), 'rgb(255, 255, 255)');
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await background(), 'rgb(17, 17, 17)');
    assert.ok(await h.isShown(page, '#moonIcon'));
    await page.locator('#themeBtn').click();  // effective dark → light, stored over the system
    assert.equal(await background(), 'rgb(255, 255, 255)');
    await page.locator('#themeBtn').click();
    assert.equal(await background(), 'rgb(17, 17, 17)');
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(await background(), 'rgb(17, 17, 17)');
  });
});

describe('views and the settings event', () => {
  it('switches between main and settings by the buttons and by "open-settings"', async () => {
    const service = await b.service();
    const page = await b.open(h.connectedOptions(service));
    const header = async () => ({
      name: await h.textOf(page, '#headName'),
      back: await h.isShown(page, '#backBtn'),
      logo: await h.isShown(page, '#headLogo'),
      gear: await h.isShown(page, '#gearBtn'),
      main: await h.isShown(page, '#viewMain'),
      settings: await h.isShown(page, '#viewSettings'),
    });
    const onMain = { name: 'Ordovane AI', back: false, logo: true, gear: true, main: true, settings: false };
    const onSettings = { name: '設定', back: true, logo: false, gear: false, main: false, settings: true };
    assert.deepEqual(await header(), onMain);
    await page.locator('#gearBtn').click();
    assert.deepEqual(await header(), onSettings);
    await page.locator('#backBtn').click();
    assert.deepEqual(await header(), onMain);
    await h.emit(page, 'open-settings', null);
    assert.deepEqual(await header(), onSettings);
    await h.emit(page, 'open-settings', null);
    assert.deepEqual(await header(), onSettings);
  });

  it('ignores "open-settings" while unconnected', async () => {
    const page = await b.open({});
    assert.equal(await page.evaluate(() => window.__bridge.listenerCount('open-settings')), 1);
    const before = await page.locator('body').innerHTML();
    await h.emit(page, 'open-settings', null);
    assert.equal(await page.locator('body').innerHTML(), before);
    assert.ok(await h.isShown(page, '#viewEnroll'));
  });
});

describe('visibility', () => {
  it('refreshes status, summary and permissions when shown while connected, and fits the window', async () => {
    const service = await b.service();
    const page = await b.open(h.connectedOptions(service));
    const counts = async () => ({
      status: await h.callCount(page, 'agent_status'),
      today: await h.callCount(page, 'today_summary'),
      permissions: await h.callCount(page, 'check_permissions'),
    });
    const start = await counts();
    await h.setVisible(page, false);
    await h.settle(page);
    assert.deepEqual(await counts(), start);
    // Hidden, the status timer still asks for the status but not for the summary.
    await h.advance(page, 5000);
    assert.deepEqual(await counts(), { ...start, status: start.status + 1 });
    await h.advance(page, 100);
    const fits = (await setSizes(page)).length;
    await page.evaluate(() => { lastFitHeight = 0; });
    await h.setVisible(page, true);
    await h.settle(page);
    assert.deepEqual(await counts(), { status: start.status + 2, today: start.today + 1, permissions: start.permissions + 1 });
    await h.advance(page, 30);
    assert.equal((await setSizes(page)).length, fits + 1);
  });

  it('does nothing when shown while unconnected', async () => {
    const page = await b.open({});
    const before = (await h.calls(page)).length;
    await h.setVisible(page, false);
    await h.setVisible(page, true);
    await h.settle(page);
    assert.equal((await h.calls(page)).length, before);
  });
});

describe('window height fit', () => {
  it('never goes below 360 pixels, and sets the width to 400', async () => {
    const service = await b.service();
    const page = await b.open(h.connectedOptions(service));
    await h.advance(page, 30);
    assert.deepEqual((await setSizes(page)).at(-1), { width: 400, height: 360 });
  });

  it('is capped by the available screen height less 80, never below 400', async () => {
    const cases = [{ screen: 900, height: 820 }, { screen: 700, height: 620 }, { screen: 420, height: 400 }];
    for (const c of cases) {
      const service = await b.service();
      const page = await b.open(h.connectedOptions(service, {
        screen: { width: 1440, height: c.screen },
        bridge: { answers: { today_summary: [{ value: summary(6, 30) }] } },
      }));
      await h.advance(page, 30);
      assert.equal(await page.evaluate(() => screen.availHeight), c.screen);
      assert.equal(await lastHeight(page), c.height, JSON.stringify(c));
      // The scroll area scrolls what the window cannot show.
      assert.ok(await page.locator('.main-bd').evaluate((el) => el.scrollHeight > el.clientHeight));
    }
  });

  it('coalesces the changes of a redraw into one call and skips changes under 2 pixels', async () => {
    const service = await b.service();
    const page = await b.open(h.connectedOptions(service, { bridge: { answers: { today_summary: [{ value: summary(3) }] } } }));
    await h.advance(page, 30);
    const first = await lastHeight(page);
    assert.ok(first > 360 && first < 820, `content height ${first} between the bounds`);
    const count = (await setSizes(page)).length;

    const grow = (px) => page.evaluate((n) => {
      const filler = document.createElement('div');
      filler.style.height = n + 'px';
      document.querySelector('.main-bd').append(filler);
    }, px);
    await page.evaluate(() => renderAll());  // many node changes, one fit
    await h.advance(page, 30);
    assert.equal((await setSizes(page)).length, count);
    await grow(1);
    await h.advance(page, 30);
    assert.equal((await setSizes(page)).length, count, 'a change of 1 pixel makes no call');
    await grow(2);
    await h.advance(page, 29);
    assert.equal((await setSizes(page)).length, count, 'the fit waits 30 ms');
    await h.advance(page, 1);
    assert.deepEqual((await setSizes(page)).slice(count), [{ width: 400, height: first + 3 }]);
  });

  it('measures the content with what the scroll area has scrolled away', async () => {
    const service = await b.service();
    const page = await b.open(h.connectedOptions(service, {
      viewport: { width: 400, height: 360 },
      bridge: { answers: { today_summary: [{ value: summary(3) }] } },
    }));
    await h.advance(page, 30);
    const first = await lastHeight(page);
    const scrolled = await page.locator('.main-bd').evaluate((el) => {
      el.scrollTop = el.scrollHeight;
      return el.scrollTop;
    });
    assert.ok(scrolled > 20, `the area scrolls (${scrolled} px)`);
    await page.evaluate(() => {
      const filler = document.createElement('div');
      filler.style.height = '20px';
      document.querySelector('.main-bd').append(filler);
    });
    await h.advance(page, 30);
    assert.equal(await lastHeight(page), first + 20);
  });

  it('fits the enrolment and settings views too, also while the popover is hidden', async () => {
    const service = await b.service();
    const page = await b.open(h.connectedOptions(service, { screen: { width: 1440, height: 1200 } }));
    await h.advance(page, 30);
    await page.locator('#gearBtn').click();
    await h.advance(page, 30);
    const settingsHeight = await lastHeight(page);
    const expected = await page.evaluate(() => {
      const area = document.querySelector('.set-scroll');
      const cards = Array.from(area.children);
      const content = cards.at(-1).getBoundingClientRect().bottom - area.getBoundingClientRect().top + 14;
      return Math.round(52 + content + 44);
    });
    assert.equal(settingsHeight, expected);
    await h.setVisible(page, false);
    await page.evaluate(() => { document.getElementById('scopeMeta').style.height = '80px'; });
    await h.advance(page, 30);
    assert.ok(await lastHeight(page) >= settingsHeight + 60);
  });

  it('skips the fit without the size facility and ignores a failing size call', async () => {
    const service = await b.service();
    const without = await b.open(h.connectedOptions(service, { bridge: { missing: ['window.setSize'] } }));
    await h.advance(without, 30);
    assert.equal(await h.callCount(without, 'plugin:window|set_size'), 0);
    assert.ok(await h.isShown(without, '#viewMain'));

    const failing = await b.open(h.connectedOptions(service, {
      bridge: { answers: { 'plugin:window|set_size': [{ error: 'refused' }] } },
    }));
    await h.advance(failing, 30);
    assert.equal(await h.callCount(failing, 'plugin:window|set_size'), 1);
    await failing.evaluate(() => renderAll());
    await h.advance(failing, 30);
    assert.equal(await h.callCount(failing, 'plugin:window|set_size'), 1, 'no retry for an unchanged height');
  });
});
