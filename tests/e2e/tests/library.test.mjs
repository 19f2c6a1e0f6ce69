// Games library, own-game dialog, the title sizing rule, navigation and the journal.
import { openPage, check, equal, text, toastText } from '../lib.mjs';

export const tests = [
  {
    name: 'search appears with more than 6 games and typing redraws only the grid',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?view=games`);
      try {
        equal(await page.$$eval('.game-card', (c) => c.length), 18, 'карточек');
        // Mark the header and the field: a full redraw would replace them.
        await page.evaluate(() => {
          document.querySelector('.screen-head').__probe = 1;
          document.querySelector('#games-search').__probe = 1;
        });
        await page.fill('#games-search', 'COUNTER');
        equal(await page.$$eval('.game-card .card-name', (c) => c.map((x) => x.textContent)),
          ['Counter-Strike 2', 'Counter-Strike 1.6'], 'найдено без учёта регистра');
        equal(await page.evaluate(() => [document.querySelector('.screen-head').__probe, document.querySelector('#games-search').__probe]),
          [1, 1], 'шапка и поле не перерисованы');
        check(await page.evaluate(() => document.activeElement.id === 'games-search'), 'фокус остался в поле');
        await page.fill('#games-search', 'zzz');
        equal(await text(page, '#games-grid'), 'Ничего не найдено', 'пустой результат');
        // Running filter, then six games: no search field.
        await page.fill('#games-search', '');
        await page.click('[data-act="games-filter"][data-filter="running"]');
        equal(await page.$$eval('.game-card .card-name', (c) => c.map((x) => x.textContent)), ['VALORANT'], 'запущенные');
        check(await page.$('.game-card .in-game'), 'метка «В ИГРЕ»');
        await page.evaluate(() => {
          const st = window.VB.demo.state();
          window.VB.demo.emit('account', window.VB.demo.set({ games: st.games.slice(0, 6) }));
        });
        check(!(await page.$('#games-search')), 'поиска нет при шести играх');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'choosing a game returns home with its title; no game selected sends to the library',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?view=games`);
      try {
        await page.click('.game-card[data-id="wot"]');
        await page.waitForSelector('.home');
        equal(await text(page, '#h-title'), 'Мир танков / WoT', 'заголовок');
        // Three estimated lines at 64 px: reduced in 2 px steps until two lines fit.
        equal(await page.$eval('#h-title', (e) => e.style.fontSize), '52px', 'размер заголовка');
        check(await page.$eval('.quick-game.on', (b) => b.dataset.id === 'wot'), 'быстрая кнопка выбранной игры');
        await page.evaluate(() => window.VB.demo.emit('account', window.VB.demo.set({ selectedGame: '' })));
        equal(await text(page, '#h-title'), 'Выберите игру', 'заголовок без игры');
        await page.click('#h-button');
        equal(await toastText(page, 'error'), ['Сначала выберите игру'], 'тост без игры');
        await page.waitForSelector('.games-screen');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'title size rule',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, url);
      try {
        const cases = [
          ['Counter-Strike 2', 500 / (0.8 * 14)], // the longest word decides; two lines suffice
          ['Dota 2', 64], // capped
          ['Abcdefghijklmnopqrst', 31.3], // one long word gets the size that fits it
          ['Supercalifragilisticexpialidocious', 30], // never below 30
          ['Мир танков / WoT', 52],
          ['Xxxxxxxxxxxx Yyyyyyyyyyyy Zzzzzzzzzzzz', 30], // three lines all the way down
          ['Выберите игру', 500 / 6.4],
        ];
        for (const [name, want] of cases) {
          const got = await page.evaluate((n) => window.VBPage.titleSize(n), name);
          check(Math.abs(got - Math.min(64, Math.max(30, want))) < 0.11, `${name}: ${got}, ожидалось ${want}`);
        }
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'own game dialog: process chips are normalised and never doubled',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?custom=1&view=games&modal=game`);
      try {
        await page.waitForSelector('#own-proc');
        await page.fill('#own-proc', 'steam');
        await page.press('#own-proc', 'Enter');
        await page.fill('#own-proc', 'STEAM.EXE');
        await page.press('#own-proc', 'Enter');
        await page.type('#own-proc', 'obs64,');
        const chips = () => page.$$eval('.chip-proc', (c) => c.map((x) => x.firstChild.textContent));
        equal(await chips(), ['steam.exe', 'obs64.exe'], 'процессы');
        await page.press('#own-proc', 'Backspace');
        equal(await chips(), ['steam.exe'], 'Backspace в пустом поле');
        // Picking a running process fills the empty name.
        await page.waitForSelector('#own-running .proc');
        check(!(await page.$$eval('#own-running .proc', (p) => p.map((x) => x.textContent))).includes('steam.exe'), 'выбранный процесс не предлагается');
        await page.click('#own-running .proc[data-p="obs64.exe"]');
        equal(await page.inputValue('#own-name'), 'obs64', 'имя из процесса');
        await page.click('#own-save');
        equal(await toastText(page, 'ok'), ['Игра добавлена'], 'тост');
        check(!(await page.$('.modal')), 'диалог закрыт');
        await page.click('[data-act="games-filter"][data-filter="own"]');
        equal(await page.$$eval('.game-card .card-name', (c) => c.map((x) => x.textContent)), ['obs64'], 'своя игра в списке');
        await page.click('.game-card .card-del');
        await page.click('[data-act="confirm-yes"]');
        await page.waitForSelector('.toast-ok .toast-text >> text=Игра удалена');
        check(!(await page.$('.game-card[data-id="own1"]')), 'своя игра удалена');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'navigation: servers item, badges, folding kept across reloads, no support while accounts are off',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, url);
      try {
        const items = () => page.$$eval('.nav-item', (n) => n.map((x) => x.dataset.screen));
        equal(await items(), ['home', 'games', 'apps', 'settings'], 'пункты при одном сервере');
        equal(await page.$$eval('.nav-item .badge', (b) => b.map((x) => x.dataset.badge + x.textContent)), ['games1', 'apps1'], 'значки');
        await page.goto(`${url}?view=servers`);
        await page.waitForSelector('body.ready');
        equal(await items(), ['home', 'games', 'apps', 'servers', 'settings'], 'серверы видны на своём экране');
        await page.click('.nav-fold');
        equal(await items(), ['servers'], 'свёрнуто до текущего');
        await page.reload();
        await page.waitForSelector('body.ready');
        equal(await items(), ['servers'], 'свёрнутость сохранилась');
        await page.click('.nav-fold');
        check(!(await items()).includes('support'), 'поддержки нет без аккаунтов');
        check(!(await page.$('.tb-profile')), 'профиля нет без аккаунтов');
        // Running flags change the badge without a full redraw.
        await page.evaluate(() => {
          const g = window.VB.demo.state().games.map((x) => ({ ...x, running: x.id === 'cs2' || x.id === 'pubg' }));
          window.VB.demo.emit('games', g);
        });
        equal(await text(page, '.badge[data-badge="games"]'), '2', 'значок запущенных игр');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'journal shows parsed lines and follows new ones',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?view=journal`);
      try {
        const first = await page.$eval('.log-row', (r) => [r.querySelector('.log-time').textContent, r.querySelector('.log-level').textContent, r.querySelector('.log-msg').textContent]);
        check(/^\d\d:\d\d:\d\d$/.test(first[0]), `время ${first[0]}`);
        equal(first[1], 'INFO', 'уровень');
        check(first[2].startsWith('Vorna Zever запущен version=0.6.10'), `сообщение ${first[2]}`);
        await page.evaluate(() => window.VB.demo.log('ERROR', 'туннель не запущен', { err: 'нет "ответа"', server: 'fra' }));
        const last = await page.$eval('.log-row:last-child', (r) => [r.className, r.querySelector('.log-msg').innerHTML]);
        check(last[0].includes('lv-error'), 'строка ошибки');
        check(last[1].includes('<b>err</b>=нет "ответа"') || last[1].includes('<b>err</b>=нет &quot;ответа&quot;'), `атрибуты: ${last[1]}`);
        await page.evaluate(() => window.VB.demo.emit('log', 'строка не в формате журнала'));
        equal(await page.$eval('.log-row:last-child', (r) => r.querySelector('.log-level').textContent + '|' + r.querySelector('.log-msg').textContent), 'INFO|строка не в формате журнала', 'строка без формата');
        for (let i = 0; i < 60; i++) await page.evaluate((n) => window.VB.demo.log('INFO', 'строка', { n }), i);
        const atEnd = () => page.$eval('#log-view', (v) => v.scrollHeight - v.scrollTop - v.clientHeight < 2);
        check(await atEnd(), 'журнал следует за новыми строками');
        await page.$eval('#log-view', (v) => { v.scrollTop = 0; });
        await page.evaluate(() => window.VB.demo.log('INFO', 'ещё строка'));
        equal(await page.$eval('#log-view', (v) => v.scrollTop), 0, 'прокрученный вверх журнал остаётся на месте');
        equal(await page.evaluate(() => window.VBPage.S.logs.length), 65, 'строк в памяти');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'server test toasts and a controller error shown without its "Error:" prefix',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?servers=2&view=servers`);
      try {
        await page.click('.server-row[data-id="msk"] [data-act="test-server"]');
        check(await page.$eval('.server-row[data-id="fra"] [data-act="test-server"]', (b) => b.disabled), 'другие проверки ждут');
        const [t] = await toastText(page, 'ok', 8000);
        check(/^Сервер отвечает · лучший пинг \d+ мс$/.test(t), `тост проверки: ${t}`);
        check((await text(page, '.server-row[data-id="msk"] .route-chips')).includes('мс'), 'пинг в маршрутах');
        await page.evaluate(() => window.VB.demo.failNext('TestServer', 'Error: путь "Напрямую": отказано'));
        await page.click('.server-row[data-id="fra"] [data-act="test-server"]');
        await page.waitForSelector('.toast-error');
        equal(await toastText(page, 'error'), ['путь "Напрямую": отказано'], 'ошибка проверки');
        await page.evaluate(() => window.VB.demo.failNext('SelectServer', 'Error:   сервер не найден'));
        await page.click('.server-row[data-id="msk"]');
        await page.waitForSelector('.toast-error .toast-text >> text=сервер не найден');
        const texts = await toastText(page, 'error');
        check(texts.includes('сервер не найден') && !texts.some((x) => x.startsWith('Error')), `тексты: ${texts}`);
        check(await page.$eval('.server-row[data-id="fra"]', (r) => r.classList.contains('on')), 'выбор не изменился');
        await page.click('.server-row[data-id="msk"]');
        await page.waitForSelector('.server-row[data-id="msk"].on');
        equal(await page.evaluate(() => window.VB.demo.state().selectedServer), 'msk', 'сервер выбран');
      } finally {
        await page.closeAll();
      }
    },
  },
];
