// Choosing the firewall: trust on first use, a changed certificate, errors, forgetting it.
'use strict';

const { test, expect, checkView, visibleView } = require('../fixtures');

test('first use shows the fingerprint; cancel keeps the page; trust saves the pin', async ({
  lab,
  start,
  page,
}) => {
  const fw = lab.firewalls.two;
  const app = await start();
  await page.goto(app.url);
  await expect(page.locator('#v-server')).toBeVisible();
  await expect(page.locator('#ver')).toHaveText('v1.0.0');
  await checkView(page, 'server');

  await page.fill('#server', fw.hostPort);
  await page.press('#server', 'Enter');
  await expect(page.locator('#fpBox')).toBeVisible();
  await expect(page.locator('#srvRow')).toBeHidden();
  await expect(page.locator('#fp')).toHaveText(fw.fp);
  // Four lines of two groups of four octets: no line breaks inside a group.
  const groups = await page
    .locator('#fp > span > span')
    .evaluateAll((els) =>
      els.map((e) => [
        e.textContent,
        e.getClientRects().length,
        Math.round(e.getBoundingClientRect().top),
      ]),
    );
  const octets = fw.fp.split(':');
  expect(groups.map((g) => g[0])).toEqual(
    [0, 4, 8, 12, 16, 20, 24, 28].map(
      (i) => octets.slice(i, i + 4).join(':') + (i < 28 ? ':' : ''),
    ),
  );
  expect(groups.map((g) => g[1])).toEqual(Array(8).fill(1));
  const tops = groups.map((g) => g[2]);
  expect(new Set(tops).size).toBe(4);
  for (let i = 0; i < 8; i += 2) expect(tops[i + 1]).toBe(tops[i]);
  await expect(page.locator('#fpWarn')).toHaveText(/^Primeiro acesso a este firewall\./);
  await checkView(page, 'server-first-use');

  // Nothing is saved yet, so cancelling stays on the address view.
  await page.click('#btnFpCancel');
  await expect(page.locator('#fpBox')).toBeHidden();
  await expect(page.locator('#srvRow')).toBeVisible();
  await page.waitForResponse((r) => r.url().endsWith('/api/state'));
  expect(await visibleView(page)).toEqual(['server']);
  expect(app.config()).toBeNull();

  await page.click('#btnServer');
  await page.click('#btnTrust');
  await expect(page.locator('#v-login')).toBeVisible();
  await expect(page.locator('#srvName')).toHaveText(fw.hostPort);
  expect(app.config()).toMatchObject({ server: fw.url, pin: fw.raw });
  await checkView(page, 'login');
});

test('a changed certificate is warned about in whichever language is picked', async ({
  lab,
  start,
  page,
}) => {
  const fw = lab.firewalls.two;
  const stalePin = 'a'.repeat(64);
  const app = await start({ server: fw.url, pin: stalePin, user: 'demo' });
  await page.goto(app.url);
  await expect(page.locator('#v-login')).toBeVisible();
  await expect(page.locator('#user')).toHaveValue('demo');

  await page.click('#btnChange');
  await expect(page.locator('#v-server')).toBeVisible();
  await expect(page.locator('#server')).toHaveValue(fw.hostPort);
  await page.click('#btnServer');
  await expect(page.locator('#fpWarn')).toHaveText(/^ATENÇÃO: o certificado deste firewall MUDOU/);
  await expect(page.locator('#fp')).toHaveText(fw.fp);
  await checkView(page, 'server-changed');

  await page.selectOption('#lang', 'es');
  await expect(page.locator('#fpWarn')).toHaveText(/^ATENCIÓN: el certificado de este firewall CAMBIÓ/);
  await page.waitForResponse((r) => r.url().endsWith('/api/state'));
  await page.selectOption('#lang', 'en');
  await expect(page.locator('#fpWarn')).toHaveText(/^WARNING: this firewall's certificate CHANGED/);
  await expect(page.locator('#fpBox')).toBeVisible();

  // A firewall is saved, so cancelling goes back to the login; the old pin stays.
  await page.click('#btnFpCancel');
  await expect(page.locator('#v-login')).toBeVisible();
  expect(app.config().pin).toBe(stalePin);
});

test('an address the server refuses shows its message as text, cleared by the next try', async ({
  lab,
  start,
  page,
}) => {
  const app = await start();
  await page.goto(app.url);
  const typed = 'https://<img src=x onerror=alert(1)>';
  await page.fill('#server', typed);
  await page.click('#btnServer');
  const err = page.locator('#err');
  await expect(err).toBeVisible();
  // The server quotes the address back; it must read as typed, not become an element.
  await expect(err).toContainText(typed);
  expect(await err.locator('*').count()).toBe(0);
  await checkView(page, 'server-error');

  await page.fill('#server', lab.firewalls.one.hostPort);
  await page.click('#btnServer');
  await expect(page.locator('#fpBox')).toBeVisible();
  await expect(err).toBeHidden();
  await expect(err).toHaveText('');
});

test('forget asks first, then keeps only the language', async ({ lab, start, page }) => {
  const fw = lab.firewalls.two;
  const app = await start({ server: fw.url, pin: fw.raw, user: 'demo', gateway: 'Matriz', lang: 'pt' });
  await page.goto(app.url);
  await expect(page.locator('#v-login')).toBeVisible();

  const asked = [];
  page.once('dialog', (d) => {
    asked.push([d.type(), d.message()]);
    d.dismiss();
  });
  await page.click('#btnForget');
  await page.waitForResponse((r) => r.url().endsWith('/api/state'));
  expect(asked).toEqual([['confirm', 'Esquecer o firewall e o certificado confiável?']]);
  await expect(page.locator('#v-login')).toBeVisible();
  expect(app.config().server).toBe(fw.url);

  page.once('dialog', (d) => d.accept());
  await page.click('#btnForget');
  await expect(page.locator('#v-server')).toBeVisible();
  await expect(page.locator('#server')).toHaveValue('');
  await expect(page.locator('#user')).toHaveValue('');
  expect(app.config()).toEqual({ server: '', pin: '', user: '', gateway: '', lang: 'pt' });
});
