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

  {
    name: 'update gate, update dialog and own-game dialog draw',
    demoOnly: true,
    async run({ browser, url }) {
      const gate = await openPage(browser, `${url}?update=required`);
      try {
        equal(await text(gate, '.gate-title'), 'Нужно обновление', 'заголовок заслона');
        check((await text(gate, '.gate-text')).includes('0.7.0'), 'версия на заслоне');
        equal(await gate.$$eval('.gate .notes li', (l) => l.map((x) => x.textContent)),
          ['Маршруты поднимаются быстрее', 'Меньше скачков пинга в PUBG', 'Исправления и улучшения'], 'заметки без маркеров');
        check((await text(gate, '[data-upd-actions]')).startsWith('Скачиваю обновление · '), 'ход скачивания');
        await shot(gate, 'update-gate');
      } finally {
        await gate.closeAll();
      }
      const page = await openPage(browser, `${url}?update=ready&modal=update`);
      try {
        equal(await text(page, '.modal-title'), 'Vorna Zever 0.7.0', 'заголовок диалога');
        equal(await text(page, '.modal [data-upd-actions]'), 'Обновить и перезапустить', 'кнопка установки');
        check(await page.$('.tb-update'), 'кнопка обновления в заголовке');
        await shot(page, 'update-dialog');
        await page.keyboard.press('Escape');
        check(!(await page.$('.modal')), 'Escape закрывает диалог');
        check((await text(page, '#h-notes')).includes('Готова новая версия 0.7.0. Обновление займёт несколько секунд.'), 'баннер обновления');
      } finally {
        await page.closeAll();
      }
      const own = await openPage(browser, `${url}?custom=1&view=games&modal=game`);
      try {
        await own.waitForSelector('#own-running .proc');
        await shot(own, 'own-game');
        await own.click('.modal-backdrop', { position: { x: 10, y: 10 } });
        check(!(await own.$('.modal')), 'щелчок по фону закрывает диалог');
      } finally {
        await own.closeAll();
      }
    },
  },
];
