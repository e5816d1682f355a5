// The diagnostics report saved from the page: the file Chromium downloads, its name and what it
// holds (and does not hold), in a tunnel's course.
'use strict';

const { test, expect, checkView, saveReport, accounts } = require('../fixtures');

test('the report downloads with the tunnel, the checked firewall and no secret', async ({
  lab,
  start,
  page,
}) => {
  const fw = lab.firewalls.one;
  const app = await start({ server: fw.url, pin: fw.raw });
  const token = new URL(app.url).searchParams.get('t');
  await page.goto(app.url);
  await expect(page.locator('#btnReport')).toHaveText('Salvar diagnóstico');
  await page.selectOption('#lang', 'en');
  await expect(page.locator('#btnReport')).toHaveText('Save diagnostics');
  await page.selectOption('#lang', 'es');
  await expect(page.locator('#btnReport')).toHaveText('Guardar diagnóstico');
  await page.selectOption('#lang', 'pt');

  // Before any sign-in: the firewall's check and no tunnel yet.
  let report = await saveReport(page);
  expect(report.name).toMatch(/^tarnwick-diagnostics-\d{4}-\d{2}-\d{2}\.txt$/);
  expect(report.text).toMatch(/^Tarnwick VPN diagnostics report\n/);
  expect(report.text).toContain('\nreport.source: browser interface\n');
  expect(report.text).toContain(`\nsettings.firewall: ${fw.url}\n`);
  expect(report.text).toContain('\ncheck.pin: matches the pin\n');
  expect(report.text).toContain('\ntunnel.state: idle\n');
  expect(report.text).toMatch(/\n\[end\]\n$/);
  await expect(page.locator('#err')).toBeHidden();

  if (!lab.tunnel) return;
  const { demo } = accounts;
  await page.fill('#user', demo.user);
  await page.fill('#pass', demo.pass);
  await page.press('#pass', 'Enter');
  await page.fill('#code', demo.code);
  await page.press('#code', 'Enter');
  await expect(page.locator('#stText')).toHaveText('Conectado', { timeout: 45000 });
  report = await saveReport(page);
  expect(report.text).toContain('\ntunnel.state: connected\n');
  expect(report.text).toMatch(/\n\S+ connected \(ReportConnected\) connected\n/);
  expect(report.text).toMatch(/\n\[profile\]\n(.*\n)*  remote /);
  // The password, the code, the interface's token and the profile's keys stay out.
  for (const secret of [demo.pass, demo.code, token, 'PRIVATE KEY-----\n']) {
    expect(report.text, secret).not.toContain(secret);
  }
  await checkView(page, 'conn-report');
  await page.click('#btnDisconnect');
  await expect(page.locator('#stText')).toHaveText('Desconectado');
});
