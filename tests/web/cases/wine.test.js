// The page in Debian's Chromium driving tarnlink.exe under Wine, which shares the loopback: sign
// in, connect through the lab's OpenVPN server with OpenVPN for Windows, and quit; and the
// program that a silent install with the administrator's preset leaves, which opens on sign-in.
// Runs only when tests/web/lab.js is pointed at tarnlink.exe (TARN_WINE_TARNLINK, and
// TARN_WINE_INSTALLER for the installer; scripts/windows.sh --test sets both).
'use strict';

const { test, expect, saveReport, accounts } = require('../fixtures');
const fs = require('node:fs');
const path = require('node:path');
const { wine, runWine, winePreset, winePresetFile, until } = require('../lab');

test('tarnlink.exe under Wine connects from the page and quits', async ({ lab, start, page }) => {
  test.skip(!wine, 'tarnlink.exe under Wine is not set up (TARN_WINE_TARNLINK)');
  test.skip(!lab.tunnel, 'the OpenVPN test server needs /dev/net/tun');
  const fw = lab.firewalls.one;
  const app = await start({ server: fw.url, pin: fw.raw });
  await page.goto(app.url);
  await page.fill('#user', accounts.aluno.user);
  await page.fill('#pass', accounts.aluno.pass);
  const signedIn = Date.now();
  await page.press('#pass', 'Enter');
  await expect(page.locator('#stText')).toHaveText('Conectado', { timeout: 60000 });
  // A figure for the record, not a limit: sign-in, profile and tunnel under Wine.
  console.log(`wine: from the sign-in to "Conectado" in ${Date.now() - signedIn} ms`);
  // The report of the Windows program: the system as Windows names it (and Wine beneath),
  // OpenVPN for Windows and its interactive service, the tunnel up, no password.
  const report = await saveReport(page);
  expect(report.name).toMatch(/^tarnwick-diagnostics-\d{4}-\d{2}-\d{2}\.txt$/);
  expect(report.text).toMatch(/\nsystem\.os: .*Windows.*; Wine /);
  expect(report.text).toMatch(/\nopenvpn\.path: .*openvpn\.exe\n/i);
  expect(report.text).toMatch(/\nopenvpn\.version: OpenVPN 2\./);
  expect(report.text).toContain('\nopenvpn.interactive_service: ');
  expect(report.text).toContain('\ncheck.pin: matches the pin\n');
  expect(report.text).toContain('\ntunnel.state: connected\n');
  expect(report.text).not.toContain(accounts.aluno.pass);
  await page.click('#btnQuit');
  await expect(page.locator('main.card')).toHaveText(
    'O Tarnwick VPN foi fechado. Você pode fechar esta aba.',
  );
  await Promise.race([
    app.exited(),
    new Promise((_, reject) => setTimeout(() => reject(new Error('tarnlink.exe still runs')), 20000)),
  ]);
});

test('a silent install with a preset opens on sign-in with the firewall trusted', async ({
  lab,
  start,
  page,
}) => {
  test.skip(!wine || !wine.installer, 'the installer under Wine is not set up (TARN_WINE_INSTALLER)');
  test.setTimeout(300000);
  const fw = lab.firewalls.one;
  const programDir = path.join(wine.prefix, 'drive_c/Program Files/Tarnwick VPN');
  const uninstall = async () => {
    runWine(['C:\\Program Files\\Tarnwick VPN\\uninstall.exe', '/S']);
    // The uninstaller copies itself away and ends at once; the copy does the work.
    await until('the uninstaller', () => !fs.existsSync(programDir) && winePreset() === null, 30000);
  };
  // What an earlier run that was cut short left behind goes first.
  fs.rmSync(programDir, { recursive: true, force: true });
  fs.rmSync(path.dirname(winePresetFile()), { recursive: true, force: true });

  // A fingerprint one pair short ends the installer before it writes anything.
  const bad = runWine([wine.installer, '/S', `/SERVER=${fw.url}`, `/FINGERPRINT=${fw.fp.slice(3)}`]);
  expect(bad.status).toBe(2);
  expect(bad.output).toContain('FINGERPRINT inválida: "');
  expect(winePreset()).toBeNull();
  expect(fs.existsSync(programDir)).toBe(false);

  const lower = fw.fp.toLowerCase();
  const good = runWine([wine.installer, '/S', `/SERVER=${fw.url}`, `/FINGERPRINT=${lower}`]);
  expect(good.status, good.output).toBe(0);
  let app = null;
  try {
    expect(winePreset()).toBe(`{\n  "server": "${fw.url}",\n  "pin": "${fw.raw}"\n}\n`);
    // No saved settings: the installed program starts from the preset alone.
    app = await start(null, { exe: wine.installed });
    await page.goto(app.url);
    await expect(page.locator('#v-login')).toBeVisible({ timeout: 20000 });
    await expect(page.locator('#srvName')).toHaveText(fw.hostPort);
    await expect(page.locator('#v-server')).toBeHidden();
    await page.fill('#user', accounts.aluno.user);
    await page.fill('#pass', accounts.aluno.pass);
    await page.press('#pass', 'Enter');
    await expect(page.locator('#v-conn')).toBeVisible({ timeout: 30000 });
    await expect(page.locator('#who')).toHaveText('conectado como aluno');
  } finally {
    // Wine cannot remove a program that still runs.
    if (app) await app.stop();
    await uninstall();
  }
});
