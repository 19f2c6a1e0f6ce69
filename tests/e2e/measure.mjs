// Measures what the page costs while boosting: CPU time per second of the renderer process
// (and of the GPU/compositor process), with the window visible and with it minimised. Prints
// figures; asserts nothing.
//
// Two browsers, because where the canvas is rasterised decides where its cost lands:
//   software  the tests' browser (--disable-gpu): canvas raster and compositing on the CPU, as
//             on a machine whose graphics driver the browser refuses;
//   gpu       GPU rasterisation, with SwiftShader standing in for the graphics card this
//             machine does not have: the drawing moves to the GPU process, where a real card
//             would do it, and the renderer keeps only the page's own work.
import { chromium } from 'playwright-core';
import { CHROMIUM_FLAGS, VIEWPORT } from './lib.mjs';

const SAMPLE_S = 10;

async function cpuByType(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  const out = {};
  for (const p of processInfo) out[p.type.toLowerCase()] = (out[p.type.toLowerCase()] || 0) + p.cpuTime;
  return out;
}

// ProcessTime and ThreadTime are the CPU seconds of the page's own renderer process and of its
// main thread, as Chromium counts them; the GPU process (compositing and raster with
// --disable-gpu) is read from the browser's process list.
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

async function measureIn(browser, url, label) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  try {
    await page.goto(`${url}?boost=1`);
    await page.waitForSelector('body.ready');
    await page.waitForFunction(() => document.body.classList.contains('is-boost'), null, { timeout: 10000 });
    await new Promise((r) => setTimeout(r, 1500));
    const cdp = await browser.newBrowserCDPSession();
    const pageCdp = await context.newCDPSession(page);
    await pageCdp.send('Performance.enable');
    const visible = await sample(cdp, pageCdp, SAMPLE_S);

    // Headless Chromium keeps every page visible (minimising or covering it changes nothing),
    // so the page is told it is hidden the way the browser would tell it: document.hidden and
    // a visibilitychange event. Chromium would in addition stop animation frames, so this is
    // an upper bound of what a hidden window costs.
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await new Promise((r) => setTimeout(r, 1000));
    const hidden = await sample(cdp, pageCdp, SAMPLE_S);
    await cdp.detach();

    const f = (x) => `${x.toFixed(1)}%`;
    console.log(`measure: ${label}`);
    console.log(`measure:   visible  renderer ${f(visible.renderer)}  (main thread ${f(visible.mainThread)}), gpu process ${f(visible.gpu)}`);
    console.log(`measure:   hidden   renderer ${f(hidden.renderer)}  (main thread ${f(hidden.mainThread)}), gpu process ${f(hidden.gpu)}`);
  } finally {
    await context.close();
  }
}

export async function measureCpu(browser, url) {
  console.log(`\nmeasure: CPU per second of one core while boosting (${SAMPLE_S} s each, ${VIEWPORT.width}×${VIEWPORT.height})`);
  await measureIn(browser, url, 'software rendering (--disable-gpu)');
  const gpuFlags = CHROMIUM_FLAGS.filter((f) => f !== '--disable-gpu')
    .concat(['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist']);
  const gpu = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: gpuFlags });
  try {
    await measureIn(gpu, url, 'GPU rasterisation (SwiftShader in place of a graphics card)');
  } finally {
    await gpu.close();
  }
}
