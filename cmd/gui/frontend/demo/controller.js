// The demo controller: the page in an ordinary browser, without the program. Behaves like the
// controller closely enough to design and test the page: the same method names, the same State
// shape, the same events and the same refusal texts. api.js loads it only when the page was
// opened without a token; inside the program the page never runs it.
//
// The games and applications are the program's own catalogs (catalog.json beside this file,
// written by vorna-catalog from internal/games and internal/apps; catalog_test keeps it current).
// The account and support methods live in account.js.
//
// Query parameters: view=<screen>, boost=1, auth=1 (accounts on, signed out), account=on
// (accounts on, signed in), update=ready|downloading|required, modal=game|update, rtt=<ms> (ping
// of the first route), servers=<n> (more demo servers), custom=1 (own games and applications
// allowed). The returned hook (window.VB.demo) lets browser tests drive it.
import { accountMethods } from './account.js';

const DEMO_SERVERS = [
  { id: 'fra', name: 'Франкфурт', region: 'DE', routes: [{ name: 'Напрямую', region: 'DE' }, { name: 'Через Дубай', region: 'AE' }] },
  { id: 'msk', name: 'Москва', region: 'RU', routes: [{ name: 'Напрямую', region: 'RU' }, { name: 'Через Хельсинки', region: 'FI' }] },
  { id: 'ams', name: 'Амстердам', region: 'NL', routes: [{ name: 'Напрямую', region: 'NL' }, { name: 'Через Варшаву', region: 'PL' }, { name: 'Через Стамбул', region: 'TR' }] },
  { id: 'ala', name: 'Алматы', region: 'KZ', routes: [{ name: 'Напрямую', region: 'KZ' }] },
];


