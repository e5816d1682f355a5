// The pieces the browser tests run for real: the OpenVPN test server, development firewalls and
// tarnlink's browser interface, each as its own process on 127.0.0.1. Modelled on lab/lab.sh.
'use strict';

const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '../..');
const build = path.resolve(process.env.TARN_BUILD || path.join(root, 'build'));
const tarnlinkBin = path.join(build, 'src/tarnlink');
const devfirewallBin = path.join(build, 'tools/devfirewall/devfirewall');
const ovpn = path.join(root, 'tools/ovpnserver');

// The lab's accounts: demo signs in with an MFA code, aluno without. The firewall also knows
// avulso, whom the OpenVPN server refuses.
const accounts = {
  demo: { user: 'demo', pass: 'tarnwick-demo', code: '246810' },
  aluno: { user: 'aluno', pass: 'tarnwick-aluno', code: '' },
  avulso: { user: 'avulso', pass: 'tarnwick-avulso', code: '' },
};

const tunAvailable = () => fs.existsSync('/dev/net/tun');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Resolves with the first `count` lines of a child's standard output, or fails if it ends first.
function firstLines(child, count, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const lines = [];
    const rl = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${what}: no start line`)), timeoutMs);
    rl.on('line', (line) => {
      lines.push(line);
      if (lines.length === count) {
        clearTimeout(timer);
        resolve(lines);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code}) before it was ready`));
    });
  });
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => child.once('exit', () => r()));
}

// Process ids below `pid` (children first), read from /proc: a tunnel's OpenVPN must not outlive
// a test whose tarnlink had to be killed.
function descendants(pid) {
  const kids = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(entry));
    } catch {
      // The process ended meanwhile.
    }
  }
  const out = [];
  const walk = (p) => {
    for (const k of kids.get(p) || []) {
      walk(k);
      out.push(k);
    }
  };
  walk(pid);
  return out;
}

async function stopProcess(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const below = descendants(child.pid);
  child.kill('SIGTERM');
  await Promise.race([exited(child), sleep(graceMs)]);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  await exited(child);
  for (const pid of below) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
}

