// The settings view: the account card, the recording scope, start at login, the update row in its six
// states, the version and the sign-out button.
'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const b = h.useBrowser();

const refusedPolicy = { method: 'GET', path: '/v1/agent/policy', replies: [{ status: 401, body: '{}' }] };

async function openSettings(extra = {}) {
  const service = await b.service([refusedPolicy]);
  const page = await b.open(h.connectedOptions(service, extra));
  await page.locator('#gearBtn').click();
  return page;
}

const updateRow = async (page) => ({
  desc: await h.textOf(page, '#updateDesc'),
  action: (await h.textOf(page, '#updateAction')).trim(),
  button: await page.locator('#updateAction button').count() === 1,
});
const INITIAL = { desc: '最新かどうかを確認します', action: '確認', button: true };

describe('account card', () => {
  it('shows the organisation, its id and the device name', async () => {
    const page = await openSettings({
      account: { organizationId: 'org_0123456789abcdef0123456789abcdef', organizationName: 'Acme 株式会社' },
      bridge: { answers: { hostname: [{ value: '<i>Mac</i> of Hanako' }] } },
    });
    assert.equal(await h.textOf(page, '#connOrg'), 'Acme 株式会社');
    assert.equal(await h.textOf(page, '#connId'), '組織ID org_0123');
    assert.equal(await h.textOf(page, '#connDevice'), '<i>Mac</i> of Hanako');
    assert.equal(await page.locator('#connDevice i').count(), 0);
    assert.equal(await h.textOf(page, '.acct-head .pill'), '連携済み');
    assert.equal(await page.locator('.acct-head .pill').getAttribute('data-tone'), 'recording');
    const titles = await page.locator('#viewSettings .row-title').allTextContents();
    assert.deepEqual(titles, ['この端末', '記録の範囲', '画面収録', 'アクセシビリティ', '入力監視', 'ログイン時に自動起動', 'アップデート']);
    const descs = await page.locator('#permissionCard .row-desc').allTextContents();
    assert.deepEqual(descs, ['作業画面の取得に必要です', 'アクティブウィンドウの取得に必要です', 'クリック・キー操作の記録に必要です']);
    assert.equal(await h.textOf(page, '#versionText2'), 'v0.1.31');
    assert.equal(await h.textOf(page, '#signoutBtn'), 'この端末の登録を解除');
  });

  it('cuts a long name at 31 UTF-16 units with an ellipsis, never inside a character', async () => {
    const emoji = '😀';
    const cases = [
      { name: 'A'.repeat(32), shown: 'A'.repeat(32), title: 'A'.repeat(32) },
      { name: 'B'.repeat(33), shown: `${'B'.repeat(31)}…`, title: 'B'.repeat(33) },
      { name: `  ${'C'.repeat(32)}  `, shown: 'C'.repeat(32), title: 'C'.repeat(32) },
      { name: `${'x'.repeat(30)}${emoji}yy`, shown: `${'x'.repeat(30)}…`, title: `${'x'.repeat(30)}${emoji}yy` },
      { name: `${'x'.repeat(29)}${emoji}yy`, shown: `${'x'.repeat(29)}${emoji}…`, title: `${'x'.repeat(29)}${emoji}yy` },
      { name: '   ', shown: '接続中の組織', title: '' },
      { name: null, shown: '接続中の組織', title: '' },
      { name: '<img src=x onerror=__pwned=1>', shown: '<img src=x onerror=__pwned=1>', title: '<img src=x onerror=__pwned=1>' },
    ];
    for (const c of cases) {
      const label = JSON.stringify(c.name);
      const page = await openSettings({ account: { organizationName: c.name } });
      const org = page.locator('#connOrg');
      assert.equal(await org.textContent(), c.shown, label);
      assert.equal(await org.getAttribute('title'), c.title, label);
      // No lone half of a surrogate pair is shown.
      assert.equal(await org.evaluate((el) => /[\uD800-\uDBFF](?![\uDC00-\uDFFF])/.test(el.textContent)), false, label);
      assert.equal(await page.evaluate(() => window.__pwned), undefined, label);
    }
  });
});

