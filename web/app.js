'use strict';

// The page talks only to its own server's API; the token comes from the address it was opened on.
const token = new URLSearchParams(location.search).get('t') || '';
const LANGS = ['pt', 'en', 'es'];

// Each message in the order of LANGS.
const T = {
  srvTitle: ['Conectar a um firewall', 'Connect to a firewall', 'Conectarse a un firewall'],
  srvLabel: ['Firewall', 'Firewall', 'Firewall'],
  next: ['Continuar', 'Continue', 'Continuar'],
  fpWarn: [
    'Primeiro acesso a este firewall. Confira se a impressão digital do certificado (SHA-256) abaixo é a mesma informada pelo administrador.',
    'First connection to this firewall. Check that the certificate fingerprint (SHA-256) below matches the one provided by your administrator.',
    'Primera conexión a este firewall. Compruebe que la huella digital del certificado (SHA-256) que aparece abajo coincide con la que le proporcionó su administrador.',
  ],
  fpChanged: [
    'ATENÇÃO: o certificado deste firewall MUDOU desde a última conexão. Só confie se o administrador confirmou a troca.',
    "WARNING: this firewall's certificate CHANGED since the last connection. Only trust it if your administrator confirmed the change.",
    'ATENCIÓN: el certificado de este firewall CAMBIÓ desde la última conexión. Confíe en él solo si su administrador confirmó el cambio.',
  ],
  trust: ['Confiar e continuar', 'Trust and continue', 'Confiar y continuar'],
  cancel: ['Cancelar', 'Cancel', 'Cancelar'],
  change: ['alterar', 'change', 'cambiar'],
  user: ['Usuário', 'Username', 'Usuario'],
  pass: ['Senha', 'Password', 'Contraseña'],
  code: ['Código MFA (6 dígitos)', 'MFA code (6 digits)', 'Código MFA (6 dígitos)'],
  login: ['Entrar', 'Sign in', 'Iniciar sesión'],
  gateway: ['Gateway', 'Gateway', 'Puerta de enlace'],
  connect: ['Conectar', 'Connect', 'Conectar'],
  disconnect: ['Desconectar', 'Disconnect', 'Desconectar'],
  logout: ['Sair da conta', 'Sign out', 'Cerrar sesión'],
  logs: ['Registro da conexão', 'Connection log', 'Registro de la conexión'],
  report: ['Salvar diagnóstico', 'Save diagnostics', 'Guardar diagnóstico'],
  quit: ['Fechar o Tarnwick VPN', 'Quit Tarnwick VPN', 'Salir de Tarnwick VPN'],
  forget: ['Esquecer este firewall', 'Forget this firewall', 'Olvidar este firewall'],
  autostart: ['Iniciar com o sistema', 'Start at sign-in', 'Iniciar al iniciar sesión'],
  byPolicy: [
    'O firewall, o idioma ou o início com o sistema são definidos pela política do administrador.',
    "The firewall, the language or starting at sign-in are set by your administrator's policy.",
    'El firewall, el idioma o el inicio al iniciar sesión los establece la directiva del administrador.',
  ],
  vip: ['IP na VPN', 'VPN IP', 'IP en la VPN'],
  dur: ['Conectado há', 'Connected for', 'Conectado desde hace'],
  rx: ['Recebido', 'Received', 'Recibido'],
  tx: ['Enviado', 'Sent', 'Enviado'],
  rate: [
    'Taxa nos últimos 2 minutos',
    'Rate over the last 2 minutes',
    'Tasa en los últimos 2 minutos',
  ],
  rateIn: ['recebendo', 'receiving', 'recibiendo'],
  rateOut: ['enviando', 'sending', 'enviando'],
  idle: ['Desconectado', 'Disconnected', 'Desconectado'],
  connecting: ['Conectando…', 'Connecting…', 'Conectando…'],
  connected: ['Conectado', 'Connected', 'Conectado'],
  reconnecting: ['Reconectando…', 'Reconnecting…', 'Reconectando…'],
  retryAt: ['Nova tentativa às {t}', 'Next attempt at {t}', 'Nuevo intento a las {t}'],
  disconnecting: ['Desconectando…', 'Disconnecting…', 'Desconectando…'],
  error: ['Falha na conexão', 'Connection failed', 'Error de conexión'],
  elev: [
    'Autorize a elevação de privilégio, se solicitado.',
    'Approve the privilege prompt if asked.',
    'Autorice la elevación de privilegios si se le solicita.',
  ],
  needCode: [
    'Informe um novo código MFA para continuar.',
    'Enter a new MFA code to continue.',
    'Introduzca un nuevo código MFA para continuar.',
  ],
  signedAs: ['conectado como', 'signed in as', 'sesión iniciada como'],
  noGw: [
    'Nenhum gateway SSL VPN disponível para você.',
    'No SSL VPN gateway available to you.',
    'No tiene ninguna puerta de enlace SSL VPN disponible.',
  ],
  closed: [
    'O Tarnwick VPN foi fechado. Você pode fechar esta aba.',
    'Tarnwick VPN has quit. You can close this tab.',
    'Tarnwick VPN se ha cerrado. Puede cerrar esta pestaña.',
  ],
  confirmForget: [
    'Esquecer o firewall e o certificado confiável?',
    'Forget the firewall and its trusted certificate?',
    '¿Olvidar el firewall y su certificado de confianza?',
  ],
};

