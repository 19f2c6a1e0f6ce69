// Starting and stopping a boost, and how the home screen follows the controller's events.
import { openPage, check, equal, text, toastText, emit, emitStats, startBoost } from '../lib.mjs';

const historyLength = (page) => page.evaluate(() => window.VBPage.S.history.length);

export const tests = [
  {
    name: 'start and stop: status, running timer and live ping',
    async run({ browser, url, target }) {
      const page = await openPage(browser, target.demo ? `${url}?rtt=30` : url);
      try {
        // Record every title status the page shows, so the short transitional ones are seen.
        await page.evaluate(() => {
          window.__titles = [];
          const el = document.querySelector('#title-status');
          new MutationObserver(() => window.__titles.push(el.textContent.trim())).observe(el, { childList: true, subtree: true, characterData: true });
        });
        await page.click('#h-button');
        await page.waitForSelector('#h-button.live', { timeout: 8000 });
        const titles = await page.evaluate(() => window.__titles);
        check(titles.some((t) => t.includes('Запуск')), `«Запуск» в заголовке: ${titles}`);
        equal(await text(page, '.chip-live b'), 'CS2', 'игра в заголовке');
        const t1 = await text(page, '#ts-timer');
        check(/^00:00:0\d$/.test(t1), `таймер ${t1}`);
        await page.waitForFunction((t) => document.querySelector('#ts-timer').textContent !== t, t1, { timeout: 3000 });
        check((await text(page, '#h-button')).startsWith('ЛЕТИМ'), 'кнопка «ЛЕТИМ»');
        // Live ping from the statistics events.
        await page.waitForFunction(() => /^\d+мс$/.test(document.querySelector('#h-figure .fig-num')?.textContent || ''), null, { timeout: 5000 });
        const ping = parseInt(await text(page, '#h-figure .fig-num'), 10);
        if (target.demo) check(ping >= 25 && ping < 140, `пинг ${ping} около 30 мс`);
        check((await text(page, '#h-figure')).includes('пинг до сервера · напрямую'), 'подпись пинга');

        await page.evaluate(() => { window.__titles = []; });
        await page.click('#h-button');
        // Idle: "Ожидание", or the enabled applications when their tunnels stay up.
        await page.waitForSelector('#title-status .chip:not(.chip-live):not(.chip-busy)', { timeout: 5000 });
        const stopTitles = await page.evaluate(() => window.__titles);
        check(stopTitles.some((t) => t.includes('Остановка')), `«Остановка» в заголовке: ${stopTitles}`);
        equal(await text(page, '#h-button'), 'ПОГНАЛИ', 'кнопка после остановки');
        check(!(await page.$('#ts-timer')), 'таймер убран');
        equal(await page.evaluate(() => window.VBPage.S.stats), null, 'статистика очищена в простое');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'refusals while not idle: game card, quick buttons, server and mode',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?servers=2`);
      try {
        await startBoost(page);
        check(await page.$eval('.quick-game[data-id="pubg"]', (b) => b.disabled), 'быстрые кнопки игр выключены');
        check(await page.$eval('.seg-item[data-mode="best"]', (b) => b.disabled), 'режим выключен');
        await page.click('.nav-item[data-screen="games"]');
        await page.click('.game-card[data-id="dota2"]');
        equal(await toastText(page, 'error'), ['Сначала остановите ускорение'], 'отказ при выборе игры');
        equal(await page.evaluate(() => window.VB.demo.state().selectedGame), 'cs2', 'игра не сменилась');
        check(await page.$('.games-screen'), 'остались в библиотеке');
        // The server choice goes to the controller, which refuses it.
        await page.click('.nav-item[data-screen="servers"]');
        await page.click('.server-row[data-id="msk"]');
        await page.waitForSelector('.toast-error .toast-text >> text=сначала остановите ускорение', { timeout: 5000 });
        equal(await page.evaluate(() => window.VB.demo.state().selectedServer), 'fra', 'сервер не сменился');
        check(await page.$eval('.server-row[data-id="fra"]', (r) => r.classList.contains('on')), 'отмечен прежний сервер');
        check(await page.$('.server-row[data-id="fra"] .tag-live'), 'метка «в работе»');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'stats while stopping change nothing; stopping keeps history, a new start clears it',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, url);
      try {
        await page.evaluate(() => window.VB.demo.pause());
        await startBoost(page);
        const base = await historyLength(page);
        for (let i = 0; i < 3; i++) await emitStats(page, [20, 150]);
        equal(await historyLength(page), base + 3, 'точки истории');
        equal(parseInt(await text(page, '#h-figure .fig-num'), 10), 20, 'большая цифра');
        const status = await page.evaluate(() => window.VB.demo.state().status);
        await emit(page, 'status', { ...status, state: 'stopping' });
        const before = await page.evaluate(() => JSON.stringify([window.VBPage.S.stats, window.VBPage.S.history]));
        await emitStats(page, [80, 150]);
        equal(await page.evaluate(() => JSON.stringify([window.VBPage.S.stats, window.VBPage.S.history])), before, 'статистика при остановке не принята');
        equal(await text(page, '#h-figure'), '··освобождаю сеть', 'цифра при остановке');
        check((await text(page, '#h-button')).startsWith('СТОП'), 'кнопка при остановке');
        check(await historyLength(page) >= 3, 'остановка сохраняет историю');
        await emit(page, 'status', { state: 'starting', game: 'cs2', server: 'fra', since: 0 });
        equal(await historyLength(page), 0, 'новый запуск очищает историю');
        equal(await text(page, '#h-figure'), '··подключаюсь', 'цифра при запуске');
        await emitStats(page, [25]);
        equal(await historyLength(page), 0, 'статистика при запуске не принята');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'paths at 20, 55 and 61 ms, the tunnel on the first two: two routes shown, big figure 20, jitter and loss line',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, url);
      try {
        // A server with three routes, all entering through Germany.
        await page.evaluate(() => {
          const st = window.VB.demo.set({ servers: [{ id: 'fra', name: 'Франкфурт', region: 'DE', online: true, builtin: true,
            routes: [{ name: 'Напрямую', region: 'DE' }, { name: 'Через Дубай', region: 'AE' }, { name: 'Через Варшаву', region: 'PL' }] }] });
          window.VB.demo.emit('account', st);
        });
        await page.evaluate(() => window.VB.demo.pause());
        await startBoost(page);
        await emitStats(page, [24, 55, 61], [true, true, false]);
        await emitStats(page, [20, 55, 61], [true, true, false]);
        equal(await text(page, '#h-figure .fig-num'), '20мс', 'большая цифра');
        check(await page.$eval('#h-figure .fig-num', (e) => e.classList.contains('good')), 'цвет хорошего пинга');
        check((await text(page, '#hb-routes')) === '2 маршрута', `маршруты на кнопке: ${await text(page, '#hb-routes')}`);
        equal(await text(page, '#h-figure .fig-sub'), 'потери 0% · разброс 4.0 мс', 'потери и разброс');
        equal(await page.$$eval('#h-route .track', (t) => t.length), 2, 'линий маршрута');
        const via = await text(page, '#h-route .track-via');
        check(via.includes('ОАЭ') && via.includes('Через Дубай') && via.includes('55 мс'), `остановка через Дубай: ${via}`);
        check((await text(page, '#h-route .track-direct')).includes('напрямую 20 мс'), 'прямой участок');
        // One route left: singular form; dead routes give no figure.
        await emitStats(page, [30, 0, 200], [true, false, false]);
        equal(await text(page, '#hb-routes'), '1 маршрут', 'единственное число');
        // The tunnel's word decides, not a rule of the page: in "best" one path carries the game
        // even with another only 5 ms behind.
        await emitStats(page, [20, 25, 61], [true, false, false]);
        equal(await page.$$eval('#h-route .track', (t) => t.length), 1, 'линий маршрута по слову туннеля');
        equal(await text(page, '#hb-routes'), '1 маршрут', 'маршрутов по слову туннеля');
        await emitStats(page, [0, 0, 0]);
        equal(await text(page, '#h-figure'), '··жду ответ сервера', 'нет живых путей');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'a status error is shown once as a toast and as a banner that hides; pressing start clears it',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, url);
      try {
        await emit(page, 'status', { state: 'idle', game: '', server: '', error: 'туннель упал', since: 0 });
        equal(await toastText(page, 'error'), ['туннель упал'], 'тост ошибки');
        check((await text(page, '#h-notes')).includes('туннель упал'), 'баннер ошибки');
        await page.click('#h-notes [data-act="hide-error"]');
        check(!(await text(page, '#h-notes')).includes('туннель упал'), 'баннер скрыт');
        // A failing start: the refusal and its status event bring the same text — shown once.
        await page.click('.toast');
        await page.waitForSelector('.toast', { state: 'detached' });
        await page.evaluate(() => window.VB.demo.failNext('Start', 'Error: нет билета'));
        await page.click('#h-button');
        equal(await toastText(page, 'error'), ['нет билета'], 'отказ запуска без «Error:»');
        check(!(await text(page, '#h-notes')).includes('туннель упал'), 'прежняя ошибка убрана нажатием');
      } finally {
        await page.closeAll();
      }
    },
  },
];
