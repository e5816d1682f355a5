// Browser tests of the page built into tarnlink. They drive Debian's Chromium (never a downloaded
// browser) against real processes: tarnlink, development firewalls and the OpenVPN test server.
'use strict';

const { defineConfig } = require('@playwright/test');

module.exports = defineConfig({
  testDir: './cases',
  // One lab, one tunnel at a time: the tests share the OpenVPN server.
  workers: 1,
  fullyParallel: false,
  forbidOnly: !!process.env.CI,
  timeout: 90000,
  expect: { timeout: 15000 },
  reporter: [['list']],
  outputDir: './artifacts/results',
  use: {
    browserName: 'chromium',
    headless: true,
    locale: 'pt-BR',
    viewport: { width: 480, height: 800 },
    launchOptions: { executablePath: process.env.CHROMIUM || '/usr/bin/chromium' },
    screenshot: 'only-on-failure',
  },
});
