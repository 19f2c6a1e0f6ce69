/*
 * api.js — the page's bridge to the VornaBoost controller, and a demo controller for working
 * on the page in an ordinary browser.
 *
 * ─── Bridge protocol (page ⇄ desktop shell) ─────────────────────────────────────────────────
 * The shell serves the page over HTTP on 127.0.0.1 and opens the page with ?token=<hex>.
 * The page connects to   ws://<same host:port>/bridge?token=<hex>   (wss:// on an https page).
 * A connection without the right token is refused by the shell. Every message is one JSON
 * text frame.
 *
 *   page → shell   {"id": <number>, "method": "<Method>", "args": [ ... ]}
 *   shell → page   {"id": <same>, "result": <json>}                         success
 *                  {"id": <same>, "error": "<text>"}                        failure
 *                  {"id": <same>, "result": <State>, "error": "<text>"}     a (State, error) method
 *                                                                             that failed
 *   shell → page   {"event": "<name>", "data": <json>}                      controller event
 *
 * Ids are chosen by the page, unique per connection; answers may come in any order and several
 * calls may be in flight. "error" absent or "" means success. <Method> is the exported name of
 * the controller's bound method (GetState, Start, SelectGame, …), plus the shell's own window
 * operations WindowMinimise, WindowToggleMaximise and WindowStartDrag (a press on the empty
 * title bar: the shell starts moving the frameless window). Argument lists are positional, exactly as
 * the methods take them (see OPS below).
 *
 * Without a token the page runs the demo controller below. With one it belongs to the program
 * and never pretends: it keeps knocking (every 200 ms, then every second) until the shell lets
 * it in, and window.VB.stalled resolves once 3 s have gone by without an answer (a refused
 * token counts as no answer) so the page can say that the program is not answering. A socket
 * that drops later is reopened every second; calls made meanwhile fail with a plain Russian
 * sentence, and the page hears a local "bridge" event ({connected: bool}) so it can re-read
 * the state and the journal once the shell is back.
 *
 * ─── What the page gets ─────────────────────────────────────────────────────────────────────
 * window.VB.ready resolves to the API (for the shell, only once it answers): one promise-returning function per operation (OPS),
 * on(event, handler) → unsubscribe, win.{minimise, toggleMaximise, close}, mode ("shell" or
 * "demo") and query (the page's URL parameters). A failed call rejects with an Error whose
 * message has any leading "Error:" removed; when the controller also sent its state, the error
 * carries it as .state.
 *
 * Demo query parameters: view=<screen>, boost=1, auth=1 (accounts on, signed out),
 * account=on (accounts on, signed in), update=ready|downloading|required, modal=game|update,
 * rtt=<ms> (ping of the first route), servers=<n> (more demo servers), custom=1 (own games and
 * applications allowed). window.VB.demo exposes the demo controller to browser tests.
 */
