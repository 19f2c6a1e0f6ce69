// Shared pieces of the browser tests: the page's static server, the browser, page helpers.
import http from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = resolve(here, '..', '..', 'cmd', 'gui', 'frontend');
export const SCREENSHOTS = join(here, 'screenshots');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.jpg': 'image/jpeg', '.png': 'image/png', '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2', '.json': 'application/json', '.txt': 'text/plain; charset=utf-8',
};

// Serves a folder read-only on 127.0.0.1 (port chosen by the system). `extra` may answer a
// request first (returns true when it did); the WebSocket upgrade is left to the caller.
export async function startStatic(root, extra) {
  const base = resolve(root);
  const server = http.createServer(async (req, res) => {
    try {
      if (extra && (await extra(req, res))) return;
      const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
      const file = normalize(join(base, path === '/' ? 'index.html' : path));
      // SECURITY: never serve outside the page folder, whatever the request path says.
      if (file !== base && !file.startsWith(base + sep)) { res.writeHead(403).end(); return; }
      const info = await stat(file).catch(() => null);
      if (!info || !info.isFile()) { res.writeHead(404).end('not found'); return; }
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(await readFile(file));
    } catch (e) {
      res.writeHead(500).end(String(e));
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { server, url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => { server.closeAllConnections?.(); server.close(() => ok()); }) };
}

export const CHROMIUM_FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Playwright starts the browser with a fresh temporary --user-data-dir of its own and removes
// it on close; every test then gets its own context, so storage never leaks between tests.
export function launchBrowser(flags) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: flags || CHROMIUM_FLAGS,
  });
}

export const VIEWPORT = { width: 1280, height: 820 };

// Opens the page and waits until it has drawn its first state.
export async function openPage(browser, url, opts) {
  const context = await browser.newContext({ viewport: (opts && opts.viewport) || VIEWPORT, locale: 'ru-RU',
    ...(opts && opts.timezoneId ? { timezoneId: opts.timezoneId } : {}) });
  // A script that runs before the page's own, as the program's window injects one.
  if (opts && opts.init) await context.addInitScript(opts.init);
  const page = await context.newPage();
  // `clock`: the page's Date and timers start at this time and move only when the test says.
  if (opts && opts.clock) await page.clock.install({ time: opts.clock });
  // `before`: set up listeners that must see the page from its first request.
  if (opts && opts.before) await opts.before(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.goto(url);
  await page.waitForSelector('body.ready', { timeout: 10000 });
  page.errors = errors;
  page.closeAll = () => context.close();
  return page;
}

export class AssertionError extends Error {}
export function check(cond, message) {
  if (!cond) throw new AssertionError(message);
}
export function equal(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new AssertionError(`${message}: ожидалось ${e}, получено ${a}`);
}

// Waits for a toast with exactly this text (the page shows toasts as plain text).
export async function toastText(page, kind, timeout) {
  const sel = kind ? `.toast.toast-${kind} .toast-text` : '.toast .toast-text';
  await page.waitForSelector(sel, { timeout: timeout || 5000 });
  return page.$$eval(sel, (els) => els.map((e) => e.textContent));
}
// Waits until a toast of this kind holds this text (others may be showing beside it).
export async function toastWith(page, kind, wanted, timeout) {
  await page.waitForFunction(([sel, w]) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes(w)),
    [`.toast.toast-${kind} .toast-text`, wanted], { timeout: timeout || 5000 });
}
export const text = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());

// Demo controller helpers (window.VB.demo): feed the page events as the controller would.
// `inUse`: which paths the tunnel says it sends over (the controller's word, not the page's);
// left out, every answering path is.
export function pathsOf(rtts, inUse) {
  return rtts.map((rtt, i) => ({ name: i === 0 ? 'Напрямую' : `Маршрут ${i + 1}`, addr: `198.51.100.${i + 1}:5000`,
    rtt, loss: 0, alive: rtt > 0, inUse: inUse ? !!inUse[i] : rtt > 0 }));
}
export function emitStats(page, rtts, inUse) {
  return page.evaluate((paths) => window.VB.demo.emit('stats', { paths, tx: 10, rx: 10, gamePorts: 1, tcpConns: 0, uptime: 5 }), pathsOf(rtts, inUse));
}
export function emit(page, name, data) {
  return page.evaluate(([n, d]) => window.VB.demo.emit(n, d), [name, data]);
}
// Starts a boost from the page and waits until the controller reports it active.
export async function startBoost(page) {
  await page.click('#h-button');
  await page.waitForSelector('#h-button.live', { timeout: 5000 });
}