// One development firewall with the given gateways; its certificate is made at start, so each
// firewall has its own fingerprint.
async function startFirewall(dir, name, gateways, extra = []) {
  const config = path.join(dir, `${name}.json`);
  fs.writeFileSync(
    config,
    JSON.stringify({
      accounts: [
        { user: accounts.demo.user, password: accounts.demo.pass, mfa_code: accounts.demo.code },
        { user: accounts.aluno.user, password: accounts.aluno.pass },
        { user: accounts.avulso.user, password: accounts.avulso.pass },
      ],
      gateways,
    }),
  );
  const log = path.join(dir, `${name}.log`);
  const child = spawn(
    devfirewallBin,
    ['--config', config, '--port', '0', '--quiet', '--log', log, ...extra],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const [first, second] = await firstLines(child, 2, 10000, `devfirewall ${name}`);
  const m = /^devfirewall (https:\/\/127\.0\.0\.1:(\d+)) port=\d+ sha256=([0-9a-f]{64})$/.exec(first);
  if (!m) throw new Error(`devfirewall ${name}: unexpected start line ${first}`);
  return {
    child,
    url: m[1],
    hostPort: m[1].replace('https://', ''),
    raw: m[3],
    fp: second.replace(/^certificate SHA-256: /, ''),
    // The requests the firewall answered, oldest first.
    requests() {
      if (!fs.existsSync(log)) return [];
      return fs
        .readFileSync(log, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    },
  };
}

// The lab: one OpenVPN server and three firewalls: one gateway, two gateways, and two gateways
// with slow answers (for the busy guard). Without /dev/net/tun there is no OpenVPN server and the
// tests that need a tunnel skip themselves.
async function startLab() {
  for (const bin of [tarnlinkBin, devfirewallBin]) {
    if (!fs.existsSync(bin)) throw new Error(`${bin} is missing: build it first`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnweb-lab-'));
  const lab = { dir, firewalls: {}, children: [], tunnel: tunAvailable() };
  try {
    let vpnPort = 1;
    if (lab.tunnel) {
      execFileSync(path.join(ovpn, 'make-pki.sh'), [path.join(dir, 'pki')], { stdio: 'ignore' });
      vpnPort = await freePort();
      fs.writeFileSync(
        path.join(dir, 'accounts'),
        [accounts.demo.user, accounts.demo.pass, accounts.demo.code]
          .concat([accounts.aluno.user, accounts.aluno.pass, ''])
          .join('\n') + '\n',
      );
      const vpn = spawn(
        path.join(ovpn, 'start-server.sh'),
        [path.join(dir, 'pki'), path.join(dir, 'vpn'), String(vpnPort), '--accounts',
          path.join(dir, 'accounts')],
        { stdio: 'ignore' },
      );
      lab.children.push(vpn);
      const serverLog = path.join(dir, 'vpn/server.log');
      await until(
        'the OpenVPN server',
        () => {
          if (vpn.exitCode !== null) throw new Error('the OpenVPN server ended at start');
          return fs.existsSync(serverLog) &&
            fs.readFileSync(serverLog, 'utf8').includes('Initialization Sequence Completed');
        },
        30000,
      );
      for (const [file, host] of [['matriz.ovpn', '::'], ['filial.ovpn', '127.0.0.1']]) {
        const text = execFileSync(path.join(ovpn, 'make-client-profile.sh'),
          [path.join(dir, 'pki'), String(vpnPort), host]);
        fs.writeFileSync(path.join(dir, file), text);
      }
    } else {
      fs.writeFileSync(path.join(dir, 'matriz.ovpn'), 'client\n');
      fs.writeFileSync(path.join(dir, 'filial.ovpn'), 'client\n');
    }
    lab.vpnPort = vpnPort;
    const matriz = { name: 'Matriz', address: '::', port: vpnPort, profile_file: 'matriz.ovpn' };
    const filial = { name: 'Filial', address: '127.0.0.1', port: vpnPort, profile_file: 'filial.ovpn' };
    // The second gateway's name carries markup, which the page must show as text.
    const tagged = { ...filial, name: 'Filial <i>B</i>' };
    const layouts = {
      one: [[filial]],
      two: [[matriz, tagged]],
      slow: [[matriz, filial], ['--delay-ms', '1500']],
    };
    for (const [name, [gateways, extra]] of Object.entries(layouts)) {
      const fw = await startFirewall(dir, name, gateways, extra);
      lab.children.push(fw.child);
      lab.firewalls[name] = fw;
    }
  } catch (e) {
    await stopLab(lab);
    throw e;
  }
  return lab;
}

async function stopLab(lab) {
  for (const child of lab.children.reverse()) await stopProcess(child);
  fs.rmSync(lab.dir, { recursive: true, force: true });
}

// tarnlink.exe under Wine in place of the native program, when TARN_WINE_TARNLINK names it:
// TARN_WINE_PREFIX is the Wine prefix (made on first use), TARN_WINE_OPENVPN the test build of
// openvpn.exe and TARN_WINE_INSTALLER, when set, the installer. Wine sets APPDATA, ProgramData
// and Program Files itself, so the settings, the preset and OpenVPN go where the prefix keeps
// them.
const wine = process.env.TARN_WINE_TARNLINK
  ? {
      exe: process.env.TARN_WINE_TARNLINK,
      prefix: path.resolve(process.env.TARN_WINE_PREFIX || path.join(os.tmpdir(), 'tarnweb-wine')),
      openvpn: process.env.TARN_WINE_OPENVPN,
      installer: process.env.TARN_WINE_INSTALLER,
      run: path.join(root, 'scripts/steps/wine.sh'),
      // Where the installer puts the program, as Windows names it.
      installed: 'C:\\Program Files\\Tarnwick VPN\\tarnlink.exe',
    }
  : null;

// Runs a Windows program in the Wine prefix; gives its exit status and its output.
function runWine(args) {
  const r = spawnSync('bash', [wine.run, wine.prefix, ...args], { encoding: 'utf8', timeout: 120000 });
  return { status: r.status, output: (r.stdout || '') + (r.stderr || '') };
}

// Where the installer puts the administrator's preset in the prefix.
function winePresetFile() {
  return path.join(wine.prefix, 'drive_c/ProgramData/Tarnwick VPN/preset.json');
}

// The preset as the installer left it; null when there is none.
function winePreset() {
  const file = winePresetFile();
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
}

// Makes the Wine prefix, puts OpenVPN into its Program Files and gives its settings folder.
function prepareWine() {
  execFileSync('bash', [wine.run, wine.prefix, 'cmd', '/c', 'exit 0'], { stdio: 'ignore' });
  const drive = path.join(wine.prefix, 'drive_c');
  const ovpnDir = path.join(drive, 'Program Files/OpenVPN/bin');
  fs.mkdirSync(ovpnDir, { recursive: true });
  fs.copyFileSync(wine.openvpn, path.join(ovpnDir, 'openvpn.exe'));
  const settings = path.join(drive, 'users', os.userInfo().username, 'AppData/Roaming/Tarnwick VPN');
  fs.rmSync(settings, { recursive: true, force: true });
  return settings;
}

// tarnlink's browser interface with its own settings folder. `config` is written as its saved
// settings first. The browser opener is a no-op stub found first on PATH. Under Wine, `exe`
// names the Windows program to start instead of TARN_WINE_TARNLINK (the installed one, say).
async function startApp(config, { exe } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnweb-app-'));
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const settings = wine ? prepareWine() : path.join(home, 'Tarnwick VPN');
  const configFile = path.join(settings, 'config.json');
  if (config) {
    fs.mkdirSync(settings, { mode: 0o700, recursive: true });
    fs.writeFileSync(configFile, JSON.stringify(config), { mode: 0o600 });
  }
  const env = { ...process.env, APPDATA: home, XDG_CONFIG_HOME: home, HOME: home };
  env.PATH = `${bin}:${process.env.PATH}`;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.TARNLINK_DEBUG;
  const [cmd, args] = wine ? ['bash', [wine.run, wine.prefix, exe || wine.exe]] : [tarnlinkBin, []];
  const child = spawn(cmd, args, { env, cwd: home, stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await firstLines(child, 1, wine ? 60000 : 10000, 'tarnlink');
  const m = /^Tarnwick VPN 1\.0\.0 — (http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]{32}))$/.exec(line);
  if (!m) {
    await stopProcess(child);
    throw new Error(`tarnlink: unexpected start line ${JSON.stringify(line)}`);
  }
  const base = `http://127.0.0.1:${m[2]}`;
  const app = {
    child,
    home,
    url: m[1],
    base,
    token: m[3],
    exited: () => exited(child),
    // The OpenVPN process tarnlink runs for the tunnel, if any.
    openvpnPid() {
      return descendants(child.pid).find((pid) => {
        try {
          return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'openvpn';
        } catch {
          return false;
        }
      });
    },
    config() {
      return fs.existsSync(configFile) ? JSON.parse(fs.readFileSync(configFile, 'utf8')) : null;
    },
    // A call to the UI API from the test itself, as the page would make it, on a connection of
    // its own that is closed afterwards (an idle kept-alive one would hold the server's exit).
    call(route, body) {
      return new Promise((resolve, reject) => {
        const data = body ? JSON.stringify(body) : '';
        const headers = { 'X-Token': m[3], Connection: 'close' };
        if (body) headers['Content-Type'] = 'application/json';
        const req = http.request(
          `${base}/api/${route}`,
          { method: body ? 'POST' : 'GET', headers, agent: false },
          (res) => {
            let text = '';
            res.setEncoding('utf8');
            res.on('data', (c) => (text += c));
            res.on('end', () => {
              try {
                resolve(JSON.parse(text));
              } catch (e) {
                reject(e);
              }
            });
          },
        );
        req.on('error', reject);
        req.end(data);
      });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        // Quit the way the page does, so that a running tunnel is taken down by tarnlink itself.
        try {
          await app.call('quit', {});
        } catch {
          // Not answering any more: stopped below.
        }
        await Promise.race([exited(child), sleep(12000)]);
      }
      await stopProcess(child);
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  return app;
}

module.exports = {
  accounts,
  startLab,
  stopLab,
  startApp,
  until,
  sleep,
  tunAvailable,
  wine,
  runWine,
  winePreset,
  winePresetFile,
};
