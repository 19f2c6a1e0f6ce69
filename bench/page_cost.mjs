// What the page costs in Chromium: CPU per second of wall time of the page's renderer process
// (and its main thread) and of the GPU/compositor process, for the states a user leaves the
// window in. Prints a table; asserts nothing. The real window (WebKitGTK) is measured by
// bench/window_cost.sh, which runs this too so the two engines can be compared.
//
//   bash bench/page_cost.sh [--seconds N] [--gpu] [URL]
//
// Without a URL the page's demo mode is served from cmd/gui/frontend; with one (for example the
// address VornaBoost --headless printed, token included) that page is measured.
//
// Two browsers, because where the canvas is rasterised decides where its cost lands:
//   software  (always) --disable-gpu: canvas raster and compositing on the CPU, as on a machine
//             whose graphics driver the browser refuses;
//   gpu       (--gpu) GPU rasterisation with SwiftShader standing in for the graphics card this
//             machine lacks: drawing moves to the GPU process, where a real card would do it.
import { pathToFileURL } from 'node:url';
import { CHROMIUM_FLAGS, FRONTEND, VIEWPORT, launchBrowser, startStatic } from '../tests/e2e/lib.mjs';

async function cpuByType(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  const out = {};
  for (const p of processInfo) out[p.type.toLowerCase()] = (out[p.type.toLowerCase()] || 0) + p.cpuTime;
  return out;
}

// ProcessTime and ThreadTime are the CPU seconds of the page's renderer process and of its main
// thread, as Chromium counts them; the GPU process is read from the browser's process list.
async function sample(browserCdp, pageCdp, seconds) {
  const metrics = async () => Object.fromEntries((await pageCdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const m0 = await metrics();
  const a = await cpuByType(browserCdp);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const m1 = await metrics();
  const b = await cpuByType(browserCdp);
  const wall = m1.Timestamp - m0.Timestamp;
  return {
    renderer: ((m1.ProcessTime - m0.ProcessTime) / wall) * 100,
    mainThread: ((m1.ThreadTime - m0.ThreadTime) / wall) * 100,
    gpu: (((b.gpu || 0) - (a.gpu || 0)) / wall) * 100,
  };
}

// Headless Chromium keeps every page visible and focused whatever happens to it, so hidden and
// unfocused are told to the page the way a browser window would tell it.
const hide = () => {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
  document.dispatchEvent(new Event('visibilitychange'));
};
const blur = () => {
  document.hasFocus = () => false;
  window.dispatchEvent(new Event('blur'));
};

export const SCENARIOS = [
  { name: 'home idle', query: {} },
  { name: 'home boosting', query: { boost: '1' } },
  { name: 'boosting, settings shown', query: { boost: '1', view: 'settings' } },
  { name: 'boosting, hidden', query: { boost: '1' }, after: hide },
  { name: 'boosting, unfocused', query: { boost: '1' }, after: blur },
  { name: 'home idle, animation off', query: {}, anim: 'off' },
];

async function measureOne(browser, url, sc, seconds) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  if (sc.anim) await context.addInitScript((v) => { try { localStorage.setItem('vb.anim', v); } catch (e) { /* default */ } }, sc.anim);
  const page = await context.newPage();
  try {
    const u = new URL(url);
    for (const [k, v] of Object.entries(sc.query)) u.searchParams.set(k, v);
    await page.goto(u.href);
    await page.waitForSelector('body.ready');
    if (sc.query.boost) await page.waitForFunction(() => document.body.classList.contains('is-boost'), null, { timeout: 15000 });
    if (sc.after) await page.evaluate(sc.after);
    await new Promise((r) => setTimeout(r, 1500));
    const cdp = await browser.newBrowserCDPSession();
    const pageCdp = await context.newCDPSession(page);
    await pageCdp.send('Performance.enable');
    try {
      return await sample(cdp, pageCdp, seconds);
    } finally {
      await cdp.detach();
    }
  } finally {
    await context.close();
  }
}

export async function measurePage(url, { seconds = 8, gpu = false } = {}) {
  const engines = [['chromium software', CHROMIUM_FLAGS]];
  if (gpu) {
    engines.push(['chromium gpu (SwiftShader)', CHROMIUM_FLAGS.filter((f) => f !== '--disable-gpu')
      .concat(['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'])]);
  }
  const f = (x) => `${x.toFixed(1)}`.padStart(7);
  console.log(`page cost: % of one core per second of wall time, ${seconds} s per row, ${VIEWPORT.width}×${VIEWPORT.height}`);
  console.log(`${'engine'.padEnd(28)}${'scenario'.padEnd(28)}${'renderer'.padStart(9)}${'main'.padStart(7)}${'gpu'.padStart(7)}${'total'.padStart(7)}`);
  for (const [label, flags] of engines) {
    const browser = await launchBrowser(flags);
    try {
      for (const sc of SCENARIOS) {
        const r = await measureOne(browser, url, sc, seconds);
        console.log(`${label.padEnd(28)}${sc.name.padEnd(28)}${f(r.renderer)}  ${f(r.mainThread)}${f(r.gpu)}${f(r.renderer + r.gpu)}`);
      }
    } finally {
      await browser.close();
    }
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const args = process.argv.slice(2);
  const i = args.indexOf('--seconds');
  const seconds = i >= 0 ? Number(args[i + 1]) : 8;
  const url = args.find((a) => /^https?:/.test(a));
  const server = url ? null : await startStatic(FRONTEND);
  try {
    await measurePage(url || server.url, { seconds, gpu: args.includes('--gpu') });
  } finally {
    if (server) await server.close();
  }
}
