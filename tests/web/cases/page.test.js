// The page on its own: the token, the language, the two formatting functions and the start at
// sign-in.
'use strict';

const { test, expect, checkView, visibleView, until } = require('../fixtures');
const { wine } = require('../lab');
const fs = require('node:fs');
const path = require('node:path');

// Resolves once the page has received `count` more answers to its state poll.
async function polls(page, count) {
  for (let i = 0; i < count; i++) {
    await page.waitForResponse((r) => r.url().endsWith('/api/state'));
  }
}

test('without the token every poll is refused and no view is shown', async ({ start, page }) => {
  const app = await start();
  const statuses = [];
  page.on('response', (r) => {
    if (r.url().includes('/api/')) statuses.push(r.status());
  });
  await page.goto(app.base + '/');
  await expect.poll(() => statuses.length).toBeGreaterThanOrEqual(2);
  expect(new Set(statuses)).toEqual(new Set([403]));
  expect(await visibleView(page)).toEqual([]);
  await expect(page.locator('header.top')).toBeVisible();
  await expect(page.locator('footer')).toBeVisible();
  await expect(page.locator('#err')).toBeHidden();
  await expect(page.locator('#ver')).toHaveText('');
  await checkView(page, 'no-token');
});

test('byte counts and durations read as the user expects', async ({ start, page }) => {
  const app = await start();
  await page.goto(app.url);
  const bytes = [
    [0, '0 B'],
    [null, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 3 + 1024 ** 3 / 2, '5.5 GB'],
    [1024 ** 4, '1.0 TB'],
    [1024 ** 5, '1024.0 TB'],
  ];
  const shownBytes = await page.evaluate((c) => c.map(([n]) => fmtBytes(n)), bytes);
  expect(shownBytes).toEqual(bytes.map((b) => b[1]));

  // Elapsed seconds, counted back from now with a margin inside the second.
  const durations = [
    [0, '00m 00s'],
    [65, '01m 05s'],
    [3599, '59m 59s'],
    [3600, '1h 00m 00s'],
    [3725, '1h 02m 05s'],
    [100000, '27h 46m 40s'],
    [-30, '00m 00s'],
  ];
  const shownDur = await page.evaluate(
    (c) => c.map(([s]) => fmtDur(new Date(Date.now() - s * 1000 - 300).toISOString())),
    durations,
  );
  expect(shownDur).toEqual(durations.map((d) => d[1]));
  // The server's form: nine fractional digits and a zone offset.
  const nanos = await page.evaluate(() => {
    const t = new Date(Date.now() - 65500 - 3 * 3600 * 1000).toISOString();
    return fmtDur(t.replace('Z', '456789-03:00'));
  });
  expect(nanos).toBe('01m 05s');
});

test('polls never overlap, so a slow answer cannot be drawn over a newer one', async ({
  start,
  page,
}) => {
  const app = await start();
  // The third state request is answered 2.5 s late; meanwhile the user presses a button and the
  // log box opens, both of which ask for a poll. None may be sent before the slow one is answered.
  let count = 0;
  let open = 0;
  let most = 0;
  const sentWhileHeld = [];
  let held = false;
  await page.route('**/api/state', async (route) => {
    count += 1;
    open += 1;
    most = Math.max(most, open);
    if (held) sentWhileHeld.push(count);
    const answer = await route.fetch();
    if (count === 3) {
      held = true;
      await new Promise((r) => setTimeout(r, 2500));
      held = false;
    }
    open -= 1;
    await route.fulfill({ response: answer });
  });
  await page.goto(app.url);
  await expect.poll(() => held).toBe(true);
  await page.click('#btnServer');
  await page.evaluate(() => {
    document.getElementById('logBox').open = true;
  });
  await expect(page.locator('#err')).toBeVisible();
  await expect.poll(() => count, { timeout: 10000 }).toBeGreaterThanOrEqual(6);
  expect(sentWhileHeld).toEqual([]);
  expect(most).toBe(1);
  expect(await visibleView(page)).toEqual(['server']);
});