const ACTIVE = ['connecting', 'connected', 'reconnecting', 'disconnecting'];
// The throughput chart spans two minutes. Each rate is averaged over about four seconds, because
// OpenVPN reports its byte counts only every two seconds while the page polls every second.
const RATE_SPAN = 120000;
const RATE_AVERAGE = 4500;
const CHART_W = 240;
const CHART_H = 48;
// How long a poll may wait for its answer; the server gives up on a request after 10 s as well.
const POLL_TIMEOUT = 10000;
// The report waits for OpenVPN's version (at most 5 s) and the firewall's check (at most 8 s).
const REPORT_TIMEOUT = 30000;

let lang = pickLang(navigator.language);
let st = null;
let pendingFp = null;
let busy = false;
let langSet = false;
let editServer = false;
// The next scheduled poll. Polls never overlap: one answer is drawn before the next request is
// sent, so an older state can never be drawn over a newer one.
let timer = 0;
let polling = null;
let pollAgain = null;
let closed = false;
// Byte counts of the current connection as the polls saw them: {t (ms), bytesIn, bytesOut}.
let counts = [];
let countsSince = null;
// The last element the user had focus on, so that focus can follow when a redraw hides it.
let lastFocus = null;
// Counts the starts and ends of changes to the start-at-sign-in box. The answer to a poll sent
// before the latest one may tell of the entry as it was before the change, and leaves the box
// as the user set it.
let autostartChanges = 0;

const $ = (id) => document.getElementById(id);
const shown = (el) => el && el.isConnected && el.getClientRects().length > 0;
const usable = (el) => shown(el) && !el.disabled;
// The poll fills the address and user fields when they are empty, but not under the user's
// fingers: a field being cleared to type another value is left empty.
const fillable = (el) => !el.value && document.activeElement !== el;

function pickLang(tag) {
  const l = (tag || 'pt').slice(0, 2).toLowerCase();
  return LANGS.includes(l) ? l : 'pt';
}

function L(key) {
  const texts = T[key];
  if (!texts) return key;
  return texts[LANGS.indexOf(lang)] || texts[0];
}

// Writes only on a change: the state line is a live region, and rewriting the same text every
// second would have it read out again.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function show(el, on) {
  el.hidden = !on;
}

function i18n() {
  document.documentElement.lang = lang === 'pt' ? 'pt-BR' : lang;
  for (const el of document.querySelectorAll('[data-i]')) setText(el, L(el.dataset.i));
  $('lang').value = lang;
}

function view(name) {
  for (const v of ['server', 'login', 'conn']) show($('v-' + v), v === name);
}

async function api(path, body) {
  const opts = { method: body ? 'POST' : 'GET', headers: { 'X-Token': token } };
  if (body) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  } else {
    // The polls are the only reads, and the next one waits for this one: an answer that never
    // comes (a server that hangs) must not stop the polling for good.
    opts.signal = AbortSignal.timeout(POLL_TIMEOUT);
  }
  const res = await fetch('/api/' + path, opts);
  let data;
  try {
    data = await res.json();
  } catch {
    data = {};
  }
  if (!res.ok) throw new Error((data && data.error) || res.statusText || String(res.status));
  return data;
}