describe('recording scope', () => {
  it('lists the recorded items by the input-monitoring grant and redraws on a permission refresh', async () => {
    const page = await openSettings({
      bridge: { answers: { check_permissions: [
        { value: { screenRecording: true, accessibility: true, inputMonitoring: false } },
        { value: { screenRecording: true, accessibility: true, inputMonitoring: true } },
      ] } },
    });
    assert.equal(await h.textOf(page, '#scopeRec'), 'アプリ・URL（パスまで）・ウィンドウ情報・フォーカス滞在');
    assert.equal(await h.textOf(page, '.tag-rec'), '記録');
    assert.equal(await h.textOf(page, '.tag-safe'), '取得しない');
    assert.equal(await h.textOf(page, '#scopeSafe'), '音声 / 打鍵の内容 / クリップボードの中身');
    assert.equal(await h.textOf(page, '#scopeMeta'), '業務トレースとして送信 · 閲覧は組織管理者のみ');
    assert.equal((await h.textOf(page, '#imAction')).trim(), '許可する');
    await h.advance(page, 3000);
    assert.equal(await h.textOf(page, '#scopeRec'),
      'アプリ・URL（パスまで）・ウィンドウ情報・フォーカス滞在・クリック・キー操作・操作時の画面キャプチャ（静止画）');
    assert.equal((await h.textOf(page, '#imAction')).trim(), '✓ 許可済み');
  });
});