test('a poll whose answer never comes is given up, and the polling goes on', async ({
  start,
  page,
}) => {
  const app = await start();
  let count = 0;
  let release;
  const released = new Promise((r) => (release = r));
  await page.route('**/api/state', async (route) => {
    count += 1;
    if (count === 2) {
      await released;
      await route.abort().catch(() => {});
      return;
    }
    await route.continue();
  });
  await page.goto(app.url);
  await expect(page.locator('#v-server')).toBeVisible();
  await expect.poll(() => count).toBe(2);
  await expect.poll(() => count, { timeout: 20000 }).toBeGreaterThanOrEqual(3);
  release();
});

test('throughput rates are averaged over the byte reports, and start over', async ({
  start,
  page,
}) => {
  const app = await start();
  await page.goto(app.url);
  const results = await page.evaluate(() => {
    // Each poll as [milliseconds, bytes in, bytes out, connection start]; a poll while not
    // connected comes first, so that each case starts from nothing.
    const feed = (polls) => {
      trackCounts(0, { state: 'idle' });
      for (const [t, bytesIn, bytesOut, since = 'a'] of polls) {
        trackCounts(t, { state: 'connected', since, bytes_in: bytesIn, bytes_out: bytesOut });
      }
      return rates().map((p) => [p.t, Math.round(p.rin), Math.round(p.rout)]);
    };
    const steady = [];
    for (let t = 0; t <= 130000; t += 1000) steady.push([t, t, t / 2]);
    feed(steady);
    drawRates();
    const xs = [...document.getElementById('rateIn').getAttribute('d').matchAll(/[ML]([-\d.]+) /g)]
      .map((m) => Number(m[1]));
    return {
      // OpenVPN reports every two seconds and the page polls every second.
      everyOther: feed([[0, 0, 0], [1000, 0, 0], [2000, 2000, 200], [3000, 2000, 200],
        [4000, 4000, 400], [5000, 4000, 400], [6000, 6000, 600]]),
      newConnection: feed([
        [0, 0, 0],
        [1000, 5000, 5000],
        [2000, 100, 50, 'b'],
        [3000, 1100, 150, 'b'],
      ]),
      countsFell: feed([[0, 0, 0], [1000, 5000, 5000], [2000, 10, 10], [3000, 510, 20]]),
      sameMoment: feed([[1000, 0, 0], [1000, 500, 500], [2000, 1000, 1000]]),
      label: document.getElementById('rateChart').getAttribute('aria-label'),
      drawn: [Math.min(...xs), Math.max(...xs), xs.length],
    };
  });
  expect(results.everyOther.slice(-3)).toEqual([
    [4000, 1000, 100],
    [5000, 1000, 100],
    [6000, 1000, 100],
  ]);
  expect(results.newConnection).toEqual([[3000, 1000, 100]]);
  expect(results.countsFell).toEqual([[3000, 500, 10]]);
  expect(results.sameMoment).toEqual([[2000, 1000, 1000]]);
  // Two minutes at one poll a second, newest at the right edge, nothing older drawn.
  expect(results.label).toBe('Taxa nos últimos 2 minutos: recebendo 1000 B/s, enviando 500 B/s');
  expect(results.drawn).toEqual([0, 240, 121]);
});

for (const [locale, title, htmlLang] of [
  ['en-GB', 'Connect to a firewall', 'en'],
  ['de', 'Conectar a um firewall', 'pt-BR'],
]) {
  test.describe(`browser language ${locale}`, () => {
    test.use({ locale });
    test('picks the page language', async ({ start, page }) => {
      const app = await start();
      await page.goto(app.url);
      await expect(page.locator('#srvTitle')).toHaveText(title);
      await expect(page.locator('html')).toHaveAttribute('lang', htmlLang);
      await expect(page.locator('#lang')).toHaveValue(htmlLang.slice(0, 2));
    });
  });
}

