// Signing in and connecting through a real tunnel: MFA, one and two gateways, the tiles,
// disconnect, a new code, sign out, quit, the busy guard and the keyboard alone.
'use strict';

const { test, expect, checkView, accounts } = require('../fixtures');

const { demo, aluno } = accounts;

async function signIn(page, account) {
  await page.fill('#user', account.user);
  await page.fill('#pass', account.pass);
  await page.press('#pass', 'Enter');
  if (!account.code) return;
  await expect(page.locator('#codeRow')).toBeVisible();
  await expect(page.locator('#code')).toBeFocused();
  await page.fill('#code', account.code);
  await page.press('#code', 'Enter');
}

// The bodies the page posted to one API route.
function posted(page, route) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/' + route)) bodies.push(r.postDataJSON());
  });
  return bodies;
}

test('MFA sign-in with two gateways, a tunnel, disconnect, a new code and sign out', async ({
  lab,
  start,
  page,
}) => {
  test.skip(!lab.tunnel, 'the OpenVPN test server needs /dev/net/tun');
  const fw = lab.firewalls.two;
  const app = await start({ server: fw.url, pin: fw.raw });
  const codes = posted(page, 'code');
  await page.goto(app.url);
  await expect(page.locator('#v-login')).toBeVisible();
  await page.fill('#user', demo.user);
  await page.fill('#pass', demo.pass);
  await page.press('#pass', 'Enter');
  await expect(page.locator('#codeRow')).toBeVisible();
  await expect(page.locator('#code')).toBeFocused();
  await checkView(page, 'login-code');
  await page.fill('#code', demo.code);
  await page.press('#code', 'Enter');

  await expect(page.locator('#v-conn')).toBeVisible();
  await expect(page.locator('#gwRow')).toBeVisible();
  const port = lab.vpnPort;
  await expect(page.locator('#gw option')).toHaveText([
    `Matriz ([::]:${port})`,
    `Filial <i>B</i> (127.0.0.1:${port})`,
  ]);
  await expect(page.locator('#stText')).toHaveText('Desconectado');
  await expect(page.locator('#dot')).toHaveClass('dot idle');
  await expect(page.locator('#who')).toHaveText('conectado como demo');
  await expect(page.locator('#pass')).toHaveValue('');
  await expect(page.locator('#codeRow')).toBeHidden();
  await checkView(page, 'conn-idle');

  // The login's code still serves for the first connection.
  await page.selectOption('#gw', 'Filial <i>B</i>');
  await page.click('#btnConnect');
  await expect(page.locator('#stText')).toHaveText('Conectado', { timeout: 45000 });
  await expect(page.locator('#dot')).toHaveClass('dot connected');
  await expect(page.locator('#stSub')).toContainText('Filial <i>B</i>');
  await expect(page.locator('#gwRow')).toBeHidden();
  await expect(page.locator('#btnConnect')).toBeHidden();
  await expect(page.locator('#btnDisconnect')).toBeVisible();
  await expect(page.locator('#stats')).toBeVisible();
  await expect(page.locator('#sIp')).toHaveText(/^\d+\.\d+\.\d+\.\d+$/);
  await expect(page.locator('#sIn')).toHaveText(/^[1-9]\d*(\.\d)? (B|KB|MB)$/);
  await expect(page.locator('#sOut')).toHaveText(/^[1-9]\d*(\.\d)? (B|KB|MB)$/);
  const dur = page.locator('#sDur');
  await expect(dur).toHaveText(/^\d\dm \d\ds$/);
  const first = await dur.textContent();
  await expect(dur).not.toHaveText(first);
  expect(app.config().gateway).toBe('Filial <i>B</i>');

  await page.click('#logBox summary');
  await expect(page.locator('#logs')).not.toBeEmpty();
  expect(await page.locator('#logs *').count()).toBe(0);
  await checkView(page, 'conn-connected');

  await page.click('#btnDisconnect');
  await expect(page.locator('#stText')).toHaveText('Desconectado', { timeout: 20000 });
  await expect(page.locator('#stats')).toBeHidden();
  await expect(page.locator('#rateChart')).toBeHidden();
  await expect(page.locator('#btnConnect')).toBeVisible();

  // The login's code is used up: the next connection asks for a new one. Six digits typed
  // while the tunnel asks for nothing are not sent on their own.
  await page.click('#btnConnect');
  await expect(page.locator('#code2Row')).toBeVisible();
  await expect(page.locator('#code2')).toBeFocused();
  await page.fill('#code2', demo.code);
  await page.waitForResponse((r) => r.url().endsWith('/api/state'));
  await expect(page.locator('#code2Row')).toBeVisible();
  expect(codes).toEqual([]);
  await checkView(page, 'conn-code');
  await page.click('#btnConnect');
  await expect(page.locator('#stText')).toHaveText('Conectado', { timeout: 45000 });
  await expect(page.locator('#code2Row')).toBeHidden();
  await expect(page.locator('#code2')).toHaveValue('');

  // Signing out takes the tunnel down and returns to the login with the user kept.
  await page.click('#btnLogout');
  await expect(page.locator('#v-login')).toBeVisible();
  await expect(page.locator('#user')).toHaveValue('demo');
  expect((await app.call('state')).status.state).toBe('idle');
});

