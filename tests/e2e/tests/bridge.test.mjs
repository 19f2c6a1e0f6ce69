// The page's side of the bridge protocol, against a stand-in shell: the real page files served
// over HTTP with a WebSocket at /bridge guarded by a token, answering as the controller would.
import { WebSocketServer } from 'ws';
import { FRONTEND, startStatic, openPage, check, equal, text, toastText } from '../lib.mjs';

const TOKEN = '9f2c4e1a7b';

// Polls a condition on the test's side (the stand-in shell's records), up to 5 s.
async function until(cond, what) {
  for (let i = 0; i < 100; i++) {
    if (cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`не дождались: ${what}`);
}

function stateFixture() {
  const game = (id, name, short) => ({ id, name, short, genre: 'Шутер', processes: [`${id}.exe`], colors: ['#f5a524', '#3b2a10'], cover: `covers/${id}.jpg`, custom: false, running: false });
  return {
    games: [game('cs2', 'Counter-Strike 2', 'CS2'), game('dota2', 'Dota 2', 'D2')],
    apps: [{ id: 'discord', name: 'Discord', short: 'Ds', processes: ['Discord.exe'], color: '#5865f2', custom: false, heavy: false, voice: true, enabled: false, running: false }],
    servers: [{ id: 'lab', name: 'Лаборатория', region: 'DE', routes: [{ name: 'Напрямую', region: 'DE' }], online: true, builtin: false }],
    selectedGame: 'cs2', selectedServer: 'lab', mode: 'duplicate', tunnelTCP: false, pubgLobby: false,
    regionByServer: false, autoRoute: true, status: { state: 'idle', game: '', server: '', since: 0 },
    appsStatus: { active: false, server: '' }, appsAvailable: false,
    account: { enabled: false, loggedIn: false, email: '' }, features: { customGames: false, customApps: false },
    update: { checked: false, available: false, version: '', notes: '', size: 0, required: false, state: '', progress: 0 },
    env: { admin: true, windivert: true, version: '0.6.10', settingsPath: '/tmp/vb/settings.json' },
    autostart: false, trayOnClose: true,
  };
}

// A stand-in shell. `answer(msg, reply)` decides each call; unknown methods get an error.
// `refuse` set to true turns every connection away, as a shell with another token would.
async function fakeShell(answer) {
  const http = await startStatic(FRONTEND);
  const wss = new WebSocketServer({ noServer: true });
  const calls = [];
  const sockets = new Set();
  const gate = { refuse: false };
  http.server.on('upgrade', (req, sock, head) => {
    const u = new URL(req.url, 'http://x');
    if (gate.refuse || u.pathname !== '/bridge' || u.searchParams.get('token') !== TOKEN) {
      sock.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, sock, head, (ws) => {
      sockets.add(ws);
      ws.on('close', () => sockets.delete(ws));
      ws.on('message', (data) => {
        const msg = JSON.parse(String(data));
        calls.push(msg);
        answer(msg, (reply) => ws.send(JSON.stringify({ id: msg.id, ...reply })));
      });
    });
  });
  return {
    url: http.url,
    calls,
    gate,
    drop: () => { for (const ws of sockets) ws.terminate(); },
    push: (event, data) => { for (const ws of sockets) ws.send(JSON.stringify({ event, data })); },
    close: async () => { for (const ws of sockets) ws.terminate(); wss.close(); await http.close(); },
  };
}

export const tests = [
  {
    name: 'shell bridge: calls, (State, error) answers, out-of-order replies and pushed events',
    demoOnly: true,
    async run({ browser }) {
      const state = stateFixture();
      let held = null;
      const shell = await fakeShell((msg, reply) => {
        switch (msg.method) {
          case 'GetState': return reply({ result: state });
          case 'Logs': return reply({ result: ['time=2025-05-01T10:00:00.000+03:00 level=INFO msg="Vorna Zever запущен" version=0.6.10'] });
          case 'TestServer': held = () => reply({ result: [{ name: 'Напрямую', addr: '10.0.0.1:1', rtt: 21.5, loss: 0, alive: true }] }); return undefined;
          case 'RunningProcesses':
            reply({ result: ['steam.exe'] });
            if (held) held();
            return undefined;
          case 'SelectGame': return reply({ result: state, error: 'Error: сначала остановите ускорение' });
          case 'SetAppEnabled': return reply({ result: { ...state, apps: [{ ...state.apps[0], enabled: msg.args[1] }] } });
          default: return reply({ error: `неизвестный метод ${msg.method}` });
        }
      });
      const page = await openPage(browser, `${shell.url}?token=${TOKEN}`);
      try {
        equal(await page.evaluate(() => document.body.dataset.mode), 'shell', 'режим');
        equal(shell.calls.slice(0, 2).map((c) => [c.method, c.args]), [['GetState', []], ['Logs', []]], 'первые вызовы');
        check(shell.calls.every((c, i, a) => Number.isInteger(c.id) && a.findIndex((x) => x.id === c.id) === i), 'номера вызовов различны');
        // Two calls in flight; the second is answered first.
        const both = await page.evaluate(async () => {
          const api = await window.VB.ready;
          return Promise.all([api.testServer('lab'), api.runningProcesses()]);
        });
        equal(both, [[{ name: 'Напрямую', addr: '10.0.0.1:1', rtt: 21.5, loss: 0, alive: true }], ['steam.exe']], 'ответы не в порядке вызовов');
        // A failed (State, error) method: the toast has no "Error:", and the page re-reads the state.
        const before = shell.calls.length;
        await page.click('.nav-item[data-screen="games"]');
        await page.click('.game-card[data-id="dota2"]');
        equal(await toastText(page, 'error'), ['сначала остановите ускорение'], 'тост отказа');
        // The home screen's automatic ping (TestServer) may fall in between at any moment.
        const since = () => shell.calls.slice(before).filter((c) => c.method !== 'TestServer');
        await until(() => since().length >= 2, 'повторное чтение состояния');
        const after = since().map((c) => [c.method, c.args]);
        equal(after, [['SelectGame', ['dota2']], ['GetState', []]], 'вызовы после отказа');
        // Arguments keep their types: a bool stays a bool.
        await page.click('.nav-item[data-screen="apps"]');
        await page.click('.app-big[data-id="discord"]');
        await page.waitForSelector('.app-big[data-id="discord"].on');
        equal(shell.calls[shell.calls.length - 1].args, ['discord', true], 'аргументы SetAppEnabled');
        // Events pushed by the shell.
        shell.push('status', { state: 'starting', game: 'cs2', server: 'lab', since: 0 });
        await page.waitForSelector('.chip-busy');
        equal(await text(page, '#title-status'), 'Запуск', 'статус из события');
        shell.push('log', 'time=2025-05-01T10:00:01.000+03:00 level=WARN msg=проба');
        await page.waitForFunction(() => window.VBPage.S.logs.length === 2);
        // The close button asks the controller (to the tray or quit).
        await page.click('#win-close');
        await until(() => shell.calls.some((c) => c.method === 'CloseWindow'), 'CloseWindow вызван');
      } finally {
        await page.closeAll();
        await shell.close();
      }
    },
  },
  {
    name: 'no token means demo mode; with a token a silent or refusing program is shown as not answering until it answers',
    demoOnly: true,
    async run({ browser }) {
      const shell = await fakeShell((msg, reply) => reply({ result: msg.method === 'Logs' ? [] : stateFixture() }));
      const context = await browser.newContext();
      try {
        const plain = await openPage(browser, shell.url);
        equal(await plain.evaluate(() => document.body.dataset.mode), 'demo', 'без токена');
        await plain.closeAll();
        equal(shell.calls.length, 0, 'демо-режим не звонит оболочке');
        // A wrong token and a shell that turns everyone away: the page must not invent a
        // controller, and must keep knocking.
        for (const [label, url, fix] of [
          ['чужой токен', `${shell.url}?token=bad`, null],
          ['оболочка молчит, потом отвечает', `${shell.url}?token=${TOKEN}`, () => { shell.gate.refuse = false; }],
        ]) {
          shell.gate.refuse = !!fix;
          const page = await context.newPage();
          await page.goto(url);
          await page.waitForSelector('#no-answer', { timeout: 8000 });
          equal(await text(page, '#no-answer b'), 'Программа Vorna Zever не отвечает', `${label}: надпись`);
          equal(await page.evaluate(() => [document.body.dataset.mode || '', !!(window.VB && window.VB.demo), document.body.classList.contains('ready')]),
            ['', false, false], `${label}: не демо и не готова`);
          if (fix) {
            fix();
            await page.waitForSelector('body.ready', { timeout: 5000 });
            equal(await page.evaluate(() => [document.body.dataset.mode, !!document.querySelector('#no-answer')]), ['shell', false], `${label}: подключилась`);
          }
          await page.close();
        }
        equal(shell.calls.filter((c) => c.method === 'GetState').length, 1, 'состояние прочитано один раз — после подключения');
      } finally {
        await context.close();
        await shell.close();
      }
    },
  },
  {
    name: 'journal: lines heard while Logs is read, and lines said while the bridge was away, appear exactly once',
    demoOnly: true,
    async run({ browser }) {
      const line = (i) => `time=2025-05-01T10:00:0${i}.000+03:00 level=INFO msg="строка ${i}"`;
      // The controller may send plain lines or numbered ones; the page must merge both right.
      for (const [label, form] of [['строки', (i) => line(i)], ['с номерами', (i) => ({ seq: 100 + i, line: line(i) })]]) {
        let said = 3;
        const shell = await fakeShell((msg, reply) => {
          if (msg.method === 'GetState') return reply({ result: stateFixture() });
          if (msg.method === 'Logs') {
            // The newest line reaches the page twice: as an event just before the answer, and
            // at the end of the answer.
            shell.push('log', form(said));
            return reply({ result: Array.from({ length: said }, (_, i) => form(i + 1)) });
          }
          return reply({ error: `неизвестный метод ${msg.method}` });
        });
        const page = await openPage(browser, `${shell.url}?token=${TOKEN}&view=journal`);
        const rows = () => page.$$eval('#log-view .log-msg', (els) => els.map((e) => e.textContent));
        try {
          await page.waitForFunction(() => document.querySelectorAll('#log-view .log-row').length >= 3);
          equal(await rows(), ['строка 1', 'строка 2', 'строка 3'], `${label}: при запуске`);
          // The bridge drops; lines 4 and 5 are said while the page cannot hear them.
          shell.gate.refuse = true;
          shell.drop();
          await page.waitForSelector('#no-answer', { timeout: 5000 });
          said = 5;
          shell.gate.refuse = false;
          await page.waitForSelector('#no-answer', { state: 'detached', timeout: 5000 });
          await page.waitForFunction(() => document.querySelectorAll('#log-view .log-row').length >= 5, null, { timeout: 5000 });
          equal(await rows(), ['строка 1', 'строка 2', 'строка 3', 'строка 4', 'строка 5'], `${label}: после переподключения`);
          equal(await page.evaluate(() => window.VBPage.S.logs.length), 5, `${label}: в памяти страницы`);
        } finally {
          await page.closeAll();
          await shell.close();
        }
      }
    },
  },
];