describe('start at login', () => {
  it('shows the state read at start-up; a failed read shows off', async () => {
    for (const [step, checked] of [[{ value: true }, 'true'], [{ value: false }, 'false'], [{ error: 'no plug-in' }, 'false'], [{ value: 'yes' }, 'false']]) {
      const page = await openSettings({ bridge: { answers: { 'plugin:autostart|is_enabled': [step] } } });
      const toggle = page.locator('#autostartSwitch');
      assert.equal(await toggle.getAttribute('aria-checked'), checked, JSON.stringify(step));
      assert.equal(await toggle.getAttribute('role'), 'switch');
      assert.equal(await toggle.getAttribute('aria-label'), 'ログイン時に自動起動');
    }
  });

  it('switches by the plug-in commands, keeps its state on a failure, and ignores clicks before the first answer', async () => {
    const page = await openSettings({ bridge: { answers: { 'plugin:autostart|is_enabled': [{ hold: true }] } } });
    const toggle = page.locator('#autostartSwitch');
    const changes = async () => (await h.calls(page)).filter((c) => /autostart\|(en|dis)able/.test(c.cmd)).map((c) => c.cmd);
    await toggle.click();
    await h.settle(page);
    assert.deepEqual(await changes(), [], 'a click before the first answer does nothing');
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');
    await h.release(page, 'plugin:autostart|is_enabled', { value: false });
    await h.settle(page);

    await toggle.click();
    await h.settle(page);
    assert.equal(await toggle.getAttribute('aria-checked'), 'true');
    await toggle.click();
    await h.settle(page);
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');
    assert.deepEqual(await changes(), ['plugin:autostart|enable', 'plugin:autostart|disable']);

    await h.script(page, 'plugin:autostart|enable', [{ error: 'cannot write the entry' }]);
    await toggle.click();
    await h.settle(page);
    assert.equal(await toggle.getAttribute('aria-checked'), 'false', 'a failed switch keeps its state');
    assert.equal(await h.textOf(page, '#updateDesc'), '最新かどうかを確認します', 'and nothing else is shown');
    // The switch's look follows its state.
    assert.equal(await toggle.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(234, 234, 234)');
    await h.script(page, 'plugin:autostart|enable', [{ default: true }]);
    await toggle.click();
    await h.settle(page);
    assert.equal(await toggle.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(10, 138, 74)');
  });
});

describe('update row', () => {
  it('goes from the check to an available update, its installation and a failure that offers a new check', async () => {
    const page = await openSettings({ bridge: { answers: { check_for_update: [{ hold: true }], install_update: [{ hold: true }] } } });
    assert.deepEqual(await updateRow(page), INITIAL);
    await h.advance(page, 60000);
    assert.equal(await h.callCount(page, 'check_for_update'), 0, 'the page starts no check by itself');

    await page.locator('#updateAction button').click();
    assert.deepEqual(await updateRow(page), { desc: '更新を確認しています…', action: '確認中…', button: false });
    assert.equal(await h.pageState(page, 'updateBusy'), true);
    await page.evaluate(() => { checkUpdate(); installUpdate(); });
    assert.equal(await h.callCount(page, 'check_for_update'), 1, 'no second action while one runs');
    assert.equal(await h.callCount(page, 'install_update'), 0);
    await h.release(page, 'check_for_update', { value: { available: true, current_version: '0.1.31', latest_version: '0.2.0' } });
    await h.settle(page);
    assert.deepEqual(await updateRow(page), { desc: '新しいバージョン v0.2.0 が利用できます', action: '更新して再起動', button: true });

    await page.locator('#updateAction button').click();
    assert.deepEqual(await updateRow(page), { desc: 'ダウンロードして適用しています。完了後に自動で再起動します…', action: '更新中…', button: false });
    await h.release(page, 'install_update', { error: 'signature does not match the update key' });
    await h.settle(page);
    assert.deepEqual(await updateRow(page),
      { desc: '更新の確認に失敗しました: signature does not match the update key', action: '再試行', button: true });

    // "再試行" runs a check, not an installation.
    await h.script(page, 'check_for_update', [{ error: 'manifest: status 500' }]);
    await page.locator('#updateAction button').click();
    await h.settle(page);
    assert.equal(await h.callCount(page, 'check_for_update'), 2);
    assert.equal(await h.callCount(page, 'install_update'), 1);
    assert.deepEqual(await updateRow(page), { desc: '更新の確認に失敗しました: manifest: status 500', action: '再試行', button: true });
  });

  it('wraps a failure with a long address inside its row, clear of the retry button', async () => {
    const address = 'https://updates.kestova.cloud/desktop/latest/latest.json';
    const page = await openSettings({ bridge: { answers: { check_for_update: [
      { error: `update endpoint could not be reached: ${address}: Could not resolve host: updates.kestova.cloud` },
    ] } } });
    await page.locator('#updateAction button').click();
    await h.settle(page);
    assert.equal((await h.textOf(page, '#updateAction')).trim(), '再試行');
    const boxes = await page.evaluate(() => {
      const rect = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
      // The text as drawn, overflow included (an element's own box leaves out what runs past it).
      const text = document.createRange();
      text.selectNodeContents(document.getElementById('updateDesc'));
      const row = document.getElementById('updateDesc').closest('.row');
      return {
        text: rect(text.getBoundingClientRect()),
        lines: text.getClientRects().length,
        button: rect(document.querySelector('#updateAction button').getBoundingClientRect()),
        row: rect(row.getBoundingClientRect()),
        rowPadding: parseFloat(getComputedStyle(row).paddingLeft),
      };
    });
    const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    assert.ok(boxes.lines > 1, `the text wraps (${boxes.lines} line)`);
    assert.ok(!overlap(boxes.text, boxes.button), `the text ${JSON.stringify(boxes.text)} runs under the button ${JSON.stringify(boxes.button)}`);
    assert.ok(boxes.text.right <= boxes.button.left, 'the text stays left of the button');
    assert.ok(boxes.text.left >= boxes.row.left + boxes.rowPadding - 0.5 && boxes.text.bottom <= boxes.row.bottom,
      `the text ${JSON.stringify(boxes.text)} stays inside its row ${JSON.stringify(boxes.row)}`);
    await page.setViewportSize({ width: 400, height: 720 });
    await h.screenshot(page, 'settings-update-failed');
  });

  it('returns from "up to date" after 4 seconds, unless a new check has begun', async () => {
    const page = await openSettings();
    await page.locator('#updateAction button').click();
    await h.settle(page);
    const upToDate = { desc: '最新版です(v0.1.31)', action: '✓ 最新です', button: false };
    assert.deepEqual(await updateRow(page), upToDate);
    await h.advance(page, 3999);
    assert.deepEqual(await updateRow(page), upToDate);
    await h.advance(page, 1);
    assert.deepEqual(await updateRow(page), INITIAL);

    // A second check begun while the first one's return is pending: at the 4 seconds it is still
    // running, and the result it ends with afterwards stays.
    await page.locator('#updateAction button').click();
    await h.settle(page);
    await h.advance(page, 1000);
    await h.script(page, 'check_for_update', [{ hold: true }]);
    await page.evaluate(() => { checkUpdate(); });
    await h.advance(page, 3000);
    assert.deepEqual(await updateRow(page), { desc: '更新を確認しています…', action: '確認中…', button: false });
    await h.release(page, 'check_for_update', { value: { available: true, current_version: '0.1.31', latest_version: '0.1.32' } });
    await h.settle(page);
    await h.advance(page, 10000);
    assert.deepEqual(await updateRow(page), { desc: '新しいバージョン v0.1.32 が利用できます', action: '更新して再起動', button: true });

    // One that ends before the first one's 4 seconds are up is not undone by them either.
    await page.evaluate(() => renderUpdateRow(null));
    await h.script(page, 'check_for_update', [{ default: true }, { hold: true }]);
    await page.locator('#updateAction button').click();
    await h.settle(page);
    await h.advance(page, 1000);
    await page.evaluate(() => { checkUpdate(); });
    await h.release(page, 'check_for_update', { value: { available: true, current_version: '0.1.31', latest_version: '0.1.33' } });
    await h.settle(page);
    await h.advance(page, 5000);
    assert.deepEqual(await updateRow(page), { desc: '新しいバージョン v0.1.33 が利用できます', action: '更新して再起動', button: true });
  });
});