test('one gateway connects straight on with the login code; quit closes the page', async ({
  lab,
  start,
  page,
}) => {
  test.skip(!lab.tunnel, 'the OpenVPN test server needs /dev/net/tun');
  const fw = lab.firewalls.one;
  const app = await start({ server: fw.url, pin: fw.raw });
  const connects = posted(page, 'connect');
  await page.goto(app.url);
  await signIn(page, demo);

  await expect(page.locator('#v-conn')).toBeVisible();
  await expect(page.locator('#stText')).toHaveText('Conectado', { timeout: 45000 });
  expect(connects).toEqual([{ gateway: 'Filial', code: '' }]);
  await expect(page.locator('#gwRow')).toBeHidden();

  // The throughput chart draws from the polls. The client runs on "dev null", so the traffic
  // through the tunnel is OpenVPN's own: the keepalive pings every five seconds each way.
  const chart = page.locator('#rateChart');
  await expect(page.locator('#rate')).toBeVisible();
  await expect
    .poll(
      async () => {
        const d = (await page.locator('#rateIn').getAttribute('d')) || '';
        const ys = [...d.matchAll(/[ML][\d.]+ ([\d.]+)/g)].map((m) => Number(m[1]));
        return ys.length >= 3 && ys.some((y) => y < 45);
      },
      { timeout: 30000 },
    )
    .toBe(true);
  const rate = /\d+(\.\d)? (B|KB|MB)\/s/;
  await expect(chart).toHaveAttribute(
    'aria-label',
    new RegExp(`^Taxa nos últimos 2 minutos: recebendo ${rate.source}, enviando ${rate.source}$`),
  );
  await expect(page.locator('#rIn')).toHaveText(rate);
  // Drawing moves nothing: the chart and the buttons under it stay where they are.
  const boxes = () =>
    Promise.all(['#rate', '#btnDisconnect'].map((id) => page.locator(id).boundingBox()));
  const before = await boxes();
  const drawn = await page.locator('#rateIn').getAttribute('d');
  await expect.poll(() => page.locator('#rateIn').getAttribute('d')).not.toBe(drawn);
  expect(await boxes()).toEqual(before);
  await checkView(page, 'conn-chart');

  const seen = [];
  await page.click('#btnQuit');
  await expect(page.locator('main.card')).toHaveText(
    'O Tarnwick VPN foi fechado. Você pode fechar esta aba.',
  );
  await expect(page.locator('header, footer, section')).toHaveCount(0);
  const quitAt = Date.now();
  await Promise.race([
    app.exited().then(() => console.log(`tarnlink ended ${Date.now() - quitAt} ms after quit`)),
    new Promise((_, reject) => setTimeout(() => reject(new Error('tarnlink still runs')), 15000)),
  ]);
  page.on('request', (r) => seen.push(r.url()));
  await page.waitForTimeout(2500);
  expect(seen).toEqual([]);
  await checkView(page, 'closed');
});

test('a second action while one runs does nothing', async ({ lab, start, page }) => {
  // This firewall takes 1.5 s over each answer, so the login runs for about 3 s.
  const fw = lab.firewalls.slow;
  const app = await start({ server: fw.url, pin: fw.raw });
  const forgets = posted(page, 'forget');
  await page.goto(app.url);
  await expect(page.locator('#v-login')).toBeVisible();
  await page.fill('#user', aluno.user);
  await page.fill('#pass', aluno.pass);
  await page.click('#btnLogin');
  await expect(page.locator('#btnLogin')).toBeDisabled();

  await page.press('#pass', 'Enter');
  page.once('dialog', (d) => d.accept());
  await page.click('#btnForget');

  await expect(page.locator('#v-conn')).toBeVisible({ timeout: 20000 });
  await expect(page.locator('#err')).toBeHidden();
  expect(forgets).toEqual([]);
  expect(fw.requests().filter((r) => r.target === '/api/vpn/login')).toHaveLength(1);
  expect(app.config().server).toBe(fw.url);
});

test('a refused sign-in shows the firewall message', async ({ lab, start, page }) => {
  const fw = lab.firewalls.one;
  const app = await start({ server: fw.url, pin: fw.raw });
  await page.goto(app.url);
  await page.fill('#user', aluno.user);
  await page.fill('#pass', 'wrong');
  await page.click('#btnLogin');
  await expect(page.locator('#err')).toBeVisible();
  await expect(page.locator('#err')).toContainText('invalid username or password');
  await expect(page.locator('#v-login')).toBeVisible();
  await expect(page.locator('#btnLogin')).toBeEnabled();
  await checkView(page, 'login-error');
});

