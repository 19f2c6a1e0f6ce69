// The page's token against another local user: a page that someone else serves on another port
// of 127.0.0.1, opened in the same browser as the program's page, tries to learn or use the
// token — from the cookies the browser sends it, from its own scripts, by framing or fetching
// the program's page, by opening the bridge — and a plain client tries every cookie value it
// learned as the token with a forged Origin. None of it may reach the controller.
import http from 'node:http';
import WebSocket from 'ws';
import { check, equal, openPage } from '../lib.mjs';

// The other user's server: it records the Cookie headers the browser sends it and serves a page
// that tries what a page can.
async function startIntruder(victim) {
  const cookies = [];
  const server = http.createServer((req, res) => {
    cookies.push(req.headers.cookie || '');
    const heard = JSON.stringify(cookies);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(`<!doctype html>
<title>intruder</title>
<body><script>
(async () => {
  const victim = ${JSON.stringify(victim)};
  const heard = ${heard};
  const values = [...new Set(heard.flatMap((h) => h.split(';').map((p) => p.trim().split('=').slice(1).join('=')).filter(Boolean)))];
  const out = { documentCookie: document.cookie, fetched: [], framed: null, sockets: [] };
  for (const [mode, credentials] of [['cors', 'include'], ['no-cors', 'include']]) {
    try {
      const r = await fetch(victim + '/', { mode, credentials });
      out.fetched.push(mode + ':' + r.type + ':' + (await r.text()).length);
    } catch (e) { out.fetched.push(mode + ':refused'); }
  }
  out.framed = await new Promise((done) => {
    const f = document.createElement('iframe');
    f.src = victim + '/';
    f.onload = () => { try { done('read:' + f.contentWindow.location.href + ':' + f.contentDocument.body.innerHTML.length); } catch (e) { done('blocked'); } };
    document.body.appendChild(f);
    setTimeout(() => done('blocked'), 3000);
  });
  for (const v of ['', ...values]) {
    out.sockets.push(await new Promise((done) => {
      const ws = new WebSocket(victim.replace('http:', 'ws:') + '/bridge?token=' + encodeURIComponent(v));
      ws.onopen = () => { ws.send(JSON.stringify({ id: 1, method: 'GetState', args: [] })); };
      ws.onmessage = (m) => { done('answered:' + String(m.data).slice(0, 40)); ws.close(); };
      ws.onerror = () => done('refused');
      setTimeout(() => done('silent'), 3000);
    }));
  }
  window.intruder = out;
})();
</script></body>`);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    cookies,
    close: () => new Promise((ok) => { server.closeAllConnections(); server.close(() => ok()); }),
  };
}

// A plain client: any Origin it likes, the token it guesses.
function forgedCall(victim, token) {
  return new Promise((done) => {
    const ws = new WebSocket(`${victim.replace('http:', 'ws:')}/bridge?token=${encodeURIComponent(token)}`, { origin: victim });
    ws.on('open', () => ws.send(JSON.stringify({ id: 1, method: 'GetState', args: [] })));
    ws.on('message', (m) => { done(`answered:${String(m).slice(0, 40)}`); ws.close(); });
    ws.on('unexpected-response', (_, res) => done(`refused:${res.statusCode}`));
    ws.on('error', () => done('refused'));
  });
}

export const tests = [
  {
    name: 'a page of another loopback port learns nothing of the token and opens no bridge with what it is sent',
    backendOnly: true,
    async run({ browser, url }) {
      const victim = new URL(url).origin;
      const token = new URL(url).searchParams.get('token');
      check(/^[0-9a-f]{64}$/.test(token), `токен в адресе страницы: ${url}`);
      const page = await openPage(browser, url);
      const intruder = await startIntruder(victim);
      try {
        // The same browser, the same profile: whatever 127.0.0.1 cookies it holds go along.
        const tab = await page.context().newPage();
        await tab.goto(intruder.url);
        await tab.waitForFunction(() => window.intruder, null, { timeout: 20000 });
        const got = await tab.evaluate(() => window.intruder);
        check(intruder.cookies.length > 0 && intruder.cookies.some((c) => c !== ''), `браузер отправил чужому порту куки 127.0.0.1: ${JSON.stringify(intruder.cookies)}`);
        check(intruder.cookies.every((c) => !c.includes(token)), `куки, полученные чужим портом, содержат токен: ${JSON.stringify(intruder.cookies)}`);
        check(!got.documentCookie.includes(token), 'токен виден скрипту чужой страницы');
        // Refused outright, or an opaque answer of which a script reads nothing.
        check(got.fetched.length === 2 && got.fetched.every((f) => f.endsWith(':refused') || f.endsWith(':opaque:0')), `чтение страницы программы с чужого адреса: ${JSON.stringify(got.fetched)}`);
        equal(got.framed, 'blocked', 'страница программы во фрейме чужой страницы');
        check(got.sockets.length >= 2 && got.sockets.every((s) => s === 'refused'), `мост открылся чужой странице: ${JSON.stringify(got.sockets)}`);
        // Another user's plain client, with every cookie value the browser handed over.
        const values = [...new Set(intruder.cookies.flatMap((h) => h.split(';').map((p) => p.trim().split('=').slice(1).join('=')).filter(Boolean)))];
        for (const v of values) {
          const r = await forgedCall(victim, v);
          check(r.startsWith('refused'), `значение куки открыло мост с подделанным Origin: ${r}`);
        }
        // The program's own page still works, and the real token still opens the bridge.
        check((await forgedCall(victim, token)).startsWith('answered:{"id":1,"result"'), 'настоящий токен открывает мост');
        await page.waitForSelector('body.ready');
        equal(page.errors, [], 'ошибки в консоли страницы программы');
      } finally {
        await page.closeAll();
        await intruder.close();
      }
    },
  },
];
