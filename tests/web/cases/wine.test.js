// The page in Debian's Chromium driving tarnlink.exe under Wine, which shares the loopback: sign
// in, connect through the lab's OpenVPN server with OpenVPN for Windows, and quit. Runs only
// when tests/web/lab.js is pointed at tarnlink.exe (TARN_WINE_TARNLINK; scripts/windows.sh
// --test does so).
'use strict';

const { test, expect, accounts } = require('../fixtures');
const { wine } = require('../lab');

test('tarnlink.exe under Wine connects from the page and quits', async ({ lab, start, page }) => {
  test.skip(!wine, 'tarnlink.exe under Wine is not set up (TARN_WINE_TARNLINK)');
  test.skip(!lab.tunnel, 'the OpenVPN test server needs /dev/net/tun');
  const fw = lab.firewalls.one;
  const app = await start({ server: fw.url, pin: fw.raw });
  await page.goto(app.url);
  await page.fill('#user', accounts.aluno.user);
  await page.fill('#pass', accounts.aluno.pass);
  await page.press('#pass', 'Enter');
  await expect(page.locator('#stText')).toHaveText('Conectado', { timeout: 60000 });
  await page.click('#btnQuit');
  await expect(page.locator('main.card')).toHaveText(
    'O Tarnwick VPN foi fechado. Você pode fechar esta aba.',
  );
  await Promise.race([
    app.exited(),
    new Promise((_, reject) => setTimeout(() => reject(new Error('tarnlink.exe still runs')), 20000)),
  ]);
});
