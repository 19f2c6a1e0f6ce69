// The page against the real program: VornaBoost with a vorna-exit and a game server in network
// namespaces (scripts/demo.sh), a demo game already sending UDP. Only the controller target runs
// these; the demo target has its own finer-grained versions of each.
import { join } from 'node:path';
import { SCREENSHOTS, openPage, check, equal, text, toastText, startBoost } from '../lib.mjs';

const logCount = (page) => page.evaluate(() => window.VBPage.S.logs.length);

export const tests = [
  {
    name: 'real controller: server test toast, refusals while boosting, journal follows, screenshots',
    controllerOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, url);
      try {
        // A test of the demo server goes through a real tunnel to the exit.
        // One server hides the servers item of the navigation; the screen is still there.
        await page.evaluate(() => window.VBPage.go('servers'));
        await page.click('.server-row[data-id="demo"] [data-act="test-server"]');
        const [ok] = await toastText(page, 'ok', 10000);
        check(/^Сервер отвечает · лучший пинг \d+ мс$/.test(ok), `тост проверки: ${ok}`);

        await page.click('.nav-item[data-screen="home"]');
        const before = await logCount(page);
        await startBoost(page);
        await page.waitForFunction(() => /^\d+мс$/.test(document.querySelector('#h-figure .fig-num')?.textContent || ''), null, { timeout: 8000 });
        await page.screenshot({ path: join(SCREENSHOTS, 'controller-home-boosting.png') });

        // The controller itself refuses a new game while boosting; its text arrives without
        // the "Error:" prefix of the bridge.
        await page.click('.nav-item[data-screen="games"]');
        await page.click('.game-card[data-id="dota2"]');
        const refusals = await toastText(page, 'error');
        check(refusals.length > 0 && refusals.every((t) => t && !/^error/i.test(t)), `отказы: ${refusals}`);
        const state = await page.evaluate(() => window.VBPage.S.state);
        equal(state.selectedGame, 'cs2', 'игра не сменилась');

        // The journal shows the controller's own lines about the session and keeps following.
        await page.click('.nav-item[data-screen="settings"]');
        await page.click('[data-act="go"][data-screen="journal"]');
        await page.waitForSelector('.log-row');
        check((await logCount(page)) > before, 'новые строки журнала после запуска');
        const atEnd = () => page.$eval('#log-view', (v) => v.scrollHeight - v.scrollTop - v.clientHeight < 2);
        const n = await logCount(page);
        await page.click('.nav-item[data-screen="home"]');
        await page.click('#h-button');
        await page.waitForSelector('#title-status .chip:not(.chip-live):not(.chip-busy)', { timeout: 8000 });
        await page.click('.nav-item[data-screen="settings"]');
        await page.click('[data-act="go"][data-screen="journal"]');
        await page.waitForFunction((k) => window.VBPage.S.logs.length > k, n, { timeout: 5000 });
        check(await atEnd(), 'журнал в конце после остановки');
        await page.click('.nav-item[data-screen="home"]');
        equal(await text(page, '#h-button'), 'ПОГНАЛИ', 'кнопка после остановки');
        await page.screenshot({ path: join(SCREENSHOTS, 'controller-home-idle.png') });
        equal(page.errors, [], 'ошибки страницы');
      } finally {
        await page.closeAll();
      }
    },
  },
];