test('keyboard alone: connect, disconnect, sign out and quit', async ({ lab, start, page }) => {
  test.skip(!lab.tunnel, 'the OpenVPN test server needs /dev/net/tun');
  const fw = lab.firewalls.two;
  const app = await start();
  await page.goto(app.url);
  await expect(page.locator('#v-server')).toBeVisible();
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
  const kb = page.keyboard;

  await kb.press('Tab');
  expect(await focused()).toBe('lang');
  await kb.press('Tab');
  expect(await focused()).toBe('server');
  await kb.type(fw.hostPort);
  await kb.press('Enter');
  await expect(page.locator('#fpBox')).toBeVisible();
  await kb.press('Tab');
  expect(await focused()).toBe('btnTrust');
  // The focus is drawn, in the accent colour.
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  expect(outline).toBe('solid');
  await kb.press('Enter');

  await expect(page.locator('#v-login')).toBeVisible();
  await expect(page.locator('#user')).toBeFocused();
  await kb.type(demo.user);
  await kb.press('Tab');
  expect(await focused()).toBe('pass');
  await kb.type(demo.pass);
  await kb.press('Enter');
  await expect(page.locator('#code')).toBeFocused();
  await kb.type(demo.code);
  await kb.press('Enter');

  await expect(page.locator('#v-conn')).toBeVisible();
  await expect(page.locator('#btnConnect')).toBeFocused();
  await kb.press('Space');
  await expect(page.locator('#btnDisconnect')).toBeFocused();
  await expect(page.locator('#stText')).toHaveText('Conectado', { timeout: 45000 });
  await kb.press('Enter');
  await expect(page.locator('#stText')).toHaveText('Desconectado', { timeout: 20000 });
  await expect(page.locator('#btnConnect')).toBeFocused();

  await kb.press('Tab');
  expect(await focused()).toBe('btnLogout');
  await kb.press('Enter');
  await expect(page.locator('#v-login')).toBeVisible();
  await expect(page.locator('#pass')).toBeFocused();
  await kb.press('Tab');
  expect(await focused()).toBe('btnLogin');
  await kb.press('Tab');
  expect(await focused()).toBe('btnReport');
  await kb.press('Tab');
  expect(await focused()).toBe('btnQuit');
  await kb.press('Enter');
  await expect(page.locator('main.card')).toBeVisible();
  await app.exited();
});

test('a tunnel that asks for a new code takes six digits as they are typed', async ({
  lab,
  start,
  page,
}) => {
  test.skip(!lab.tunnel, 'the OpenVPN test server needs /dev/net/tun');
  const fw = lab.firewalls.one;
  const app = await start({ server: fw.url, pin: fw.raw });
  const codes = posted(page, 'code');
  await page.goto(app.url);
  await signIn(page, demo);
  await expect(page.locator('#stText')).toHaveText('Conectado', { timeout: 45000 });

  // A restart of OpenVPN, as after a network change, asks for the credentials again; the
  // login's code is spent.
  process.kill(app.openvpnPid(), 'SIGUSR1');
  await expect(page.locator('#stSub')).toHaveText('Informe um novo código MFA para continuar.', {
    timeout: 30000,
  });
  await expect(page.locator('#code2Row')).toBeVisible();
  await expect(page.locator('#btnConnect')).toBeHidden();
  await checkView(page, 'conn-need-code');

  // A code that the tunnel refuses shows its message like any other error, and the tunnel still
  // waits for a code.
  const refused = '24\v810';
  await page.fill('#code2', refused);
  await expect(page.locator('#err')).toHaveText(/código MFA contém um caractere de controle/);
  await expect(page.locator('#stSub')).toHaveText('Informe um novo código MFA para continuar.');
  await checkView(page, 'conn-code-refused');

  await page.fill('#code2', '');
  await page.locator('#code2').pressSequentially(demo.code);
  await expect(page.locator('#stText')).toHaveText('Conectado', { timeout: 45000 });
  await expect(page.locator('#err')).toBeHidden();
  expect(codes).toEqual([{ code: refused }, { code: demo.code }]);
  await expect(page.locator('#code2')).toHaveValue('');
  await expect(page.locator('#code2Row')).toBeHidden();
});

test('a tunnel refused by OpenVPN shows the failure under the state', async ({
  lab,
  start,
  page,
}) => {
  test.skip(!lab.tunnel, 'the OpenVPN test server needs /dev/net/tun');
  const fw = lab.firewalls.one;
  const app = await start({ server: fw.url, pin: fw.raw });
  await page.goto(app.url);
  await signIn(page, accounts.avulso);
  await expect(page.locator('#stText')).toHaveText('Falha na conexão', { timeout: 45000 });
  await expect(page.locator('#dot')).toHaveClass('dot error');
  const { status } = await app.call('state');
  await expect(page.locator('#stSub')).toHaveText(status.last_error);
  expect(status.last_error).not.toBe('');
  await expect(page.locator('#btnConnect')).toBeVisible();
  await expect(page.locator('#err')).toBeHidden();
  await checkView(page, 'conn-error');
});