test.describe('a language saved on the server', () => {
  test.use({ locale: 'en-GB' });
  test('applies at the first poll only, and a choice on the page is saved', async ({
    start,
    page,
  }) => {
    const app = await start({ lang: 'es' });
    await page.goto(app.url);
    await expect(page.locator('#srvTitle')).toHaveText('Conectarse a un firewall');
    await expect(page.locator('html')).toHaveAttribute('lang', 'es');
    await expect(page.locator('#lang')).toHaveValue('es');
    await checkView(page, 'server-es');

    // Later polls leave the language alone even when the saved one changes.
    await app.call('lang', { lang: 'pt' });
    await polls(page, 2);
    await expect(page.locator('#srvTitle')).toHaveText('Conectarse a un firewall');

    await page.selectOption('#lang', 'en');
    await expect(page.locator('#srvTitle')).toHaveText('Connect to a firewall');
    await expect(page.locator('#btnQuit')).toHaveText('Quit Tarnwick VPN');
    await expect.poll(() => app.config().lang).toBe('en');
  });
});

test('while OpenVPN waits before its next attempt, the page says when it goes', async ({
  start,
  page,
}) => {
  const app = await start();
  // 14:03:07 on this computer's clock, whatever its zone.
  const at = new Date(2030, 0, 2, 14, 3, 7);
  await page.route('**/api/state', async (route) => {
    const answer = await route.fetch();
    const body = await answer.json();
    body.server = body.server || 'https://fw.example';
    body.status = {
      ...body.status,
      state: 'reconnecting',
      detail: 'nova tentativa às 14:03:07',
      gateway: 'gw',
      retry_at: at.toISOString(),
    };
    await route.fulfill({ response: answer, json: body });
  });
  await page.goto(app.url);
  await expect(page.locator('#stText')).toHaveText('Reconectando…');
  for (const [lang, text] of [
    ['pt', 'Nova tentativa às 14:03:07'],
    ['en', 'Next attempt at 14:03:07'],
    ['es', 'Nuevo intento a las 14:03:07'],
  ]) {
    await page.selectOption('#lang', lang);
    await expect(page.locator('#stSub')).toHaveText(text);
  }
});

test('start at sign-in writes and removes the entry; a refusal puts the box back', async ({
  start,
  page,
}) => {
  test.skip(!!wine, 'under Wine the choice is a registry value (tests/autostart_windows_test.cpp)');
  const app = await start();
  const entry = path.join(app.home, 'autostart/tarnwick-vpn.desktop');
  const exe = fs.readlinkSync(`/proc/${app.child.pid}/exe`);
  await page.goto(app.url);
  const box = page.getByLabel('Iniciar com o sistema');
  await expect(page.locator('#v-server')).toBeVisible();
  await expect(box).not.toBeChecked();

  await box.check();
  await until('the desktop entry', () => fs.existsSync(entry), 5000);
  expect(fs.readFileSync(entry, 'utf8')).toContain(`\nExec=${exe} ui\n`);
  await checkView(page, 'autostart-on');
  // The box is drawn from the system's entry, not from what the page last did.
  await page.reload();
  await expect(box).toBeChecked();

  await box.uncheck();
  await until('the entry to go', () => !fs.existsSync(entry), 5000);
  await polls(page, 2);
  await expect(box).not.toBeChecked();

  fs.symlinkSync(path.join(app.home, 'elsewhere'), entry);
  await box.click();
  await expect(page.locator('#err')).toHaveText(
    `${entry} é um link; o início automático não foi gravado`,
  );
  await expect(box).not.toBeChecked();
  await expect(box).toBeEnabled();

  for (const [lang, label] of [
    ['en', 'Start at sign-in'],
    ['es', 'Iniciar al iniciar sesión'],
  ]) {
    await page.selectOption('#lang', lang);
    await expect(page.getByLabel(label)).toBeVisible();
  }
});
