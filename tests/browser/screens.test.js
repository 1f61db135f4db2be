// Screenshots of the main views in the light and the dark theme, saved as test artefacts (under the
// build folder, test-artefacts/browser), each at the window height the page asks for; and the page's
// Japanese text drawn with real glyphs, so those screenshots show text rather than boxes.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');

const b = h.useBrowser();

const logo = `data:image/png;base64,${fs.readFileSync(path.join(h.ROOT, 'ui', 'ordovane-ai-icon.png')).toString('base64')}`;
const SUMMARY = {
  totalSeconds: 6 * 3600 + 42 * 60,
  activeSeconds: 5 * 3600 + 5 * 60,
  yesterdaySeconds: 7 * 3600 + 15 * 60,
  apps: [
    { appName: 'Visual Studio Code', seconds: 2 * 3600 + 10 * 60, icon: logo },
    { appName: 'Safari', seconds: 1 * 3600 + 25 * 60 },
    { appName: 'Slack', seconds: 58 * 60 },
    { appName: 'ターミナル', seconds: 41 * 60 },
    { appName: 'Figma', seconds: 30 * 60 },
    { appName: 'プレビュー', seconds: 12 * 60 },
    { appName: 'メモ', seconds: 4 * 60 },
    { appName: 'カレンダー', seconds: 2 * 60 },
  ],
  saas: [
    { name: 'GitHub', domain: 'github.favicon.test', seconds: 48 * 60 },
    { name: 'Notion', domain: 'notion.favicon.test', seconds: 31 * 60 },
    { name: 'Zendesk', domain: 'broken.favicon.test', seconds: 9 * 60 },
  ],
};

async function fitViewport(page) {
  await h.advance(page, 30);
  const sizes = await h.calls(page, 'plugin:window|set_size');
  const height = sizes.length ? sizes.at(-1).args.height : 520;
  await page.setViewportSize({ width: 400, height });
  await h.settle(page);
}

async function shoot(page, name) {
  await h.waitFor(page, () => Array.from(document.images).every((img) => img.complete));
  await fitViewport(page);
  await page.mouse.move(1, 1);  // no hover marks
  const file = await h.screenshot(page, name);
  assert.ok(fs.statSync(file).size > 1000, file);
}

for (const theme of ['light', 'dark']) {
  describe(`${theme} theme`, () => {
    it('enrolment: start and waiting', async () => {
      const service = await b.service();
      const page = await b.open({ service, colorScheme: theme });
      await shoot(page, `enrol-start-${theme}`);
      await page.locator('#connectBtn').click();
      await h.waitFor(page, () => pollTimer !== null);
      await shoot(page, `enrol-waiting-${theme}`);
    });

    it('main view, recording and with missing permissions', async () => {
      const service = await b.service();
      const status = h.agentStatus({
        policy: { processingMode: 'cloud_image_ocr' },
        imageTransfer: { queuedImages: 3, cachedBytes: 1572864 },
      });
      const recording = await b.open(h.connectedOptions(service, {
        colorScheme: theme,
        bridge: { answers: { agent_status: [{ value: status }], configure_agent: [{ value: status }], today_summary: [{ value: SUMMARY }] } },
      }));
      await shoot(recording, `main-${theme}`);

      const missing = await b.open(h.connectedOptions(service, {
        colorScheme: theme,
        bridge: { answers: {
          check_permissions: [{ value: { screenRecording: false, accessibility: true, inputMonitoring: false } }],
          today_summary: [{ value: { totalSeconds: 0, activeSeconds: 0, yesterdaySeconds: 0, apps: [], saas: [] } }],
        } },
      }));
      await shoot(missing, `main-permissions-${theme}`);
    });

    it('settings view', async () => {
      const service = await b.service();
      const page = await b.open(h.connectedOptions(service, {
        colorScheme: theme,
        bridge: { autostart: true, answers: { check_permissions: [{ value: { screenRecording: true, accessibility: false, inputMonitoring: true } }] } },
      }));
      await page.locator('#gearBtn').click();
      await shoot(page, `settings-${theme}`);
    });
  });
}

// Without a font that covers Japanese, every character of the page is drawn as the missing-glyph
// box, and every screenshot above still "passes". Private-use code points that no font has show
// what that box looks like in the page's own font stack; no Japanese character of the page may look
// like it.
describe('Japanese text', () => {
  it('is drawn with real glyphs of the page\'s font stack, never as missing-glyph boxes', async () => {
    const page = await b.open();
    const found = await page.evaluate(() => {
      const japanese = /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}\u3000-\u303f\uff00-\uffef]/u;
      // The markup, its attributes and the script's own texts.
      const chars = [...new Set(Array.from(document.documentElement.outerHTML).filter((c) => japanese.test(c)))];
      const family = getComputedStyle(document.body).fontFamily;
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 64;
      const g = canvas.getContext('2d', { willReadFrequently: true });
      g.font = `32px ${family}`;
      g.textBaseline = 'middle';
      const drawn = (c) => {
        g.clearRect(0, 0, 64, 64);
        g.fillText(c, 8, 32);
        return `${g.measureText(c).width}:${Array.from(g.getImageData(0, 0, 64, 64).data.filter((_, i) => i % 4 === 3)).join(',')}`;
      };
      const missing = ['\u{F0001}', '\u{F8000}', '\u{10FFFD}'].map(drawn);
      return {
        family,
        count: chars.length,
        missingAlike: missing.every((m) => m === missing[0]),
        missingInk: missing[0].split(':')[1].split(',').some((a) => a !== '0'),
        boxes: chars.filter((c) => drawn(c) === missing[0]),
      };
    });
    assert.ok(found.count > 100, `the page has its Japanese text (${found.count} characters)`);
    assert.ok(found.missingAlike && found.missingInk,
      'private-use code points are drawn as one and the same missing-glyph box');
    assert.deepEqual(found.boxes, [],
      `${found.boxes.length} of ${found.count} Japanese characters are drawn as missing-glyph boxes in ` +
      `${found.family}: install a font that covers Japanese (scripts/setup installs fonts-noto-cjk)`);
  });
});