function fmtBytes(n) {
  if (!n) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 ? String(Math.round(n)) : n.toFixed(1)) + ' ' + units[i];
}

function fmtDur(since) {
  const secs = Math.max(0, Math.floor((Date.now() - new Date(since).getTime()) / 1000)) || 0;
  const h = Math.floor(secs / 3600);
  const m = Math.floor((secs % 3600) / 60);
  const s = secs % 60;
  const two = (v) => String(v).padStart(2, '0');
  return (h > 0 ? h + 'h ' : '') + two(m) + 'm ' + two(s) + 's';
}

// The time of day of an RFC 3339 moment on this computer's clock, as hh:mm:ss.
function fmtClock(at) {
  const d = new Date(at);
  const two = (v) => String(v).padStart(2, '0');
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

const bare = (server) => (server || '').replace(/^https:\/\//, '');
// An address followed by its port; an IPv6 address goes in brackets, as in a URL, so that its
// last group cannot be read as the port.
const hostPort = (address, port) =>
  `${address.includes(':') && !address.startsWith('[') ? `[${address}]` : address}:${port}`;

// What the administrator's policy sets is shown and cannot be changed; the note says why. The
// policy does not change while the interface runs, so a control once fixed stays fixed.
function showPolicy(policy) {
  const fixed = [
    [$('lang'), policy.lang],
    [$('btnChange'), policy.server],
    [$('btnForget'), policy.server],
    [$('autostart'), policy.autostart],
  ];
  for (const [el, on] of fixed) {
    if (!on) continue;
    el.disabled = true;
    el.setAttribute('aria-describedby', 'policyNote');
  }
  show($('btnForget'), !policy.server);
  show($('policyNote'), !!(policy.lang || policy.server || policy.autostart));
}

function render() {
  if (!st) return;
  showPolicy(st.policy || {});
  const s = st.status || {};
  setText($('ver'), 'v' + (st.version || ''));
  const active = ACTIVE.includes(s.state);

  if (!st.server || editServer) {
    view('server');
    return keepFocus();
  }
  if (!st.logged_in && !active) {
    view('login');
    setText($('srvName'), bare(st.server));
    if (fillable($('user')) && st.user) $('user').value = st.user;
    return keepFocus();
  }
  view('conn');

  const dot = $('dot');
  const dotClass = 'dot ' + (s.state || 'idle');
  if (dot.className !== dotClass) dot.className = dotClass;
  setText($('stText'), L(s.state || 'idle'));

  const gws = Array.isArray(st.gateways) ? st.gateways : [];
  let sub = '';
  if (st.logged_in && gws.length === 0) sub = L('noGw');
  else if (s.need_code) sub = L('needCode');
  else if (s.state === 'error') sub = s.last_error || '';
  else if (s.retry_at && (s.state === 'connecting' || s.state === 'reconnecting'))
    sub = L('retryAt').replace('{t}', fmtClock(s.retry_at));
  else if (s.state === 'connecting') sub = L('elev');
  else if (s.gateway) sub = s.gateway + (s.remote ? ' · ' + s.remote : '');
  setText($('stSub'), sub);

  const gw = $('gw');
  if (gw.options.length !== gws.length) {
    gw.replaceChildren(
      ...gws.map((g) => {
        const label = g.address ? `${g.name} (${hostPort(g.address, g.port)})` : g.name;
        return new Option(label, g.name, false, g.name === st.gateway);
      }),
    );
  }
  show($('gwRow'), !active && gws.length >= 2);

  const code2Row = $('code2Row');
  show(code2Row, !!s.need_code || (!!st.mfa && !active && code2Row.dataset.want === '1'));

  const connected = s.state === 'connected';
  show($('stats'), connected);
  if (connected) {
    setText($('sIp'), s.local_ip || '—');
    setText($('sDur'), fmtDur(s.since));
    setText($('sIn'), fmtBytes(s.bytes_in));
    setText($('sOut'), fmtBytes(s.bytes_out));
    drawRates();
  }

  const btnConnect = $('btnConnect');
  show(btnConnect, !active);
  btnConnect.disabled = !st.logged_in || gws.length === 0 || busy === btnConnect;
  show($('btnDisconnect'), active);
  setText($('who'), st.user ? L('signedAs') + ' ' + st.user : '');
  keepFocus();
}

// Keeps the byte counts of the polls while connected, for two minutes and the averaging window
// before them. A new connection (another start time) or counts that went down start over.
function trackCounts(t, s) {
  if (s.state !== 'connected') {
    counts = [];
    countsSince = null;
    return;
  }
  const sample = { t, bytesIn: Number(s.bytes_in) || 0, bytesOut: Number(s.bytes_out) || 0 };
  let last = counts[counts.length - 1];
  const fell = last && (sample.bytesIn < last.bytesIn || sample.bytesOut < last.bytesOut);
  if (s.since !== countsSince || fell) {
    counts = [];
    countsSince = s.since;
    last = undefined;
  }
  if (last && t <= last.t) return;
  counts.push(sample);
  while (counts.length > 2 && counts[1].t < t - RATE_SPAN - RATE_AVERAGE) counts.shift();
}

// The rates in bytes per second at each kept poll after the first: the bytes counted since the
// oldest poll inside the averaging window before it (at least the poll just before).
function rates() {
  const out = [];
  let j = 0;
  for (let i = 1; i < counts.length; i++) {
    const c = counts[i];
    while (j < i - 1 && counts[j].t < c.t - RATE_AVERAGE) j++;
    const secs = (c.t - counts[j].t) / 1000;
    out.push({
      t: c.t,
      rin: (c.bytesIn - counts[j].bytesIn) / secs,
      rout: (c.bytesOut - counts[j].bytesOut) / secs,
    });
  }
  return out;
}

const fmtRate = (n) => fmtBytes(n) + '/s';

// Draws both rates over the last two minutes, the newest at the right edge, scaled to the
// highest rate shown. The chart's size is fixed by the style sheet, so drawing never moves the
// page.
function drawRates() {
  const pts = rates();
  const now = pts.length ? pts[pts.length - 1].t : 0;
  const shown = pts.filter((p) => p.t >= now - RATE_SPAN);
  const top = Math.max(1, ...shown.map((p) => Math.max(p.rin, p.rout)));
  const path = (key) =>
    shown
      .map((p, i) => {
        const x = CHART_W - ((now - p.t) / RATE_SPAN) * CHART_W;
        const y = CHART_H - 2 - (p[key] / top) * (CHART_H - 4);
        return (i ? 'L' : 'M') + x.toFixed(1) + ' ' + y.toFixed(1);
      })
      .join(' ');
  const dIn = path('rin');
  const dOut = path('rout');
  if ($('rateIn').getAttribute('d') !== dIn) $('rateIn').setAttribute('d', dIn);
  if ($('rateOut').getAttribute('d') !== dOut) $('rateOut').setAttribute('d', dOut);
  const last = shown[shown.length - 1] || { rin: 0, rout: 0 };
  setText($('rIn'), fmtRate(last.rin));
  setText($('rOut'), fmtRate(last.rout));
  const label =
    `${L('rate')}: ${L('rateIn')} ${fmtRate(last.rin)}, ` +
    `${L('rateOut')} ${fmtRate(last.rout)}`;
  if ($('rateChart').getAttribute('aria-label') !== label) {
    $('rateChart').setAttribute('aria-label', label);
  }
}

// When a redraw hides the element that had the focus (a button that just did its work, a view
// that was left), keyboard users would be thrown back to the top of the page; the focus moves
// to the first thing to do in the view that is shown instead. An element that is still shown is
// left alone: the user moved away from it on purpose (to select the fingerprint, say).
function keepFocus() {
  const active = document.activeElement;
  if ((active && active !== document.body) || !lastFocus || shown(lastFocus)) return;
  const next = ['btnTrust', 'server', 'user', 'pass', 'btnConnect', 'btnDisconnect', 'btnLogout']
    .map($)
    .find((el) => usable(el) && !(el.id === 'user' && el.value && usable($('pass'))));
  if (next) next.focus();
}

// Asks for a poll now and resolves once a poll that started after the call has been drawn. While
// one is under way, the callers that come meanwhile share a single poll right after it.
function refresh() {
  if (closed) return Promise.resolve();
  if (!polling) return startPoll();
  if (!pollAgain) {
    pollAgain = polling.then(() => {
      pollAgain = null;
      return startPoll();
    });
  }
  return pollAgain;
}

function startPoll() {
  clearTimeout(timer);
  polling = poll().finally(() => {
    polling = null;
    if (!closed && !pollAgain) timer = setTimeout(refresh, 1000);
  });
  return polling;
}

async function poll() {
  if (closed) return;
  const changes = autostartChanges;
  try {
    st = await api('state');
    trackCounts(performance.now(), st.status || {});
    if (!langSet) {
      langSet = true;
      if (LANGS.includes(st.lang) && st.lang !== lang) {
        lang = st.lang;
        i18n();
      }
    }
    if (fillable($('server')) && st.server) $('server').value = bare(st.server);
    render();
    const box = $('autostart');
    if (changes === autostartChanges && busy !== box) box.checked = st.autostart === true;
    if ($('logBox').open) {
      const lines = await api('logs');
      if (Array.isArray(lines)) {
        const box = $('logs');
        const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
        setText(box, lines.join('\n'));
        if (atEnd) box.scrollTop = box.scrollHeight;
      }
    }
  } catch {
    // A failed poll leaves the page as it is; the next one tries again.
  }
}

function clearErr() {
  setText($('err'), '');
  show($('err'), false);
}

function showErr(e) {
  $('err').textContent = e && e.message ? e.message : String(e);
  show($('err'), true);
}

async function withBusy(btn, action) {
  if (busy) return undefined;
  busy = btn;
  const hadFocus = document.activeElement === btn;
  btn.disabled = true;
  clearErr();
  let result;
  try {
    result = await action();
  } catch (e) {
    showErr(e);
  } finally {
    busy = false;
    btn.disabled = false;
    // A disabled button may have dropped the focus; it goes back where the user left it.
    if (hadFocus && document.activeElement === document.body && usable(btn)) btn.focus();
    await refresh();
  }
  return result;
}

// The fingerprint is read in groups of four octets, two groups to a line: a line breaks only
// between groups, so no octet is ever cut in two, and the text stays the same when copied.
function showFp(fp) {
  const octets = (fp || '').split(':');
  const groups = [];
  for (let i = 0; i < octets.length; i += 4) {
    const group = document.createElement('span');
    group.textContent = octets.slice(i, i + 4).join(':') + (i + 4 < octets.length ? ':' : '');
    groups.push(group, document.createElement('wbr'));
  }
  const lines = document.createElement('span');
  lines.append(...groups);
  $('fp').replaceChildren(lines);
}

function hideFp() {
  show($('fpBox'), false);
  show($('srvRow'), true);
}

async function doServer() {
  const r = await api('server', { server: $('server').value });
  if (r.trusted) {
    pendingFp = null;
    editServer = false;
    hideFp();
    return;
  }
  pendingFp = r;
  editServer = true;
  showFp(r.fp);
  const warn = $('fpWarn');
  warn.dataset.i = r.changed ? 'fpChanged' : 'fpWarn';
  warn.textContent = L(warn.dataset.i);
  show($('fpBox'), true);
  show($('srvRow'), false);
}

async function doTrust() {
  if (!pendingFp) return;
  await api('trust', { server: pendingFp.server, fp: pendingFp.raw });
  pendingFp = null;
  editServer = false;
  hideFp();
}

function doFpCancel() {
  pendingFp = null;
  if (st && st.server) editServer = false;
  hideFp();
  render();
}

function doChange() {
  editServer = true;
  if (st) $('server').value = bare(st.server);
  render();
  $('server').focus();
}

async function doLogin() {
  const r = await api('login', {
    user: $('user').value.trim(),
    pass: $('pass').value,
    code: $('code').value.trim(),
  });
  if (r.mfa_required) {
    show($('codeRow'), true);
    $('code').focus();
    return r;
  }
  $('pass').value = '';
  $('code').value = '';
  show($('codeRow'), false);
  await refresh();
  return r;
}

async function login() {
  const r = await withBusy($('btnLogin'), doLogin);
  if (r && Array.isArray(r.gateways) && r.gateways.length === 1) await connect();
}

async function doConnect() {
  const code2Row = $('code2Row');
  const r = await api('connect', { gateway: $('gw').value, code: $('code2').value.trim() });
  if (r.need_code) {
    code2Row.dataset.want = '1';
    show(code2Row, true);
    $('code2').focus();
    return;
  }
  $('code2').value = '';
  delete code2Row.dataset.want;
}

const connect = () => withBusy($('btnConnect'), doConnect);

function onCode2() {
  const v = $('code2').value.trim();
  if (!st || !st.status || !st.status.need_code || v.length !== 6) return;
  clearErr();
  api('code', { code: v })
    .then(() => {
      $('code2').value = '';
      refresh();
    })
    .catch(showErr);
}

function forget() {
  if (!confirm(L('confirmForget'))) return;
  withBusy($('btnForget'), async () => {
    await api('forget', {});
    $('server').value = '';
    $('user').value = '';
  });
}

// The report comes only with the token in a header, so the page fetches it and hands the browser
// a file of its own to save, under the name the server gave it.
async function saveReport() {
  const res = await fetch('/api/report', {
    headers: { 'X-Token': token },
    signal: AbortSignal.timeout(REPORT_TIMEOUT),
  });
  if (!res.ok) {
    let data = {};
    try {
      data = await res.json();
    } catch {
      // Not JSON: the status says it.
    }
    throw new Error((data && data.error) || res.statusText || String(res.status));
  }
  const blob = await res.blob();
  const named = /filename="([^"]+)"/.exec(res.headers.get('Content-Disposition') || '');
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = named ? named[1] : 'tarnwick-diagnostics.txt';
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  // The browser has taken the file once the click's task is over.
  setTimeout(() => URL.revokeObjectURL(link.href), 0);
}

