// The page on its own: the token, the language, and the two formatting functions.
'use strict';

const { test, expect, checkView, visibleView } = require('../fixtures');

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
