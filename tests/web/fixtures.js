// Test fixtures: the lab once per worker, a fresh tarnlink per test, and the look check of a view
// (a screenshot and an axe-core scan in the light and the dark colour set).
'use strict';

const base = require('@playwright/test');
const { AxeBuilder } = require('@axe-core/playwright');
const fs = require('node:fs');
const path = require('node:path');
const lab = require('./lab');

const shots = path.join(__dirname, 'artifacts/screens');
const axeLog = path.join(__dirname, 'artifacts/axe.jsonl');

const test = base.test.extend({
  lab: [
    async ({}, use) => {
      const running = await lab.startLab();
      try {
        await use(running);
      } finally {
        await lab.stopLab(running);
      }
    },
    { scope: 'worker', timeout: 90000 },
  ],
  // The page under test. Whatever the Content-Security-Policy blocks (an inline style, a data:
  // image, a script of elsewhere) Chromium reports on the console; any such report fails the test.
  page: async ({ page }, use) => {
    const blocked = [];
    page.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) blocked.push(m.text());
    });
    await use(page);
    expect(blocked, 'Content-Security-Policy reports').toEqual([]);
  },
  // Starts tarnlink with the given saved settings; every one started is stopped after the test.
  start: async ({}, use) => {
    const apps = [];
    await use(async (config, options) => {
      const app = await lab.startApp(config, options);
      apps.push(app);
      return app;
    });
    for (const app of apps) await app.stop();
  },
});

const { expect } = base;

// Every view is looked at in both colour sets: the screenshot is kept for people to look at, and
// axe-core must find nothing of serious or critical impact. Lesser findings are logged.
async function checkView(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(shots, `${name}-${scheme}.png`), fullPage: true });
    const result = await new AxeBuilder({ page }).analyze();
    const found = result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      targets: v.nodes.map((n) => n.target.join(' ')),
    }));
    fs.appendFileSync(axeLog, JSON.stringify({ view: name, scheme, found }) + '\n');
    const grave = found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    expect(grave, `axe in ${name} (${scheme})`).toEqual([]);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// The page's own functions and values, read in the page.
const visibleView = (page) =>
  page.evaluate(() =>
    ['server', 'login', 'conn'].filter((v) => !document.getElementById('v-' + v).hidden),
  );

// Clicks the page's "Save diagnostics" and gives the downloaded file's name and text.
async function saveReport(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btnReport')]);
  const file = await download.path();
  return { name: download.suggestedFilename(), text: fs.readFileSync(file, 'utf8') };
}

module.exports = {
  test,
  expect,
  checkView,
  visibleView,
  saveReport,
  accounts: lab.accounts,
  until: lab.until,
};