(function () {
  'use strict';

  const query = new URLSearchParams(location.search);
  const CONNECT_MS = 3000;
  const LOST = 'Нет связи с программой Vorna Zever. Перезапустите её, если это не пройдёт само.';

  function cleanError(text) {
    return String(text == null ? '' : text).replace(/^Error:\s*/, '');
  }
  function failure(text, state) {
    const e = new Error(cleanError(text) || 'Неизвестная ошибка');
    if (state && typeof state === 'object' && Array.isArray(state.games)) e.state = state;
    return e;
  }

  // Page operation → [controller method, argument shaper]. The shapers force the types the
  // controller's methods declare, so a missing value never reaches it as null/undefined.
  const str = (v) => (v == null ? '' : String(v));
  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  const none = () => [];
  const one = (a) => [str(a)];
  const flag = (a) => [!!a];
  const record = (r) => [{ id: str(r && r.id), name: str(r && r.name),
    processes: Array.isArray(r && r.processes) ? r.processes.map(str) : [] }];
  const OPS = {
    getState: ['GetState', none],
    selectGame: ['SelectGame', one],
    selectServer: ['SelectServer', one],
    setMode: ['SetMode', one],
    setTunnelTCP: ['SetTunnelTCP', flag],
    setPUBGLobby: ['SetPUBGLobby', flag],
    setAutoRoute: ['SetAutoRoute', flag],
    setAutostart: ['SetAutostart', flag],
    setTrayOnClose: ['SetTrayOnClose', flag],
    login: ['Login', (e, p) => [str(e), str(p)]],
    register: ['Register', (e, p) => [str(e), str(p)]],
    verify: ['Verify', (e, c) => [str(e), str(c)]],
    resendCode: ['ResendCode', (e, reset) => [str(e), !!reset]],
    forgotPassword: ['ForgotPassword', one],
    resetPassword: ['ResetPassword', (e, c, p) => [str(e), str(c), str(p)]],
    authProviders: ['AuthProviders', none],
    loginBrowser: ['LoginBrowser', one],
    cancelBrowserLogin: ['CancelBrowserLogin', none],
    confirmBrowserLogin: ['ConfirmBrowserLogin', (yes) => [!!yes]],
    logout: ['Logout', none],
    devices: ['Devices', none],
    logoutOthers: ['LogoutOthers', none],
    changePassword: ['ChangePassword', (c, n) => [str(c), str(n)]],
    changeEmail: ['ChangeEmail', (e, p) => [str(e), str(p)]],
    confirmEmail: ['ConfirmEmail', one],
    refreshAccount: ['RefreshAccount', none],
    setAppEnabled: ['SetAppEnabled', (id, on) => [str(id), !!on]],
    restartApp: ['RestartApp', one],
    saveApp: ['SaveApp', record],
    saveGame: ['SaveGame', record],
    deleteApp: ['DeleteApp', one],
    deleteGame: ['DeleteGame', one],
    runningProcesses: ['RunningProcesses', none],
    testServer: ['TestServer', one],
    checkUpdate: ['CheckUpdate', none],
    installUpdate: ['InstallUpdate', none],
    start: ['Start', none],
    stop: ['Stop', none],
    logs: ['Logs', none],
    supportChat: ['SupportChat', none],
    supportChats: ['SupportChats', none],
    supportOpen: ['SupportOpen', (n) => [num(n)]],
    supportStart: ['SupportStart', (t, m, log) => [str(t), str(m), !!log]],
    supportSend: ['SupportSend', (n, m, r) => [num(n), str(m), num(r)]],
    supportSendImage: ['SupportSendImage', (n, d, c, r) => [num(n), str(d), str(c), num(r)]],
    supportSendLog: ['SupportSendLog', (n) => [num(n)]],
    supportRead: ['SupportRead', (n, upTo) => [num(n), num(upTo)]],
    supportTyping: ['SupportTyping', (n) => [num(n)]],
    supportRate: ['SupportRate', (n, r) => [num(n), str(r)]],
    supportReopen: ['SupportReopen', (n) => [num(n)]],
    supportFile: ['SupportFile', (n, f) => [num(n), num(f)]],
    supportViewing: ['SupportViewing', flag],
  };

  // Builds the page-facing API over a transport: call(method, args) → promise of the raw
  // answer (already turned into a rejection on error), subscribe(name, fn) → unsubscribe.
  function makeApi(mode, transport) {
    const api = { mode, query };
    for (const [op, [method, shape]] of Object.entries(OPS)) {
      api[op] = (...args) => transport.call(method, shape(...args));
    }
    api.on = (name, fn) => transport.subscribe(name, fn);
    api.win = {
      minimise: () => transport.call('WindowMinimise', []).catch(() => {}),
      toggleMaximise: () => transport.call('WindowToggleMaximise', []).catch(() => {}),
      // The window has no frame: a press on the empty title bar asks the shell to move it.
      startDrag: () => transport.call('WindowStartDrag', []).catch(() => {}),
      close: () => transport.call('CloseWindow', []),
    };
    return api;
  }

  function makeEmitter() {
    const handlers = new Map();
    return {
      subscribe(name, fn) {
        if (!handlers.has(name)) handlers.set(name, new Set());
        handlers.get(name).add(fn);
        return () => handlers.get(name).delete(fn);
      },
      emit(name, data) {
        const set = handlers.get(name);
        if (!set) return;
        for (const fn of [...set]) {
          try { fn(data); } catch (e) { console.error('обработчик события', name, e); }
        }
      },
    };
  }

  // ─── The shell over a WebSocket ────────────────────────────────────────────────────────────
  function connectShell(token, onStalled) {
    return new Promise((resolve) => {
      const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
      const url = `${proto}//${location.host}/bridge?token=${encodeURIComponent(token)}`;
      const events = makeEmitter();
      const pending = new Map();
      let nextId = 1;
      let ws = null;
      let opened = false;
      let retry = null;

      function failAll(text) {
        for (const p of pending.values()) p.reject(failure(text));
        pending.clear();
      }
      function onMessage(ev) {
        let msg;
        try { msg = JSON.parse(ev.data); } catch (e) { return; }
        if (!msg || typeof msg !== 'object') return;
        if (typeof msg.event === 'string') { events.emit(msg.event, msg.data); return; }
        const p = pending.get(msg.id);
        if (!p) return;
        pending.delete(msg.id);
        if (msg.error) p.reject(failure(msg.error, msg.result));
        else p.resolve(msg.result === undefined ? null : msg.result);
      }
      function open() {
        ws = new WebSocket(url);
        ws.onmessage = onMessage;
        ws.onopen = () => {
          if (!opened) { opened = true; resolve(transport); return; }
          events.emit('bridge', { connected: true });
        };
        ws.onclose = () => {
          failAll(LOST);
          if (!opened) {
            // The shell may still be starting, or be busy: knock often at first, then calmly.
            retry = setTimeout(open, Date.now() < deadline ? 200 : 1000);
            return;
          }
          events.emit('bridge', { connected: false });
          clearTimeout(retry);
          retry = setTimeout(open, 1000);
        };
      }
      const transport = {
        call(method, args) {
          if (!ws || ws.readyState !== WebSocket.OPEN) return Promise.reject(failure(LOST));
          const id = nextId++;
          return new Promise((res, rej) => {
            pending.set(id, { resolve: res, reject: rej });
            ws.send(JSON.stringify({ id, method, args }));
          });
        },
        subscribe: events.subscribe,
      };
      const deadline = Date.now() + CONNECT_MS;
      setTimeout(() => { if (!opened) onStalled(); }, CONNECT_MS);
      open();
    });
  }

  // ─── Demo controller ───────────────────────────────────────────────────────────────────────
  // Behaves like the controller closely enough to design and test the page: same method
  // names, same State shape, same events and the same refusal texts.
  const GAMES = [
    ['cs2', 'Counter-Strike 2', 'CS2', 'Шутер', ['cs2.exe'], ['#f5a524', '#3b2a10']],
    ['pubg', 'PUBG: Battlegrounds', 'PUBG', 'Королевская битва', ['TslGame.exe'], ['#f2a900', '#231a05']],
    ['valorant', 'VALORANT', 'VAL', 'Шутер', ['VALORANT-Win64-Shipping.exe'], ['#ff4655', '#2a0f14']],
    ['dota2', 'Dota 2', 'D2', 'MOBA', ['dota2.exe'], ['#d8392b', '#1c0b09']],
    ['arcraiders', 'ARC Raiders', 'ARC', 'Шутер', ['PioneerGame.exe'], ['#f0e4c8', '#11132a']],
    ['bf6', 'Battlefield 6', 'BF6', 'Шутер', ['bf6.exe', 'bf6event.exe'], ['#ff7a1a', '#15120e']],
    ['fc27', 'EA SPORTS FC 26/27', 'FC', 'Футбол', ['FC27.exe', 'FC26.exe'], ['#3ad17f', '#0b1a14']],
    ['gta5', 'GTA Online', 'GTA', 'Экшен', ['GTA5.exe', 'GTA5_Enhanced.exe'], ['#5fbf5f', '#0c1a0c']],
    ['wardogs', 'WARDOGS', 'WD', 'Шутер', ['WardogsClient-Win64-Shipping.exe'], ['#f2b33d', '#141618']],
    ['bloodstrike', 'Blood Strike', 'BS', 'Шутер', ['BloodStrike.exe'], ['#e8343a', '#1a0a0b']],
    ['rocketleague', 'Rocket League', 'RL', 'Спорт', ['RocketLeague.exe'], ['#1fa2ff', '#05142a']],
    ['wot', 'Мир танков / WoT', 'WoT', 'Танки', ['WorldOfTanks.exe'], ['#e8a33d', '#1c1408']],
    ['robrun', 'ROB RUN', 'RR', 'Экшен', ['ROB RUN.exe'], ['#f2c230', '#1a1508']],
    ['fortnite', 'Fortnite', 'FN', 'Королевская битва', ['FortniteClient-Win64-Shipping.exe'], ['#7b5cff', '#120c33']],
    ['efootball', 'eFootball', 'eF', 'Футбол', ['eFootball.exe'], ['#2fb4ff', '#07142a']],
    ['arenabreakout', 'Arena Breakout: Infinite', 'ABI', 'Шутер', ['UAGame.exe'], ['#d9a441', '#16130c']],
    ['wow', 'World of Warcraft', 'WoW', 'RPG', ['Wow.exe', 'WowClassic.exe'], ['#e8b648', '#0e1630']],
    ['cs16', 'Counter-Strike 1.6', '1.6', 'Шутер', ['hl.exe'], ['#c9a24a', '#14120c']],
  ];
  const APPS = [
    ['discord', 'Discord', 'Ds', ['Discord.exe'], '#5865f2', false, true],
    ['chrome', 'Google Chrome', 'Ch', ['chrome.exe'], '#4285f4', true, false],
    ['msedge', 'Microsoft Edge', 'Ed', ['msedge.exe'], '#0078d7', true, false],
    ['yandex', 'Яндекс Браузер', 'Я', ['Yandex\\YandexBrowser\\Application\\browser.exe'], '#fc3f1d', true, false],
    ['firefox', 'Firefox', 'Ff', ['firefox.exe'], '#ff7139', true, false],
    ['opera', 'Opera / Opera GX', 'Op', ['opera.exe'], '#ff1b2d', true, false],
    ['brave', 'Brave', 'Br', ['brave.exe'], '#fb542b', true, false],
    ['thorium', 'Thorium', 'Th', ['thorium.exe'], '#4f8ef7', true, false],
    ['telegram', 'Telegram', 'Tg', ['Telegram.exe'], '#26a5e4', true, false],
  ];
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

  function createDemo() {
    const events = makeEmitter();
    const BUSY = 'сначала остановите ускорение';
    const rttBase = Number(query.get('rtt')) > 0 ? Number(query.get('rtt')) : 18;
    const serverCount = Math.max(1, Math.min(DEMO_SERVERS.length, Number(query.get('servers')) || 1));
    const custom = query.get('custom') === '1';
    const now = () => Date.now();

    const d = {
      games: GAMES.map(([id, name, short, genre, processes, colors]) => ({
        id, name, short, genre, processes, colors, cover: `covers/${id}.jpg`, custom: false,
        running: id === 'valorant' })),
      apps: APPS.map(([id, name, short, processes, color, heavy, voice]) => ({
        id, name, short, processes, color, custom: false, heavy, voice,
        enabled: id === 'discord', running: id === 'discord' || id === 'chrome' })),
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
    function pathsFor(s, since, spikes) {
      const elapsed = now() - since;
      return s.routes.map((r, i) => {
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

    // Account and support, enough to exercise the overlays.
    const codes = new Map();
    function signedIn(email) {
      d.account = { enabled: true, loggedIn: true, email, since: new Date().toISOString(), computer: 'DEMO-PC' };
      log('INFO', 'вход выполнен', { email });
      recomputeApps();
      return { status: 'ok', email, state: state() };
    }
    function needCode(email) { codes.set(email, true); return { status: 'verify', email, state: state() }; }
    function checkCredentials(email, password) {
      if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(email)) throw new Error('Введите почту полностью, например name@mail.ru.');
      if (String(password).length < 8) throw new Error('Пароль должен быть не короче 8 символов.');
    }
    const needAccount = () => { if (!d.account.enabled) throw new Error('аккаунты выключены'); };
    const needLogin = () => { if (!d.account.loggedIn) throw new Error('Войдите в аккаунт.'); };
    let browserCancel = null;
    let arrived = ''; // the account a browser sign-in brought, until the user answers
    let pendingEmail = '';
    const chats = [];
    let chatSeq = 100;
    let msgSeq = 1000;
    function chatView(c) {
      return { id: c.id, topic: c.topic, topicName: c.topicName, status: c.status, rating: c.rating || '',
        preview: c.messages.length ? c.messages[c.messages.length - 1].body : '', unread: c.unread,
        updatedAt: c.updatedAt };
    }
    function supportAnswer(c) {
      setTimeout(() => {
        c.readUpTo = c.messages[c.messages.length - 1].id;
        events.emit('support', { type: 'read', chat: c.id, upTo: c.readUpTo });
        events.emit('support', { type: 'typing', chat: c.id });
      }, 1000);
      setTimeout(() => {
        const m = { id: ++msgSeq, author: 'support', body: 'Спасибо, смотрим! Пока можно попробовать режим «Стабильность».', createdAt: new Date().toISOString() };
        c.messages.push(m);
        c.status = 'answered';
        c.unread += 1;
        c.updatedAt = m.createdAt;
        events.emit('support', { type: 'update', chat: c.id });
      }, 3000);
    }
    function chatReply(c) { return { chat: chatView(c), messages: copy(c.messages) }; }
    function findChat(n) {
      const c = chats.find((x) => x.id === n);
      if (!c) throw new Error('Обращение не найдено.');
      return c;
    }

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
      RefreshAccount() { if (d.account.enabled) d.account.offline = false; return state(); },
      Login(email, password) { needAccount(); checkCredentials(email, password); return /new/.test(email) ? needCode(email) : signedIn(email); },
      Register(email, password) { needAccount(); checkCredentials(email, password); return needCode(email); },
      Verify(email, code) {
        if (!/^\d{6}$/.test(code)) throw new Error('Неверный код.');
        return signedIn(email);
      },
      ResendCode(email) { needAccount(); if (!email) throw new Error('Введите почту.'); return null; },
      ForgotPassword(email) { needAccount(); if (!email) throw new Error('Введите почту.'); return null; },
      ResetPassword(email, code, password) {
        if (!/^\d{6}$/.test(code)) throw new Error('Неверный код.');
        checkCredentials(email, password);
        return signedIn(email);
      },
      AuthProviders: () => (d.account.enabled ? { twitch: true } : {}),
      LoginBrowser() {
        needAccount();
        // A newer browser sign-in ends the waiting one, as the controller's does.
        if (browserCancel) browserCancel();
        return new Promise((resolve, reject) => {
          // The account that came back is named first, as the controller does.
          const t = setTimeout(() => { browserCancel = null; arrived = 'twitch-player@vorna.gg'; resolve({ status: 'confirm', email: arrived, state: state() }); }, 2500);
          browserCancel = () => { clearTimeout(t); browserCancel = null; reject(new Error('Вход отменён.')); };
        });
      },
      CancelBrowserLogin() { if (browserCancel) browserCancel(); return null; },
      ConfirmBrowserLogin(yes) {
        const who = arrived;
        arrived = '';
        if (!who) throw new Error('Вход через браузер не ждёт подтверждения. Начните его снова.');
        return yes ? signedIn(who) : { status: 'declined', email: '', state: state() };
      },
      // Signing out switches boosting off, as the controller does, and keeps the e-mail.
      Logout() {
        clearInterval(statsTimer);
        if (d.status.state !== 'idle') setStatus({ state: 'idle', game: '', server: '', since: 0 });
        d.account = { enabled: d.account.enabled, loggedIn: false, email: d.account.email };
        recomputeApps();
        log('INFO', 'выход из аккаунта');
        return state();
      },
      Devices() {
        needLogin();
        return copy(d.devices).map((x) => (x.current ? { ...x, lastSeen: new Date().toISOString() } : x));
      },
      LogoutOthers() { needLogin(); d.devices = d.devices.filter((x) => x.current); return null; },
      ChangePassword(cur, next) {
        needLogin();
        if (!cur) throw new Error('Неверный текущий пароль.');
        if (String(next).length < 8) throw new Error('Пароль должен быть не короче 8 символов.');
        d.devices = d.devices.filter((x) => x.current);
        log('INFO', 'пароль изменён');
        return null;
      },
      ChangeEmail(email, password) { needLogin(); checkCredentials(email, password); pendingEmail = email; return null; },
      ConfirmEmail(code) {
        needLogin();
        if (!pendingEmail) throw new Error('Сначала запросите код для новой почты.');
        if (!/^\d{6}$/.test(code)) throw new Error('Неверный код.');
        d.account.email = pendingEmail;
        pendingEmail = '';
        log('INFO', 'почта изменена', { email: d.account.email });
        return state();
      },
      SupportChat() { needLogin(); return { topics: [{ key: 'connect', name: 'Не подключается' }, { key: 'ping', name: 'Высокий пинг' }, { key: 'other', name: 'Другое' }] }; },
      SupportChats() { needLogin(); return { chats: chats.map(chatView), topics: methods.SupportChat().topics }; },
      SupportOpen(n) { needLogin(); const c = findChat(n); return chatReply(c); },
      SupportStart(topic, message) {
        needLogin();
        const t = methods.SupportChat().topics.find((x) => x.key === topic) || { key: topic, name: topic };
        const c = { id: ++chatSeq, topic: t.key, topicName: t.name, status: 'open', unread: 0, readUpTo: 0,
          updatedAt: new Date().toISOString(), messages: [{ id: ++msgSeq, author: 'user', body: message, createdAt: new Date().toISOString() }] };
        chats.unshift(c);
        supportAnswer(c);
        return chatReply(c);
      },
      SupportSend(n, message) {
        needLogin();
        const c = findChat(n);
        c.messages.push({ id: ++msgSeq, author: 'user', body: message, createdAt: new Date().toISOString() });
        c.status = 'open';
        supportAnswer(c);
        return chatReply(c);
      },
      SupportSendImage(n, dataUrl, caption) {
        if (!/;base64,/.test(dataUrl)) throw new Error('Картинка не прочиталась.');
        return methods.SupportSend(n, caption || '[скриншот]');
      },
      SupportSendLog(n) { return methods.SupportSend(n, 'Журнал программы'); },
      SupportRead(n) { needLogin(); findChat(n).unread = 0; return null; },
      SupportTyping() { return null; },
      SupportRate(n, rating) { const c = findChat(n); c.rating = rating; c.status = 'closed'; return chatReply(c); },
      SupportReopen(n) { const c = findChat(n); c.status = 'open'; c.rating = ''; return chatReply(c); },
      SupportFile() { return ''; },
      SupportViewing() { return null; },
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

  function startDemo() {
    const demo = createDemo();
    window.VB.demo = demo.hook;
    return makeApi('demo', demo.transport);
  }

  const token = query.get('token');
  let stalled = () => {};
  window.VB = {
    // Resolves when the program has not answered for 3 s; never in demo mode.
    stalled: new Promise((r) => { stalled = r; }),
    cleanError,
  };
  window.VB.ready = token
    ? connectShell(token, () => stalled()).then((t) => makeApi('shell', t))
    : Promise.resolve().then(startDemo);
})();
