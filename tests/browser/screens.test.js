// Screenshots of the main views in the light and the dark theme, saved as test artefacts (under the
// build folder, test-artefacts/browser), each at the window height the page asks for.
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
