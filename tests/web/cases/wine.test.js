// The page in Debian's Chromium driving tarnlink.exe under Wine, which shares the loopback: sign
// in, connect through the lab's OpenVPN server with OpenVPN for Windows, and quit; and the
// program that a silent install with the administrator's preset leaves, which opens on sign-in.
// Runs only when tests/web/lab.js is pointed at tarnlink.exe (TARN_WINE_TARNLINK, and
// TARN_WINE_INSTALLER for the installer; scripts/windows.sh --test sets both).
'use strict';

const { test, expect, saveReport, checkView, accounts } = require('../fixtures');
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

// The administrator's policy in the prefix's registry: the page shows the firewall, the language
// and the start at sign-in as fixed and says why; the policy's first fingerprint is not the one
// the firewall presents but its second is, so the sign-in takes the renewal without a question;
// and the console refuses another firewall.
test('the administrator policy fixes the firewall and the language and announces a renewal', async ({
  lab,
  start,
  page,
}) => {
  test.skip(!wine, 'tarnlink.exe under Wine is not set up (TARN_WINE_TARNLINK)');
  test.setTimeout(180000);
  const fw = lab.firewalls.one;
  const key = 'HKLM\\Software\\Policies\\Tarnwick VPN';
  const reg = (...args) => {
    const r = runWine(['reg', ...args]);
    expect(r.status, r.output).toBe(0);
  };
  let app = null;
  try {
    reg('add', key, '/v', 'Server', '/d', fw.url, '/f');
    reg('add', key, '/v', 'Fingerprints', '/t', 'REG_MULTI_SZ', '/d', `${'0'.repeat(64)}\\0${fw.fp}`, '/f');
    reg('add', key, '/v', 'Language', '/d', 'en', '/f');
    reg('add', key, '/v', 'StartAtSignIn', '/t', 'REG_DWORD', '/d', '0', '/f');
    app = await start({ server: 'https://elsewhere.example', pin: '1'.repeat(64), lang: 'pt' });
    await page.goto(app.url);
    await expect(page.locator('#v-login')).toBeVisible({ timeout: 20000 });
    await expect(page.locator('#srvName')).toHaveText(fw.hostPort);
    await expect(page.locator('#btnChange')).toBeDisabled();
    await expect(page.locator('#btnForget')).toBeHidden();
    await expect(page.locator('#lang')).toBeDisabled();
    await expect(page.locator('#lang')).toHaveValue('en');
    await expect(page.locator('#autostart')).toBeDisabled();
    await expect(page.locator('#policyNote')).toHaveText(
      "The firewall, the language or starting at sign-in are set by your administrator's policy.",
    );
    await checkView(page, 'login, policy');
    await page.fill('#user', accounts.aluno.user);
    await page.fill('#pass', accounts.aluno.pass);
    await page.press('#pass', 'Enter');
    await expect(page.locator('#v-conn')).toBeVisible({ timeout: 30000 });
    const report = await saveReport(page);
    expect(report.text).toContain('\ncheck.listed: matches fingerprint 2 of the 2 listed by the policy\n');
    expect(report.text).toContain('\npolicy.firewall_fixed: yes\n');
    await app.stop();
    app = null;

    const other = runWine([wine.exe, 'connect', '-s', 'https://elsewhere.example', '-u', 'aluno']);
    expect(other.status).toBe(1);
    expect(other.output).toContain(`o firewall é definido pela política do administrador: ${fw.url}`);
  } finally {
    if (app) await app.stop();
    runWine(['reg', 'delete', key, '/f']);
  }
});
