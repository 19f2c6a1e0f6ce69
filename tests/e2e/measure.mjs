// Measures what the page costs while boosting: CPU time per second of the renderer process
// (and of the GPU/compositor process, which does the drawing with --disable-gpu), with the
// window visible and with it minimised. Prints figures; asserts nothing.
import { VIEWPORT } from './lib.mjs';

const SAMPLE_S = 10;

async function cpuByType(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  const out = {};
  for (const p of processInfo) out[p.type] = (out[p.type] || 0) + p.cpuTime;
  return out;
}

async function sample(cdp, page, seconds) {
  const m0 = await page.context().newCDPSession(page).then(async (s) => {
    await s.send('Performance.enable');
    return { s, m: await s.send('Performance.getMetrics') };
  });
  const a = await cpuByType(cdp);
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const b = await cpuByType(cdp);
  const m1 = await m0.s.send('Performance.getMetrics');
  const wall = (Date.now() - t0) / 1000;
  const metric = (set, name) => (set.metrics.find((x) => x.name === name) || { value: 0 }).value;
  const task = metric(m1, 'TaskDuration') - metric(m0.m, 'TaskDuration');
  await m0.s.detach();
  const pct = (type) => (((b[type] || 0) - (a[type] || 0)) / wall) * 100;
  return { renderer: pct('renderer'), gpu: pct('gpu'), browser: pct('browser'), mainThread: (task / wall) * 100 };
}

export async function measureCpu(browser, url) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  try {
    await page.goto(`${url}?boost=1`);
    await page.waitForSelector('body.ready');
    await page.waitForFunction(() => document.body.classList.contains('is-boost'), null, { timeout: 10000 });
    await new Promise((r) => setTimeout(r, 1500));
    const cdp = await browser.newBrowserCDPSession();
    const visible = await sample(cdp, page, SAMPLE_S);

    // Minimise the window: the page becomes hidden exactly as when the program hides to tray.
    const pageCdp = await context.newCDPSession(page);
    const { windowId } = await pageCdp.send('Browser.getWindowForTarget');
    await pageCdp.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'minimized' } });
    await page.waitForFunction(() => document.hidden, null, { timeout: 5000 });
    await new Promise((r) => setTimeout(r, 1000));
    const hidden = await sample(cdp, page, SAMPLE_S);
    await pageCdp.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'normal' } });
    await cdp.detach();

    const f = (x) => `${x.toFixed(1)}%`;
    console.log(`\nmeasure: CPU per second of one core while boosting (${SAMPLE_S} s each, ${VIEWPORT.width}×${VIEWPORT.height})`);
    console.log(`measure:   visible  renderer ${f(visible.renderer)}  (main thread ${f(visible.mainThread)}), gpu/compositor ${f(visible.gpu)}`);
    console.log(`measure:   hidden   renderer ${f(hidden.renderer)}  (main thread ${f(hidden.mainThread)}), gpu/compositor ${f(hidden.gpu)}`);
  } finally {
    await context.close();
  }
}