// The box shows the user's change at once. The system keeps the choice; when it refuses, the
// error is shown as for any action and the box goes back to what it was.
async function setAutostart() {
  const box = $('autostart');
  const on = box.checked;
  const done = await withBusy(box, async () => {
    autostartChanges++;
    try {
      await api('autostart', { on: on ? '1' : '0' });
    } finally {
      autostartChanges++;
    }
    return true;
  });
  if (!done) box.checked = !on;
}

async function quit() {
  try {
    await api('quit', {});
  } catch {
    // The page closes all the same.
  }
  closed = true;
  clearTimeout(timer);
  const card = document.createElement('main');
  card.className = 'card';
  const text = document.createElement('p');
  text.setAttribute('role', 'status');
  text.textContent = L('closed');
  card.append(text);
  document.querySelector('.wrap').replaceChildren(card);
}

function onEnter(id, fn) {
  $(id).addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      fn();
    }
  });
}

$('lang').addEventListener('change', () => {
  lang = pickLang($('lang').value);
  i18n();
  render();
  api('lang', { lang }).catch(() => {});
});

const serverAction = () => withBusy($('btnServer'), doServer);
$('btnServer').addEventListener('click', serverAction);
onEnter('server', serverAction);
$('btnTrust').addEventListener('click', () => withBusy($('btnTrust'), doTrust));
$('btnFpCancel').addEventListener('click', doFpCancel);
$('btnChange').addEventListener('click', doChange);
$('btnLogin').addEventListener('click', login);
onEnter('pass', login);
onEnter('code', login);
$('btnConnect').addEventListener('click', connect);
onEnter('code2', () => {
  if (usable($('btnConnect'))) connect();
});
$('code2').addEventListener('input', onCode2);
$('btnDisconnect').addEventListener('click', () =>
  withBusy($('btnDisconnect'), () => api('disconnect', {})),
);
$('btnLogout').addEventListener('click', () => withBusy($('btnLogout'), () => api('logout', {})));
$('btnForget').addEventListener('click', forget);
$('btnReport').addEventListener('click', () => withBusy($('btnReport'), saveReport));
$('btnQuit').addEventListener('click', quit);
$('autostart').addEventListener('change', setAutostart);
$('logBox').addEventListener('toggle', refresh);
document.addEventListener('focusin', (e) => {
  if (e.target instanceof HTMLElement) lastFocus = e.target;
});

i18n();
refresh();
