/*
 * api.js — the page's bridge to the VornaBoost controller, and the one list of the operations
 * the page calls (OPS). Without a token it starts the demo controller (demo/) instead.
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
 * Without a token the page runs the demo controller (demo/controller.js). With one it belongs to the program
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
 * The demo's query parameters are listed in demo/controller.js; window.VB.demo exposes the demo
 * controller to browser tests.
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
  // Without a token the page runs the demo controller (demo/), loaded only then: the page
  // inside the program never even fetches it.
  function startDemo() {
    return import('./demo/controller.js')
      .then((m) => m.createDemo({ query, failure, makeEmitter }))
      .then((demo) => {
        window.VB.demo = demo.hook;
        return makeApi('demo', demo.transport);
      });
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
    : startDemo();
})();
