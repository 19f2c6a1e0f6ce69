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
  {
    name: 'while boosting the page changes once a second: the timers move with the figures, not on a clock of their own',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?boost=1`);
      try {
        await page.waitForFunction(() => document.body.classList.contains('is-boost'), null, { timeout: 10000 });
        await page.waitForTimeout(2500); // the start's own redraws settle
        // Each batch of DOM changes is one repaint of the window; two a second (timers on their
        // own clock, figures on theirs) doubled its cost when drawing on the processor.
        const batches = await page.evaluate(() => new Promise((done) => {
          let n = 0;
          const seen = new MutationObserver(() => { n++; });
          seen.observe(document.body, { subtree: true, childList: true, characterData: true });
          setTimeout(() => { seen.disconnect(); done(n); }, 5000);
        }));
        const t = await text(page, '#hb-timer');
        check(/^00:00:\d\d$/.test(t), `таймер идёт: ${t}`);
        check(batches >= 4 && batches <= 6, `изменений страницы за 5 с: ${batches} (ждали одно в секунду)`);
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'background animation: in the program\'s window the shell\'s word on software drawing wins',
    demoOnly: true,
    async run({ browser, url }) {
      // In the program's window the shell tells what draws (WebKitGTK hides the renderer's
      // name): its word wins over what the page's own WebGL says.
      for (const [software, quality] of [[false, 'full'], [true, 'light']]) {
        const p = await openPage(browser, `${url}?boost=1`, { init: `window.vbShell = Object.freeze({ softwareRendering: ${software} });` });
        try {
          await p.waitForFunction(() => document.body.classList.contains('is-boost'), null, { timeout: 10000 });
          equal(await p.evaluate(() => window.VBPage.warp.quality()), quality, `окно сообщает softwareRendering=${software}`);
        } finally {
          await p.closeAll();
        }
      }
    },
  },
  {
    name: 'background animation: software drawing gets the light one, focus and the other screens stop it; both pictured',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?boost=1`);
      try {
        // What the engine says about its drawing decides the quality.
        const verdicts = await page.evaluate(() => [
          'llvmpipe (LLVM 15.0.6, 256 bits)', 'ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)',
          'Mesa Intel(R) UHD Graphics 620 (KBL GT2)', 'NVIDIA GeForce RTX 3060/PCIe/SSE2', 'Microsoft Basic Render Driver', null,
        ].map((n) => window.VBPage.softwareRendered(n)));
        equal(verdicts, [true, true, false, false, true, true], 'программная отрисовка');
        // The tests' browser runs with --disable-gpu: it draws in software.
        await page.waitForFunction(() => document.body.classList.contains('is-boost'), null, { timeout: 10000 });
        equal(await page.evaluate(() => [document.body.dataset.anim, window.VBPage.warp.quality()]), ['light', 'light'], 'режим без видеокарты');
        const frames = () => page.evaluate(() => window.VBPage.warp.frames());
        const f0 = await frames();
        await page.waitForFunction((f) => window.VBPage.warp.frames() >= f + 3, f0, { timeout: 5000 });
        const size = await page.evaluate(() => { const c = document.querySelector('#warp'); return [c.width, c.height, c.clientWidth, c.clientHeight]; });
        check(size[0] <= size[2] / 2 + 1 && size[1] <= size[3] / 2 + 1, `лёгкая анимация рисует четверть пикселей: ${size}`);
        const share = await page.evaluate(() => { const c = document.querySelector('#warp'); return (c.clientWidth * c.clientHeight) / (innerWidth * innerHeight); });
        check(share < 0.5, `лёгкая анимация занимает только часть экрана: ${share.toFixed(2)}`);
        check(await page.$eval('.route-panel', (e) => getComputedStyle(e).backdropFilter === 'none'), 'без размытия под панелями');
        // Another window in front, another screen, a hidden window: no frames at all.
        const stops = [
          ['не в фокусе', 'still', () => { document.hasFocus = () => false; window.dispatchEvent(new Event('blur')); }],
          ['другой экран', 'none', () => { delete document.hasFocus; window.dispatchEvent(new Event('focus')); window.VBPage.go('settings'); }],
          ['окно скрыто', 'none', () => {
            window.VBPage.go('home');
            Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
            document.dispatchEvent(new Event('visibilitychange'));
          }],
        ];
        for (const [label, mode, act] of stops) {
          await page.evaluate(act);
          equal(await page.evaluate(() => document.body.dataset.anim), mode, `${label}: режим`);
          const a = await frames();
          await page.waitForTimeout(500);
          equal(await frames(), a, `${label}: кадров за полсекунды`);
        }
        await page.evaluate(() => { delete document.hidden; document.dispatchEvent(new Event('visibilitychange')); });
        await page.waitForFunction((f) => window.VBPage.warp.frames() >= f + 3, await frames(), { timeout: 5000 });
      } finally {
        await page.closeAll();
      }
      // Pictures of both for a person to look at: the light one must look deliberate too.
      for (const quality of ['full', 'light']) {
        const p = await openPage(browser, `${url}?boost=1&anim=${quality}`);
        try {
          await p.waitForFunction(() => document.body.classList.contains('is-boost'), null, { timeout: 10000 });
          equal(await p.evaluate(() => document.body.dataset.anim), quality, `режим ${quality}`);
          await p.waitForTimeout(1500);
          await shot(p, `home-anim-${quality}`);
        } finally {
          await p.closeAll();
        }
      }
    },
  },
];
