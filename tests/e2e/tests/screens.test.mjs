// Every screen draws from the demo state without script errors; screenshots of each are saved
// to screenshots/ for a person to look at.
import { join } from 'node:path';
import { SCREENSHOTS, openPage, check, equal, text } from '../lib.mjs';

const shot = (page, name) => page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });

export const tests = [
  {
    name: 'home idle, games, applications, servers, settings and journal draw',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?servers=3`);
      try {
        equal(await text(page, '#h-title'), 'Counter-Strike 2', 'заголовок главной');
        equal(await text(page, '#h-button'), 'ПОГНАЛИ', 'главная кнопка');
        // The automatic ping fills the big figure a moment after the home screen shows.
        await page.waitForSelector('#h-figure .fig-num.dimmed', { timeout: 5000 });
        check((await text(page, '#h-figure')).includes('· проверено'), 'проверенный пинг на главной');
        await shot(page, 'home-idle');
        const screens = [
          ['games', 'Библиотека игр'], ['apps', 'Приложения'], ['servers', 'Серверы'],
          ['settings', 'Настройки'], ['journal', 'Журнал'],
        ];
        for (const [id, title] of screens) {
          await page.click(id === 'journal' ? '[data-act="go"][data-screen="journal"]' : `.nav-item[data-screen="${id}"]`);
          equal(await text(page, '.screen-title'), title, `заголовок экрана ${id}`);
          await shot(page, id);
        }
        equal(page.errors, [], 'ошибки в консоли');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'home while boosting',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?boost=1&rtt=24`);
      try {
        await page.waitForSelector('#h-button.live', { timeout: 5000 });
        await page.waitForFunction(() => /^\d+/.test(document.querySelector('#h-figure .fig-num')?.textContent || ''), null, { timeout: 6000 });
        await page.waitForTimeout(1200);
        await shot(page, 'home-boost');
        const small = await openPage(browser, `${url}?boost=1`, { viewport: { width: 1080, height: 700 } });
        await small.waitForSelector('#h-button.live', { timeout: 5000 });
        await small.waitForTimeout(2200);
        await shot(small, 'home-boost-small');
        await small.closeAll();
        equal(page.errors, [], 'ошибки в консоли');
      } finally {
        await page.closeAll();
      }
    },
  },
];
