// Options, notes, toggles and dialogs that change what the controller does or what the user is
// told: the home options panel, the capture banners, the missing-server toast, the applications
// screen's note and restart dialog, the tray and animation switches, copying the journal.
import { join } from 'node:path';
import { SCREENSHOTS, openPage, check, equal, text, toastText } from '../lib.mjs';

// Replaces part of the demo controller's state and lets the page hear it as a whole State.
const setState = (page, patch) => page.evaluate((p) => window.VB.demo.emit('account', window.VB.demo.set(p)), patch);
const rowCaption = (page, key) => page.$eval(`#h-options [data-key="${key}"] small`, (e) => e.textContent);
const toggles = (page) => page.$$eval('#h-options .toggle-row', (els) => els.map((e) => [e.dataset.key, e.querySelector('b').textContent]));

export const tests = [
  {
    name: 'options panel: lobby caption by game, server and switch; auto-route only for PUBG; locked while boosting',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?servers=2`);
      try {
        equal(await toggles(page), [['autostart', 'Запуск с системой'], ['lobby', 'Лобби тоже через сервер']], 'переключатели для CS2');
        equal(await rowCaption(page, 'lobby'), 'вход и поиск матча', 'подпись лобби без региона по серверу');
        await page.click('#h-options [data-key="lobby"]');
        await page.waitForSelector('#h-options [data-key="lobby"][aria-checked="true"]');
        equal(await page.evaluate(() => [window.VB.demo.state().tunnelTCP, window.VB.demo.state().pubgLobby]), [true, false], 'без региона переключается TCP');
        // PUBG: the region follows the server; the caption says which.
        const cases = [
          [{ selectedGame: 'pubg', selectedServer: 'fra', pubgLobby: true }, 'PUBG: включено — регион Европа'],
          [{ selectedGame: 'pubg', selectedServer: 'msk', pubgLobby: true }, 'PUBG: включено — регион Россия'],
          [{ selectedGame: 'pubg', selectedServer: 'msk', pubgLobby: false }, 'PUBG: выключено — регион по аккаунту'],
        ];
        for (const [patch, caption] of cases) {
          await setState(page, patch);
          equal(await rowCaption(page, 'lobby'), caption, `подпись для ${JSON.stringify(patch)}`);
        }
        equal((await toggles(page)).map(([k]) => k), ['autostart', 'lobby', 'autoroute'], 'у PUBG есть авто-маршрут');
        equal(await text(page, '#h-options [data-key="autoroute"] b'), 'Авто-маршрут', 'название');
        await page.click('#h-options [data-key="lobby"]');
        await page.waitForSelector('#h-options [data-key="lobby"][aria-checked="true"]');
        equal(await page.evaluate(() => [window.VB.demo.state().pubgLobby, window.VB.demo.state().tunnelTCP]), [true, true], 'с регионом переключается лобби PUBG');
        const before = await page.evaluate(() => window.VB.demo.state().autoRoute);
        await page.click('#h-options [data-key="autoroute"]');
        await page.waitForFunction((b) => window.VB.demo.state().autoRoute === !b, before);
        // While boosting the session's switches are locked and say why; autostart is not.
        await page.click('#h-button');
        await page.waitForSelector('#h-button.live', { timeout: 5000 });
        const locked = await page.$$eval('#h-options .toggle-row', (els) => els.map((e) => [e.dataset.key, e.disabled, e.querySelector('small').textContent]));
        equal(locked, [['autostart', false, 'вместе с системой'], ['lobby', true, 'сменить после остановки'], ['autoroute', true, 'сменить после остановки']], 'во время ускорения');
        equal(page.errors, [], 'ошибки в консоли');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'capture banners: missing rights and missing components are told apart, one at a time',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, url);
      try {
        const cases = [
          [{ admin: true, windivert: true }, [], ''],
          [{ admin: false, windivert: false }, ['rights'], 'Нет прав на перехват трафика'],
          [{ admin: true, windivert: false }, ['components'], 'Нет iptables или модуля nfnetlink_queue'],
        ];
        for (const [env, banners, label] of cases) {
          await setState(page, { env: { ...env, version: '0.6.10', settingsPath: '/tmp/s.json' } });
          equal(await page.$$eval('#h-notes [data-capture]', (els) => els.map((e) => e.dataset.capture)), banners, `баннеры для ${JSON.stringify(env)}`);
          equal(await page.$$eval('#title-right .tb-warn .tb-label', (els) => els.map((e) => e.textContent)), label ? [label] : [], `кнопка в заголовке для ${JSON.stringify(env)}`);
        }
        const all = await page.evaluate(() => document.body.innerText);
        check(!/администратор|Windows|exe\b|драйвер/i.test(all), `в тексте не должно быть слов Windows: ${all.match(/.{0,30}(администратор|Windows|exe\b|драйвер).{0,30}/i)}`);
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'a game without a server: "Добавьте сервер" and the servers screen',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, url);
      try {
        await setState(page, { servers: [], selectedServer: '' });
        await page.click('#h-button');
        equal(await toastText(page, 'error'), ['Добавьте сервер'], 'тост');
        equal(await text(page, '.screen-title'), 'Серверы', 'открыт экран серверов');
        equal(await page.evaluate(() => window.VB.demo.state().status.state), 'idle', 'ускорение не запускалось');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'applications: the note follows the connection, and a running application asks for a restart',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?view=apps`);
      try {
        await page.evaluate(() => window.VB.demo.pause());
        const note = () => text(page, '#apps-note');
        const servers = [{ id: 'fra', name: 'Франкфурт', region: 'DE', routes: [{ name: 'Напрямую', region: 'DE' }], online: true, builtin: true }];
        const on = (ids) => page.evaluate((list) => window.VB.demo.state().apps.map((a) => ({ ...a, enabled: list.includes(a.id) })), ids);
        const tail = '. Если приложение уже было открыто — перезапустите его.';
        const cases = [
          [[], { active: false, server: '' }, 'Включите приложение — оно сразу пойдёт через сервер Vorna, кнопку «Ускорить» нажимать не нужно.'],
          [['discord'], { active: false, server: '', error: 'нет ответа' }, 'Не получилось подключить: нет ответа'],
          [['discord'], { active: false, server: '' }, 'Подключаю…'],
          [['discord'], { active: true, server: 'fra' }, `Работает через «Франкфурт»${tail}`],
          [['discord'], { active: true, server: 'gone' }, `Работает через сервер Vorna${tail}`],
          [['discord'], { active: true, server: 'fra', voiceServer: 'Стокгольм' }, `Discord — через Стокгольм${tail}`],
          [['chrome'], { active: true, server: 'fra', appsServer: 'Амстердам' }, `Браузеры и Telegram работают через «Амстердам»${tail}`],
          [['discord', 'chrome'], { active: true, server: 'fra', appsServer: 'Амстердам' }, `Discord — через «Франкфурт», браузеры и Telegram — через «Амстердам»${tail}`],
        ];
        for (const [ids, appsStatus, want] of cases) {
          await setState(page, { servers, apps: await on(ids) });
          await page.evaluate((a) => window.VB.demo.emit('appsStatus', a), appsStatus);
          equal(await note(), want, `заметка для ${ids.join('+') || 'ничего'} ${JSON.stringify(appsStatus)}`);
        }
        // Turning on a running application opens the restart dialog with the browser's sentence.
        await setState(page, { apps: await on([]) });
        const dialogs = [
          ['discord', 'Discord', 'голос и звонки перейдут на новый путь после перезапуска.'],
          ['chrome', 'Google Chrome', 'сайты перейдут на новый путь после перезапуска. Открытые вкладки вернутся сами.'],
          ['firefox', 'Firefox', 'сайты перейдут на новый путь после перезапуска. Вкладки восстановятся, если это включено в настройках Firefox.'],
        ];
        await setState(page, { apps: (await on([])).map((a) => ({ ...a, running: ['discord', 'chrome', 'firefox'].includes(a.id) })) });
        for (const [id, name, ending] of dialogs) {
          await page.click(`[data-act="toggle-app"][data-id="${id}"]`);
          await page.waitForSelector('.modal-restart');
          equal(await text(page, '.modal-restart .modal-title'), `Перезапустите ${name}`, `${id}: заголовок`);
          const body = await text(page, '.modal-restart .modal-text');
          check(body.endsWith(ending), `${id}: текст «${body}»`);
          if (id === 'discord') {
            await page.click('.modal-restart [data-act="modal-close"]:not(.modal-x)');
            await page.waitForSelector('.modal-restart', { state: 'detached' });
            continue;
          }
          if (id === 'chrome') {
            // A failed restart stays in the dialog.
            await page.evaluate(() => window.VB.demo.failNext('RestartApp', 'Error: не удалось закрыть Google Chrome'));
            await page.click('#restart-now');
            await page.waitForFunction(() => document.querySelector('#restart-error').textContent !== '');
            equal(await text(page, '#restart-error'), 'не удалось закрыть Google Chrome', 'ошибка в диалоге');
          }
          await page.click('#restart-now');
          // The previous application's toast may still be on screen: wait for this one's.
          const want = `${name} перезапущен`;
          await page.waitForFunction((t) => [...document.querySelectorAll('.toast.toast-ok .toast-text')]
            .some((e) => e.textContent === t), want, { timeout: 5000 }).catch(() => {});
          check((await toastText(page, 'ok')).includes(want), `${id}: тост «${want}»`);
          await page.waitForSelector('.modal-restart', { state: 'detached' });
        }
        // A stopped application is switched without a dialog.
        await page.click('[data-act="toggle-app"][data-id="telegram"]');
        await page.waitForSelector('[data-act="toggle-app"][data-id="telegram"].on');
        equal(await page.$('.modal-restart'), null, 'без диалога для незапущенного');
        await page.screenshot({ path: join(SCREENSHOTS, 'apps-restart.png') });
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'settings: the tray and animation switches say what they did and are kept',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?view=settings`);
      try {
        for (const [want, toast] of [[false, 'Крестик будет закрывать программу'], [true, 'Крестик будет прятать Vorna Zever в трей']]) {
          await page.click('[data-key="tray"]');
          equal(await toastText(page, 'ok'), [toast], `трей ${want}`);
          await page.waitForSelector(`[data-key="tray"][aria-checked="${want}"]`);
          equal(await page.evaluate(() => window.VB.demo.state().trayOnClose), want, `trayOnClose ${want}`);
          await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
        }
        await page.click('[data-key="anim"]');
        equal(await toastText(page, 'ok'), ['Анимация выключена'], 'тост анимации');
        equal(await page.evaluate(() => localStorage.getItem('vb.anim')), 'off', 'предпочтение сохранено');
        // After a reload the home screen holds one still frame.
        await page.reload();
        await page.waitForSelector('body.ready');
        await page.click('.nav-item[data-screen="home"]');
        equal(await page.evaluate(() => document.body.dataset.anim), 'off', 'анимация выключена после перезагрузки');
        const f0 = await page.evaluate(() => window.VBPage.warp.frames());
        await page.waitForTimeout(400);
        equal(await page.evaluate(() => window.VBPage.warp.frames()), f0, 'кадры не рисуются');
        await page.click('.nav-item[data-screen="settings"]');
        await page.click('[data-key="anim"]');
        equal(await toastText(page, 'ok'), ['Анимация включена'], 'тост включения');
        equal(await page.evaluate(() => localStorage.getItem('vb.anim')), 'on', 'включено');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'journal: "Копировать" puts every line on the clipboard',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?view=journal`);
      try {
        await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
        await page.evaluate(() => window.VB.demo.log('WARN', 'проба копирования', { path: 'a b' }));
        await page.click('[data-act="copy-journal"]');
        equal(await toastText(page, 'ok'), ['Журнал скопирован'], 'тост');
        const [copied, lines] = await page.evaluate(async () => [await navigator.clipboard.readText(), window.VBPage.S.logs]);
        check(lines.length >= 2, `строк в журнале: ${lines.length}`);
        equal(copied, lines.join('\n'), 'содержимое буфера');
        check(copied.endsWith('msg="проба копирования" path="a b"'), `последняя строка: ${copied.slice(-60)}`);
      } finally {
        await page.closeAll();
      }
    },
  },
];
