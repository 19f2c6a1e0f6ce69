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
async function fakeShell(answer) {
  const http = await startStatic(FRONTEND);
  const wss = new WebSocketServer({ noServer: true });
  const calls = [];
  const sockets = new Set();
  http.server.on('upgrade', (req, sock, head) => {
    const u = new URL(req.url, 'http://x');
    if (u.pathname !== '/bridge' || u.searchParams.get('token') !== TOKEN) {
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
    name: 'no token means demo mode; a wrong token is refused and the page falls back to demo',
    demoOnly: true,
    async run({ browser }) {
      const shell = await fakeShell((msg, reply) => reply({ result: stateFixture() }));
      try {
        const plain = await openPage(browser, shell.url);
        equal(await plain.evaluate(() => document.body.dataset.mode), 'demo', 'без токена');
        await plain.closeAll();
        const wrong = await openPage(browser, `${shell.url}?token=bad`);
        equal(await wrong.evaluate(() => document.body.dataset.mode), 'demo', 'с чужим токеном');
        await wrong.closeAll();
        equal(shell.calls.length, 0, 'оболочка не получила вызовов');
      } finally {
        await shell.close();
      }
    },
  },
];
