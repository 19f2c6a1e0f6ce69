// Runs the browser tests of the page and prints "N passed, N failed".
//
//   node run.mjs [--target demo|controller] [--only <substring>]
//
// Targets:
//   demo        (default) the page files served by a small static server; api.js runs its demo
//               controller, which the tests drive through window.VB.demo.
//   controller  the real program: set VB_E2E_URL to the URL printed by `VornaBoost --headless`
//               (with its ?token=…). Tests marked `demoOnly` are skipped there.
//   backend     the real program signed in against the real backend, both started here on
//               loopback (VB_BIN, else build/default/bin: `VornaBoost`, `vorna-backend`), each
//               with its own temporary files; only tests marked `backendOnly` run there. Needs
//               no root: sign-in and the profile do not capture anything.
//   demo-account the signed-in demonstration (scripts/test.d/65-e2e-demo-account.sh): VB_E2E_URL
//               as for controller, VB_E2E_EMAIL and VB_E2E_PASSWORD the demo account it prints,
//               VB_E2E_BACKEND its backend's address inside the namespace VB_E2E_NETNS; only
//               tests marked `demoAccountOnly` run there.
// Each test file in tests/ exports `tests`:
// [{ name, demoOnly?, controllerOnly?, backendOnly?, demoAccountOnly?, run({ browser, url, target }) }].
import { readdir, mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { FRONTEND, SCREENSHOTS, launchBrowser, startStatic } from './lib.mjs';
import { startBackendPair } from './programs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const targetName = opt('--target') || 'demo';
const only = opt('--only');
const TEST_TIMEOUT_MS = 60000;

const TARGETS = {
  async demo() {
    const s = await startStatic(FRONTEND);
    return { name: 'demo', url: s.url, demo: true, stop: s.close };
  },
  async controller() {
    const url = process.env.VB_E2E_URL;
    if (!url) throw new Error('VB_E2E_URL не задан: укажите адрес, который напечатал VornaBoost --headless');
    return { name: 'controller', url, demo: false, stop: async () => {} };
  },
  backend: () => startBackendPair(),
  async 'demo-account'() {
    const env = (k) => {
      if (!process.env[k]) throw new Error(`${k} не задан: эту цель запускает scripts/test.d/65-e2e-demo-account.sh`);
      return process.env[k];
    };
    return {
      name: 'demo-account', url: env('VB_E2E_URL'), demo: false, demoAccount: true,
      account: { email: env('VB_E2E_EMAIL'), password: env('VB_E2E_PASSWORD') },
      backend: env('VB_E2E_BACKEND'), netns: env('VB_E2E_NETNS'), stop: async () => {},
    };
  },
};

function withTimeout(promise, ms, what) {
  let t;
  return Promise.race([
    promise.finally(() => clearTimeout(t)),
    new Promise((_, rej) => { t = setTimeout(() => rej(new Error(`${what}: не уложился в ${ms / 1000} с`)), ms); }),
  ]);
}

async function main() {
  if (!TARGETS[targetName]) throw new Error(`неизвестная цель ${targetName}`);
  await mkdir(SCREENSHOTS, { recursive: true });
  const files = (await readdir(join(here, 'tests'))).filter((f) => f.endsWith('.test.mjs')).sort();
  const all = [];
  for (const f of files) {
    const mod = await import(pathToFileURL(join(here, 'tests', f)).href);
    for (const t of mod.tests) all.push({ ...t, file: f });
  }
  const target = await TARGETS[targetName]();
  let browser = null;
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  try {
    // Inside the try: a browser that fails to start still leaves no program of the target behind.
    browser = await launchBrowser();
    for (const t of all) {
      const label = `${t.file.replace('.test.mjs', '')} › ${t.name}`;
      if (only && !label.includes(only)) continue;
      // Tests of a special target run there only, and only they run there.
      const special = [['backendOnly', 'backend', 'только с vorna-backend: --target backend'],
        ['demoAccountOnly', 'demo-account', 'только с демо и его аккаунтом: --target demo-account']];
      const mine = special.find(([flag, name]) => t[flag] || target.name === name);
      if (mine && !(t[mine[0]] && target.name === mine[1])) {
        skipped++;
        if (t[mine[0]]) console.log(`skip  ${label} (${mine[2]})`);
        continue;
      }
      if (t.demoOnly && !target.demo) { skipped++; console.log(`skip  ${label} (только демо-режим)`); continue; }
      if (t.controllerOnly && target.demo) { skipped++; console.log(`skip  ${label} (только с программой)`); continue; }
      const started = Date.now();
      try {
        await withTimeout(t.run({ browser, url: target.url, target }), TEST_TIMEOUT_MS, label);
        passed++;
        console.log(`ok    ${label} (${Date.now() - started} мс)`);
      } catch (e) {
        failed++;
        console.log(`FAIL  ${label}\n      ${String(e && e.stack || e).split('\n').slice(0, 6).join('\n      ')}`);
      }
    }
  } finally {
    if (browser) await browser.close().catch(() => {});
    await target.stop();
  }
  console.log(`\n${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
  process.exitCode = failed > 0 || passed === 0 ? 1 : 0;
}

main().catch((e) => {
  console.error(e);
  console.log('0 passed, 1 failed');
  process.exitCode = 1;
});
