// Measures the page: the bytes of its four files, and the time from navigation to the first drawn
// view in Debian's Chromium, served by a real tarnlink with no firewall saved.
//   node tests/web/bench.js [runs]      (after npm ci in tests/web; TARN_BUILD as for the tests)
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startApp } = require('./lab');

const files = ['index.html', 'app.js', 'style.css', 'logo.webp'];

async function main() {
  const runs = Number(process.argv[2] || 20);
  const web = path.resolve(__dirname, '../../web');
  const sizes = Object.fromEntries(files.map((f) => [f, fs.statSync(path.join(web, f)).size]));
  const app = await startApp();
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  });
  const firstView = [];
  const firstPaint = [];
  let served = 0;
  try {
    for (let i = 0; i < runs; i++) {
      // A fresh context each time: nothing cached.
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(app.url, { waitUntil: 'commit' });
      const shown = await page.waitForFunction(
        () =>
          ['v-server', 'v-login', 'v-conn'].some((id) => !document.getElementById(id).hidden) &&
          performance.now(),
        null,
        { polling: 'raf' },
      );
      firstView.push(await shown.jsonValue());
      const paint = await page.evaluate(
        () => (performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime || 0,
      );
      firstPaint.push(paint);
      // The bytes of the four files as they came over the wire (the server may compress them),
      // each file once: the logo is fetched a second time as the page's icon.
      served = await page.evaluate(() => {
        const seen = new Map();
        for (const e of performance
          .getEntriesByType('navigation')
          .concat(performance.getEntriesByType('resource'))) {
          const name = new URL(e.name).pathname;
          if (!name.startsWith('/api/')) seen.set(name, e.encodedBodySize);
        }
        return [...seen.values()].reduce((a, b) => a + b, 0);
      });
      await context.close();
    }
  } finally {
    await browser.close();
    await app.stop();
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const result = {
    files: sizes,
    totalBytes: Object.values(sizes).reduce((a, b) => a + b, 0),
    bytesOverTheWire: served,
    runs,
    firstViewMs: { median: Math.round(median(firstView)), max: Math.round(Math.max(...firstView)) },
    firstContentfulPaintMs: { median: Math.round(median(firstPaint)) },
  };
  console.log(JSON.stringify(result, null, 2));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
