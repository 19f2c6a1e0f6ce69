// The signed-in demonstration (scripts/test.d/65-e2e-demo-account.sh): the page signs in with the
// account scripts/demo.sh prints, boosts the demo game through the backend's route on a backend
// ticket (the demo exit opens nothing else), and when the account signs in on another computer
// the page returns to the overlay with the backend's sentence while the boost stops.
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { SCREENSHOTS, check, equal, openPage, startBoost, text, toastWith } from '../lib.mjs';

const run = promisify(execFile);
const LOGIN_LOST = 'Вход в аккаунт сброшен — ускорение выключено, игра идёт напрямую. Войдите снова, чтобы включить.';

// The backend listens on the demo's client namespace's loopback, out of this process's reach:
// the call is made from inside that namespace.
async function loginElsewhere(target, computer) {
  const { stdout } = await run('ip', ['netns', 'exec', target.netns, 'curl', '-sS', '-o', '/dev/null',
    '-w', '%{http_code}', '-X', 'POST', `${target.backend}/api/auth/login`,
    '-H', 'Content-Type: application/json', '-H', `X-Vorna-Device: ${computer}`,
    '-H', 'User-Agent: VornaBoost/0.6.10',
    '--data', JSON.stringify({ email: target.account.email, password: target.account.password })]);
  return stdout.trim();
}

export const tests = [
  {
    name: 'demo account: sign in, boost on the backend route, signed out by another computer',
    demoAccountOnly: true,
    async run({ browser, url, target }) {
      const page = await openPage(browser, url);
      const { email, password } = target.account;
      try {
        await page.waitForSelector('#auth-form', { timeout: 10000 });
        await page.fill('#auth-email', email);
        await page.fill('#auth-password', password);
        await page.click('#auth-submit');
        await page.waitForSelector('#auth-layer', { state: 'hidden', timeout: 10000 });
        await toastWith(page, 'ok', `Вы вошли как ${email}`);

        // The server list comes from the backend's routes; the exit takes only its tickets.
        await page.waitForFunction(() => (window.VBPage.S.state?.servers || []).some((s) => s.id.startsWith('group-')), null, { timeout: 10000 });
        await startBoost(page);
        const status = await page.evaluate(() => window.VBPage.S.state.status);
        check(/^group-/.test(status.server || ''), `ускорение на маршруте бэкенда: ${JSON.stringify(status)}`);
        // Live: the tunnel measures its path to the exit (well under a millisecond between
        // namespaces, so the figure may read 0) and the game's echoes come back through it.
        await page.waitForFunction(() => {
          const s = window.VBPage.S.stats;
          return s && s.rx > 0 && (s.paths || []).some((p) => p.alive && p.rtt > 0);
        }, null, { timeout: 10000 });
        await page.waitForFunction(() => /^\d+мс$/.test(document.querySelector('#h-figure .fig-num')?.textContent || ''), null, { timeout: 10000 });
        await page.screenshot({ path: join(SCREENSHOTS, 'demo-account-boosting.png') });

        equal(await loginElsewhere(target, 'GAMING-PC'), '200', 'вход с другого компьютера');
        // The ticker refreshes the account every 10 minutes; the test asks for it at once.
        await page.evaluate(() => window.VB.ready.then((api) => api.refreshAccount()).catch(() => {}));
        await page.waitForSelector('.auth-notice', { timeout: 10000 });
        equal(await text(page, '.auth-notice'),
          'Вход в аккаунт выполнен на другом компьютере (GAMING-PC), поэтому здесь вход сброшен.', 'уведомление над входом');
        await page.waitForFunction(() => window.VBPage.S.state?.status?.state === 'idle', null, { timeout: 10000 });
        const stopped = await page.evaluate(() => window.VBPage.S.state.status);
        equal(stopped.error, LOGIN_LOST, 'причина остановки');
        equal(await page.inputValue('#auth-email'), email, 'почта предложена снова');
        equal(await page.$$eval('.toast-ok', (t) => t.map((e) => e.textContent)), [], 'приветствие прежнего входа убрано');
        await page.screenshot({ path: join(SCREENSHOTS, 'demo-account-other-device.png') });
        equal(page.errors, [], 'ошибки в консоли');
      } finally {
        await page.closeAll();
      }
    },
  },
];