function pad(n, w) { return String(n).padStart(w || 2, '0'); }
// The journal's text line format: time=… level=… msg=… key=value…, values quoted when they
// hold spaces, quotes or '='.
function logValue(v) {
  const s = String(v);
  return s === '' || /[\s"=\\]/.test(s) ? JSON.stringify(s) : s;
}
function logLine(level, msg, attrs) {
  const d = new Date();
  const off = -d.getTimezoneOffset();
  const tz = (off >= 0 ? '+' : '-') + pad(Math.floor(Math.abs(off) / 60)) + ':' + pad(Math.abs(off) % 60);
  const ts = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:` +
    `${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}${tz}`;
  let line = `time=${ts} level=${level} msg=${logValue(msg)}`;
  for (const [k, v] of Object.entries(attrs || {})) line += ` ${k}=${logValue(v)}`;
  return line;
}

// Loads the catalog and builds the controller. `bridge` lends what the real transport uses too:
// the page's query, how a failure is shaped, and the event emitter.
export async function createDemo({ query, failure, makeEmitter }) {
  const catalog = await (await fetch(new URL('./catalog.json', import.meta.url))).json();
  const events = makeEmitter();
  const BUSY = 'сначала остановите ускорение';
  const rttBase = Number(query.get('rtt')) > 0 ? Number(query.get('rtt')) : 18;
  const serverCount = Math.max(1, Math.min(DEMO_SERVERS.length, Number(query.get('servers')) || 1));
  const custom = query.get('custom') === '1';
  const now = () => Date.now();

  const d = {
    games: catalog.games.map((g) => ({ ...g, running: g.id === 'valorant' })),
    apps: catalog.apps.map((a) => ({ ...a, enabled: a.id === 'discord', running: a.id === 'discord' || a.id === 'chrome' })),
    servers: DEMO_SERVERS.slice(0, serverCount).map((s) => ({ ...s, online: true, builtin: true })),
    selectedGame: 'cs2', selectedServer: 'fra', mode: 'duplicate',
    tunnelTCP: false, pubgLobby: false, autoRoute: true,
    status: { state: 'idle', game: '', server: '', since: 0 },
    appsStatus: { active: false, server: '' },
    appsAvailable: true,
    account: { enabled: false, loggedIn: false, email: '' },
    features: { customGames: custom, customApps: custom, checkUpdate: true },
    update: { checked: true, available: false, version: '', notes: '', size: 0, required: false, state: '', progress: 0 },
    env: { admin: true, windivert: true, version: '0.6.10', settingsPath: '/home/demo/.config/VornaBooster/settings.json' },
    autostart: false, trayOnClose: true,
  };
  if (query.get('account') === 'on') {
    d.account = { enabled: true, loggedIn: true, email: 'player@vorna.gg', since: '2025-02-14T18:30:00Z', computer: 'DEMO-PC' };
  } else if (query.get('auth')) {
    d.account = { enabled: true, loggedIn: false, email: '' };
  }
  const upd = query.get('update');
  if (upd === 'ready' || upd === 'downloading' || upd === 'required') {
    d.update = { checked: true, available: true, version: '0.7.0',
      notes: '- Маршруты поднимаются быстрее\n- Меньше скачков пинга в PUBG\n• Исправления и улучшения',
      size: 14680064, required: upd === 'required', state: upd === 'ready' ? 'ready' : 'downloading',
      progress: upd === 'ready' ? 1 : 0.42 };
  }

  // The account's devices: this computer, seen now, and a laptop seen three hours ago.
  d.devices = [
    { id: 'd1', name: 'Vorna Zever 0.6.10', computer: 'DEMO-PC', ip: '192.0.2.14', since: '2025-02-14T18:30:00Z',
      lastSeen: '', current: true, app: true, state: 'online', game: '', slot: 1 },
    { id: 'd2', name: 'Vorna Zever 0.6.10', computer: 'LAPTOP', ip: '192.0.2.77', since: '2025-03-01T10:00:00Z',
      lastSeen: new Date(now() - 3 * 3600e3).toISOString(), current: false, app: true, state: 'online', game: '', slot: 2 },
  ];

  const logs = [];
  const calls = [];
  const failNext = new Map();
  let auto = true;
  let runStart = 0;
  let statsTimer = null;
  let tx = 0;
  let rx = 0;
  let customSeq = 0;

  function log(level, msg, attrs) {
    const line = logLine(level, msg, attrs);
    logs.push(line);
    if (logs.length > 500) logs.splice(0, logs.length - 500);
    events.emit('log', line);
  }
  const copy = (v) => JSON.parse(JSON.stringify(v));
  function state() {
    const st = copy(d);
    st.regionByServer = d.selectedGame === 'pubg';
    const keys = ['games', 'apps', 'servers', 'selectedGame', 'selectedServer', 'mode', 'tunnelTCP',
      'pubgLobby', 'regionByServer', 'autoRoute', 'status', 'appsStatus', 'appsAvailable', 'account',
      'features', 'update', 'env', 'autostart', 'trayOnClose'];
    const out = {};
    for (const k of keys) out[k] = st[k];
    return out;
  }
  const idle = () => d.status.state === 'idle';
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  function setStatus(s) {
    d.status = s;
    events.emit('status', copy(s));
  }
  // Signing out switches boosting off at once, as the controller does.
  function stopBoost() {
    clearInterval(statsTimer);
    if (d.status.state !== 'idle') setStatus({ state: 'idle', game: '', server: '', since: 0 });
  }
  function server() {
    return d.servers.find((s) => s.id === d.selectedServer) || d.servers[0] || null;
  }
  function enabledApps() { return d.apps.filter((a) => a.enabled); }
  // Relays need access: with accounts on, only a signed-in user's applications ride them.
  const hasAccess = () => !d.account.enabled || d.account.loggedIn;
  function recomputeApps() {
    const on = enabledApps();
    const s = server();
    d.appsStatus = on.length && s && hasAccess()
      ? { active: true, server: s.id, ...(on.some((a) => a.heavy) ? { appsServer: 'Стокгольм' } : {}) }
      : { active: false, server: '' };
    events.emit('appsStatus', copy(d.appsStatus));
  }

  function noise(spread) { return (Math.random() * 2 - 1) * spread; }
  // The demo's tunnel keeps to the first route (the others answer at 190 ms and wait in
  // reserve) and, before any route answers, sends over all of them.
  function pathsFor(s, since, spikes) {
    const elapsed = now() - since;
    const paths = s.routes.map((r, i) => {
      const alive = elapsed >= 800 + 400 * i;
      const base = i === 0 ? rttBase : 190;
      let rtt = 0;
      let loss = 0;
      if (alive) {
        rtt = base + noise(base * 0.06);
        if (spikes && Math.random() < 0.06) rtt += 20 + Math.random() * 60;
        if (spikes && Math.random() < 0.08) loss = Math.random() * 2.5;
      }
      return { name: r.name, addr: `198.51.100.${10 + i}:${51820 + i}`,
        rtt: Math.round(rtt * 1000) / 1000, loss, alive };
    });
    const answered = paths.some((p) => p.alive);
    return paths.map((p, i) => ({ ...p, inUse: !answered || (p.alive && i === 0) }));
  }

  function tick() {
    if (!auto || d.status.state !== 'active') return;
    const s = server();
    if (!s) return;
    const up = (now() - runStart) / 1000;
    tx += 40 + Math.floor(Math.random() * 30);
    rx += 38 + Math.floor(Math.random() * 30);
    events.emit('stats', { paths: pathsFor(s, runStart, true), tx, rx,
      gamePorts: up > 4 ? 1 : 0, tcpConns: up > 2 ? 2 : 0, uptime: up });
  }
  // Running flags and the lists every three seconds, as the controller's ticker does.
  setInterval(() => {
    events.emit('games', copy(d.games));
    events.emit('apps', copy(d.apps));
  }, 3000);
  // The demo update downloads itself.
  setInterval(() => {
    if (d.update.state !== 'downloading') return;
    d.update.progress = Math.min(1, d.update.progress + 0.04);
    if (d.update.progress >= 1) d.update.state = 'ready';
    events.emit('update', copy(d.update));
  }, 1000);

  const methods = {
    GetState: () => state(),
    Logs: () => logs.slice(),
    async Start() {
      if (!idle()) throw new Error(BUSY);
      const g = d.games.find((x) => x.id === d.selectedGame);
      if (!g) throw new Error('выберите игру');
      const s = server();
      if (!s) throw new Error('добавьте и выберите сервер');
      setStatus({ state: 'starting', game: g.id, server: s.id, since: 0 });
      await wait(1100);
      if (d.status.state !== 'starting') return state();
      runStart = now();
      tx = 0;
      rx = 0;
      log('INFO', 'ускорение игры запущено', { game: g.id, server: s.id });
      setStatus({ state: 'active', game: g.id, server: s.id, since: runStart });
      recomputeApps();
      clearInterval(statsTimer);
      statsTimer = setInterval(tick, 1000);
      return state();
    },
    async Stop() {
      if (d.status.state !== 'active' && d.status.state !== 'starting') return state();
      setStatus({ ...d.status, state: 'stopping' });
      clearInterval(statsTimer);
      await wait(500);
      log('INFO', 'ускорение игры остановлено');
      setStatus({ state: 'idle', game: '', server: '', since: 0 });
      recomputeApps();
      return state();
    },
    async TestServer(id) {
      const s = d.servers.find((x) => x.id === id);
      if (!s) throw new Error('сервер не найден');
      await wait(1500);
      const paths = pathsFor(s, now() - 60000, false);
      log('INFO', 'проверка сервера', { server: s.name, paths: paths.length });
      return paths;
    },
    SelectGame(id) {
      if (!idle()) throw new Error(BUSY);
      if (!d.games.some((g) => g.id === id && !g.custom)) throw new Error('игра не найдена');
      d.selectedGame = id;
      return state();
    },
    SelectServer(id) {
      if (!idle()) throw new Error(BUSY);
      if (!d.servers.some((s) => s.id === id)) throw new Error('сервер не найден');
      d.selectedServer = id;
      recomputeApps();
      return state();
    },
    SetMode(mode) {
      if (!idle()) throw new Error(BUSY);
      if (mode !== 'duplicate' && mode !== 'best') throw new Error('неизвестный режим');
      d.mode = mode;
      return state();
    },
    SetTunnelTCP(on) { if (!idle()) throw new Error(BUSY); d.tunnelTCP = on; return state(); },
    SetPUBGLobby(on) { if (!idle()) throw new Error(BUSY); d.pubgLobby = on; return state(); },
    SetAutoRoute(on) { if (!idle()) throw new Error(BUSY); d.autoRoute = on; return state(); },
    SetAutostart(on) { d.autostart = on; log('INFO', 'автозапуск с системой', { on }); return state(); },
    SetTrayOnClose(on) { d.trayOnClose = on; return state(); },
    SetAppEnabled(id, on) {
      const a = d.apps.find((x) => x.id === id);
      if (!a) throw new Error('приложение не найдено');
      a.enabled = on;
      recomputeApps();
      return state();
    },
    async RestartApp(id) {
      const a = d.apps.find((x) => x.id === id);
      if (!a) throw new Error('приложение не найдено');
      await wait(800);
      log('INFO', 'приложение перезапущено', { app: id });
      return null;
    },
    SaveGame(r) {
      if (!d.features.customGames) throw new Error('добавление своих игр пока недоступно');
      const id = `own${++customSeq}`;
      d.games.push({ id, name: r.name, short: r.name.slice(0, 3).toUpperCase(), genre: 'Своя игра',
        processes: r.processes, colors: ['#ff7a2e', '#1a120c'], custom: true, running: false });
      return state();
    },
    SaveApp(r) {
      if (!d.features.customApps) throw new Error('добавление своих приложений пока недоступно');
      const id = `own${++customSeq}`;
      d.apps.push({ id, name: r.name, short: r.name.slice(0, 2), processes: r.processes, color: '#8a8f98',
        custom: true, heavy: false, voice: false, enabled: true, running: false });
      recomputeApps();
      return state();
    },
    DeleteGame(id) {
      if (d.status.state !== 'idle' && d.status.game === id) throw new Error(BUSY);
      d.games = d.games.filter((g) => !(g.custom && g.id === id));
      if (d.selectedGame === id) d.selectedGame = '';
      return state();
    },
    DeleteApp(id) {
      d.apps = d.apps.filter((a) => !(a.custom && a.id === id));
      recomputeApps();
      return state();
    },
    RunningProcesses: () => ['Discord.exe', 'chrome.exe', 'explorer2.exe', 'obs64.exe', 'steam.exe',
      'steamwebhelper.exe', 'Telegram.exe', 'VALORANT-Win64-Shipping.exe'],
    async CheckUpdate() {
      await wait(600);
      d.update.checked = true;
      events.emit('update', copy(d.update));
      return state();
    },
    async InstallUpdate() {
      if (d.update.state !== 'ready') throw new Error('обновление ещё не готово');
      d.update.state = 'installing';
      events.emit('update', copy(d.update));
      await wait(1500);
      d.update.state = 'error';
      d.update.error = 'Демо-режим: обновление не устанавливается.';
      events.emit('update', copy(d.update));
      return state();
    },
    ...accountMethods({ d, events, state, log, copy, recomputeApps, stopBoost }),
    WindowMinimise() { return null; },
    WindowToggleMaximise() { return null; },
    WindowStartDrag() { return null; },
    CloseWindow() { return null; },
  };

  // As after the controller's first reconcile: enabled applications already ride a tunnel.
  d.appsStatus = enabledApps().length && server() && hasAccess() ? { active: true, server: server().id } : { active: false, server: '' };
  log('INFO', 'Vorna Zever запущен', { version: d.env.version, settings: d.env.settingsPath });
  log('INFO', 'встроенные серверы', { count: d.servers.length });
  if (query.get('boost') === '1') setTimeout(() => { methods.Start().catch(() => {}); }, 300);

  const transport = {
    call(method, args) {
      calls.push({ method, args: copy(args) });
      const forced = failNext.get(method);
      if (forced !== undefined) {
        failNext.delete(method);
        return Promise.reject(failure(forced, state()));
      }
      const fn = methods[method];
      if (!fn) return Promise.reject(failure(`неизвестный метод ${method}`));
      return Promise.resolve().then(() => fn(...args)).then(
        (r) => (r === undefined ? null : r),
        (e) => { throw failure(e && e.message, state()); });
    },
    subscribe: events.subscribe,
  };

  // Handle for browser tests and design work: drive the demo controller from outside.
  const hook = {
    emit: (name, data) => events.emit(name, data),
    pause() { auto = false; },
    resume() { auto = true; },
    failNext(method, text) { failNext.set(method, text); },
    // The controller methods called so far with their arguments, in order (a test checks
    // what was sent, and what never was).
    calls: () => calls.slice(),
    log: (level, msg, attrs) => log(level, msg, attrs),
    set(patch) { Object.assign(d, copy(patch)); return state(); },
    state,
  };
  return { transport, hook };
}

