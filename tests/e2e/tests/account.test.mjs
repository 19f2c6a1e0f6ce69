// The sign-in overlay and the profile in demo mode: the forms and their links, the resend
// countdown on the page's clock, the code form submitting itself, the browser sign-in and its
// silent cancel, the profile's rows, devices and dialogs. Screenshots of the overlay (login,
// code), the profile and the password dialog go to screenshots/.
import { join } from 'node:path';
import { SCREENSHOTS, check, equal, openPage, text, toastText, toastWith } from '../lib.mjs';
import { PROVIDER_EMAIL, codeFromOutbox } from '../programs.mjs';

const shot = (page, name) => page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
const calls = (page, method) => page.evaluate((m) => window.VB.demo.calls().filter((c) => c.method === m), method);
const visible = (page, sel) => page.$eval(sel, (e) => !e.hidden && getComputedStyle(e).display !== 'none').catch(() => false);
const authTitle = (page) => text(page, '.auth-title');
const authError = (page) => text(page, '#auth-error');
const resendText = (page) => text(page, '#auth-resend');
// The page's clock under the test's control (Date, timers), in a fixed time zone.
const openClocked = (browser, url) => openPage(browser, url, { clock: new Date('2026-03-10T12:00:00Z'), timezoneId: 'Europe/Moscow' });
async function signedInAs(page) {
  await page.waitForSelector('#auth-layer', { state: 'hidden', timeout: 5000 });
  return text(page, '#title-right .avatar');
}

// The last one needs the real program and backend (run.mjs --target backend).
export const tests = [
  {
    name: 'overlay: five forms with their titles, buttons and links; notice; footer; password eye',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?auth=1`);
      try {
        check(await visible(page, '#auth-layer'), 'оверлей входа показан');
        check(!(await visible(page, '#nav')), 'навигация скрыта, пока нужен вход');
        equal(await authTitle(page), 'С возвращением', 'заголовок входа');
        equal(await text(page, '#auth-submit'), 'Войти', 'кнопка входа');
        equal(await text(page, '#auth-foot'), 'Vorna Zever 0.6.10 · Drumvale', 'подвал');
        await page.waitForSelector('[data-a="browser"]');
        equal(await text(page, '[data-a="browser"]'), 'Войти через Twitch', 'кнопка входа через браузер');
        // A forced sign-out's explanation sits above the login form; the typed e-mail survives it.
        await page.fill('#auth-email', 'typed@vorna.gg');
        const notice = 'Вход выполнен на другом компьютере (GAMING-PC).';
        await page.evaluate((n) => {
          const s = window.VB.demo.set({ account: { enabled: true, loggedIn: false, email: 'me@vorna.gg', notice: n } });
          window.VB.demo.emit('account', s);
        }, notice);
        equal(await text(page, '.auth-notice'), notice, 'уведомление над формой входа');
        equal(await page.inputValue('#auth-email'), 'typed@vorna.gg', 'набранная почта не пропала при событии');
        check(await page.$eval('.auth-notice', (n) => n.compareDocumentPosition(document.querySelector('#auth-form')) & Node.DOCUMENT_POSITION_FOLLOWING), 'уведомление выше формы');
        await page.click('[data-a="eye"]');
        equal(await page.getAttribute('#auth-password', 'type'), 'text', 'глаз показывает пароль');
        await page.click('[data-a="eye"]');
        equal(await page.getAttribute('#auth-password', 'type'), 'password', 'глаз снова прячет пароль');
        await shot(page, 'auth-login');

        const forms = [
          ['to-register', 'Новый аккаунт', 'Создать аккаунт', ['Войти']],
          ['to-login', 'С возвращением', 'Войти', ['Забыли пароль?', 'Создать']],
          ['to-forgot', 'Сброс пароля', 'Отправить код', ['← Назад ко входу']],
          ['to-login', 'С возвращением', 'Войти', ['Забыли пароль?', 'Создать']],
        ];
        for (const [link, title, submit, links] of forms) {
          await page.click(`[data-a="${link}"]`);
          equal(await authTitle(page), title, `заголовок после ${link}`);
          equal(await text(page, '#auth-submit'), submit, `кнопка формы «${title}»`);
          equal(await page.$$eval('.auth-links .link', (l) => l.map((x) => x.textContent)), links, `ссылки формы «${title}»`);
          check(!!(await page.$('.auth-notice')) === (title === 'С возвращением'), `уведомление только над входом (${title})`);
        }
        await page.click('[data-a="to-register"]');
        equal(await text(page, '[data-a="browser"]'), 'Регистрация через Twitch', 'кнопка регистрации через браузер');
        equal(await page.inputValue('#auth-email'), 'typed@vorna.gg', 'почта переходит между формами');
        equal(page.errors, [], 'ошибки в консоли');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'register: code form, resend countdown 60 → 59 → link, sixth digit submits, "Вы вошли как"',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openClocked(browser, `${url}?auth=1`);
      try {
        await page.click('[data-a="to-register"]');
        await page.fill('#auth-email', 'new-player@vorna.gg');
        await page.fill('#auth-password', 'секретный-пароль');
        await page.click('#auth-submit');
        await page.waitForSelector('#auth-code');
        equal(await authTitle(page), 'Проверьте почту', 'заголовок формы кода');
        check((await text(page, '.auth-sub')).includes('new-player@vorna.gg'), 'почта, куда ушёл код');
        equal(await text(page, '#auth-submit'), 'Подтвердить', 'кнопка формы кода');
        equal(await resendText(page), 'Отправить снова через 60 с', 'отсчёт начинается с 60');
        await page.clock.runFor(1000);
        equal(await resendText(page), 'Отправить снова через 59 с', 'через секунду — 59');
        await shot(page, 'auth-code');
        await page.clock.runFor(59000);
        equal(await resendText(page), 'Отправить код ещё раз', 'по истечении минуты — ссылка');
        await page.click('[data-a="resend"]');
        equal(await toastText(page, 'ok'), ['Новый код отправлен'], 'тост о новом коде');
        equal((await calls(page, 'ResendCode')).map((c) => c.args), [['new-player@vorna.gg', false]], 'повтор кода для подтверждения');
        equal(await resendText(page), 'Отправить снова через 60 с', 'отсчёт заново');
        // Five digits send nothing; the sixth submits the form by itself.
        await page.type('#auth-code', '12345');
        equal(await calls(page, 'Verify'), [], 'пять цифр ничего не отправляют');
        await page.type('#auth-code', '6');
        equal(await signedInAs(page), 'N', 'вход выполнен, аватар по первой букве');
        equal((await calls(page, 'Verify')).map((c) => c.args), [['new-player@vorna.gg', '123456']], 'код отправлен один раз');
        await toastWith(page, 'ok', 'Вы вошли как new-player@vorna.gg'); // тост «Вы вошли как»
        check(await visible(page, '#nav'), 'навигация вернулась');
        // Signed out later, the overlay offers the account's e-mail as it is by then, not the
        // address typed at registration.
        await page.evaluate(() => window.VB.demo.set({ account: { enabled: true, loggedIn: true, email: 'renamed@vorna.gg' } }));
        await page.click('.tb-profile');
        await page.click('[data-act="pf-logout"]');
        await page.click('[data-act="confirm-yes"]');
        await page.waitForSelector('#auth-form');
        equal(await page.inputValue('#auth-email'), 'renamed@vorna.gg', 'почта аккаунта, а не набранная раньше');
        equal(page.errors, [], 'ошибки в консоли');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'login asking for a code, errors under the form, "Другая почта"; forgot → reset with reset=true',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openClocked(browser, `${url}?auth=1`);
      try {
        // A refused login: the controller's sentence under the form, no toast.
        await page.fill('#auth-email', 'me@vorna.gg');
        await page.fill('#auth-password', 'short');
        await page.click('#auth-submit');
        await page.waitForFunction(() => document.querySelector('#auth-error').textContent !== '');
        equal(await authError(page), 'Пароль должен быть не короче 8 символов.', 'ошибка под формой');
        equal(await page.$$eval('.toast-error', (t) => t.length), 0, 'ошибка формы не становится тостом');
        // A login whose answer is "verify" goes to the code form with a fresh countdown.
        await page.fill('#auth-email', 'new@vorna.gg');
        await page.fill('#auth-password', 'достаточно-длинный');
        await page.click('#auth-submit');
        await page.waitForSelector('#auth-code');
        equal(await resendText(page), 'Отправить снова через 60 с', 'отсчёт после входа, просящего код');
        await page.evaluate(() => window.VB.demo.failNext('Verify', 'Error: Неверный код.'));
        await page.type('#auth-code', '000000');
        await page.waitForFunction(() => document.querySelector('#auth-error').textContent !== '');
        equal(await authError(page), 'Неверный код.', 'неверный код — под формой, без «Error:»');
        check(await visible(page, '#auth-layer'), 'оверлей остаётся');
        await page.click('[data-a="other-email"]');
        equal(await authTitle(page), 'С возвращением', '«Другая почта» ведёт к форме, которая просила код');
        equal(await page.inputValue('#auth-email'), 'new@vorna.gg', 'почта сохранена для правки');

        await page.click('[data-a="to-forgot"]');
        await page.fill('#auth-email', 'me@vorna.gg');
        await page.click('#auth-submit');
        await page.waitForSelector('#auth-code');
        equal(await authTitle(page), 'Новый пароль', 'после «Отправить код» — новый пароль');
        equal(await text(page, '#auth-submit'), 'Сохранить и войти', 'кнопка сброса');
        equal((await calls(page, 'ForgotPassword')).map((c) => c.args), [['me@vorna.gg']], 'запрос сброса');
        equal(await resendText(page), 'Отправить снова через 60 с', 'отсчёт в форме сброса');
        await page.clock.runFor(60000);
        await page.click('[data-a="resend"]');
        await toastText(page, 'ok');
        equal((await calls(page, 'ResendCode')).map((c) => c.args), [['me@vorna.gg', true]], 'повтор кода сброса: reset = true');
        // Six digits do not submit the reset form: the new password is still to come.
        await page.type('#auth-code', '654321');
        equal(await calls(page, 'ResetPassword'), [], 'форма сброса сама не отправляется');
        await page.fill('#auth-password', 'новый-пароль-1');
        await page.click('#auth-submit');
        equal(await signedInAs(page), 'M', 'вход после сброса');
        equal((await calls(page, 'ResetPassword')).map((c) => c.args), [['me@vorna.gg', '654321', 'новый-пароль-1']], 'аргументы сброса');
        equal(page.errors, [], 'ошибки в консоли');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'browser sign-in: waiting card, cancel shows no error, other failures do, success signs in',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openClocked(browser, `${url}?auth=1`);
      try {
        await page.waitForSelector('[data-a="browser"]');
        await page.click('[data-a="browser"]');
        equal(await authTitle(page), 'Подтвердите вход в браузере', 'карточка ожидания');
        equal((await calls(page, 'LoginBrowser')).map((c) => c.args), [['twitch']], 'вход через twitch');
        await page.click('[data-a="browser-cancel"]');
        await page.waitForSelector('#auth-form');
        equal(await authError(page), '', 'отмена не показывается как ошибка');
        equal(await page.$$eval('.toast', (t) => t.length), 0, 'и не тостом');
        equal((await calls(page, 'CancelBrowserLogin')).length, 1, 'отмена отправлена');

        await page.evaluate(() => window.VB.demo.failNext('LoginBrowser', 'Не дождались входа в браузере. Попробуйте ещё раз.'));
        await page.click('[data-a="browser"]');
        await page.waitForFunction(() => (document.querySelector('#auth-error') || {}).textContent);
        equal(await authError(page), 'Не дождались входа в браузере. Попробуйте ещё раз.', 'другая ошибка — под формой');

        // The account that came back is shown before it is used: refused, nothing changes.
        await page.click('[data-a="browser"]');
        await page.clock.runFor(2600);
        equal(await authTitle(page), 'Это ваш аккаунт?', 'пришедший аккаунт показан');
        check((await text(page, '.auth-sub')).includes('twitch-player@vorna.gg'), 'названа почта пришедшего аккаунта');
        await page.click('[data-a="arrived-no"]');
        await page.waitForSelector('#auth-form');
        equal(await page.evaluate(() => window.VBPage.S.state.account.loggedIn), false, 'чужой аккаунт не использован');
        equal((await calls(page, 'ConfirmBrowserLogin')).map((c) => c.args), [[false]], 'отказ отправлен');
        await page.click('[data-a="browser"]');
        await page.clock.runFor(2600);
        await page.click('[data-a="arrived-yes"]');
        equal(await signedInAs(page), 'T', 'вход через браузер');
        await toastWith(page, 'ok', 'Вы вошли как twitch-player@vorna.gg'); // тост со входом
        equal(page.errors, [], 'ошибки в консоли');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'profile: since, status rows, devices at 1 min / 3 h / 2 days, "Нет данных", sign out of the others',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openClocked(browser, `${url}?account=on&view=profile`);
      try {
        equal(await text(page, '#pf-email'), 'player@vorna.gg', 'почта');
        equal(await text(page, '#pf-since'), 'С нами с 14 февраля 2025 г.', 'дата регистрации');
        const rows = await page.$$eval('.profile-screen .set-section:first-of-type .set-row', (r) => r.map((x) => [x.children[0].textContent, x.children[1].textContent]));
        equal(rows, [['Сервер Vorna', 'на связи'], ['Ускорение игры', 'выключено'], ['Discord через сервер', 'включён']], 'строки подключения');
        // The Discord row follows the voice application, not whichever application is on.
        const only = (id) => page.evaluate((on) => {
          const apps = window.VB.demo.state().apps.map((a) => ({ ...a, enabled: a.id === on }));
          window.VB.demo.emit('account', window.VB.demo.set({ apps }));
        }, id);
        await only('chrome');
        await page.click('[data-act="go"][data-screen="home"]');
        await page.click('.tb-profile');
        await page.waitForSelector('.profile-screen .set-row');
        const voiceRow = await page.$$eval('.profile-screen .set-section:first-of-type .set-row', (r) => r.map((x) => [x.children[0].textContent, x.children[1].textContent]).find(([k]) => k === 'Discord через сервер'));
        equal(voiceRow, ['Discord через сервер', 'выключен'], 'Discord выключен, хотя браузер включён');
        await only('discord');
        // Devices as the backend lists them, seen 1 minute, 3 hours and 2 days ago.
        await page.evaluate(() => {
          const ago = (ms) => new Date(Date.now() - ms).toISOString();
          const dev = (id, computer, lastSeen, current) => ({ id, name: 'Vorna Zever 0.6.10', computer, ip: `192.0.2.${id}`,
            since: '2025-02-14T18:30:00Z', lastSeen, current, app: true, state: 'online', game: '', slot: Number(id) });
          window.VB.demo.set({ devices: [dev('1', 'DEMO-PC', ago(0), true), dev('2', 'LAPTOP', ago(60e3), false),
            dev('3', 'WORK', ago(3 * 3600e3), false), dev('4', 'OLD', ago(2 * 86400e3), false)] });
        });
        await page.click('[data-act="go"][data-screen="home"]');
        await page.click('.tb-profile');
        await page.waitForSelector('.device-list');
        const when = await page.$$eval('.device .dev-when', (l) => l.map((x) => x.textContent));
        equal(when, ['сейчас', 'только что', '3 ч назад', '2 дня назад'], 'время последнего входа');
        equal(await page.$$eval('.device .tag', (l) => l.map((x) => x.textContent)), ['это устройство'], 'это устройство');
        check((await text(page, '.device.current small')).includes('192.0.2.1'), 'IP-адрес устройства');
        await shot(page, 'profile');
        await page.$eval('#pf-devices', (e) => e.scrollIntoView({ block: 'end' }));
        await shot(page, 'profile-devices');

        await page.click('[data-act="pf-logout-others"]');
        equal(await text(page, '.modal-title'), 'Выйти на остальных устройствах?', 'подтверждение');
        equal(await text(page, '.modal-text'), 'Везде, кроме этого компьютера, нужно будет войти заново.', 'текст подтверждения');
        await page.click('[data-act="confirm-yes"]');
        equal(await toastText(page, 'ok'), ['Готово — остальные устройства вышли'], 'тост');
        await page.waitForFunction(() => document.querySelectorAll('.device').length === 1);
        check(!(await page.$('[data-act="pf-logout-others"]')), 'с одним устройством кнопки нет');

        // A refused device list reads "Нет данных"; the next visit asks again.
        await page.evaluate(() => window.VB.demo.failNext('Devices', 'Нет связи с сервером Vorna. Проверьте интернет и попробуйте ещё раз.'));
        await page.click('[data-act="go"][data-screen="home"]');
        await page.click('.tb-profile');
        await page.waitForFunction(() => (document.querySelector('#pf-devices') || {}).textContent === 'Нет данных');
        equal(await page.$$eval('.toast-error', (t) => t.length), 0, 'без тоста');
        // Status events redraw the screen but do not ask for the list again.
        const before = (await calls(page, 'Devices')).length;
        await page.evaluate(() => window.VB.demo.emit('appsStatus', { active: false, server: '', error: 'нет маршрута' }));
        equal(await page.$eval('.profile-screen .set-section:first-of-type .set-row:last-child b', (b) => b.textContent), 'ошибка', 'Discord: ошибка');
        equal((await calls(page, 'Devices')).length, before, 'перерисовка не перечитывает устройства');
        await page.evaluate(() => window.VB.demo.emit('status', { state: 'active', game: 'cs2', server: 'fra', since: Date.now() }));
        equal(await page.$$eval('.profile-screen .set-section:first-of-type .set-row b', (b) => b[1].textContent), 'работает · Counter-Strike 2', 'ускорение работает');

        // Signed out by a sign-in on another computer while a dialog is open: the overlay with
        // the backend's sentence, and no dialog left over it.
        await page.click('[data-act="pf-password"]');
        await page.evaluate(() => import('./page/frame.js').then((f) => f.toast('Вы вошли как player@vorna.gg', 'ok')));
        const notice = 'Вы вошли на другом компьютере (LAPTOP) — здесь вход сброшен.';
        await page.evaluate((n) => {
          const s = window.VB.demo.set({ account: { enabled: true, loggedIn: false, email: 'player@vorna.gg', notice: n } });
          window.VB.demo.emit('account', s);
        }, notice);
        await page.waitForSelector('#auth-form');
        equal(await text(page, '.auth-notice'), notice, 'уведомление о входе на другом компьютере');
        check(!(await page.$('.modal')), 'диалог профиля закрыт');
        equal(await page.$$eval('.toast-ok', (t) => t.map((e) => e.textContent)), [], 'приветствие прежнего входа убрано');
        check(!(await page.$('.tb-profile')), 'кнопки профиля в заголовке больше нет');
        equal(await page.inputValue('#auth-email'), 'player@vorna.gg', 'почта предложена');
        equal(page.errors.filter((e) => !e.includes('Failed to load resource')), [], 'ошибки в консоли');
      } finally {
        await page.closeAll();
      }
    },
  },
  {
    name: 'password dialog checks the repetition before any call; e-mail change in two steps; sign-out',
    demoOnly: true,
    async run({ browser, url }) {
      const page = await openPage(browser, `${url}?account=on&view=profile`);
      try {
        await page.click('[data-act="pf-password"]');
        await page.fill('#pw-current', 'старый-пароль');
        await page.fill('#pw-new', 'новый-пароль-1');
        await page.fill('#pw-repeat', 'новый-пароль-2');
        await page.click('#pw-form button[type="submit"]');
        equal(await text(page, '#pw-error'), 'Пароли не совпадают.', 'несовпадение');
        equal(await calls(page, 'ChangePassword'), [], 'ни одного вызова при несовпадении');
        await shot(page, 'profile-password');
        await page.evaluate(() => window.VB.demo.failNext('ChangePassword', 'Неверный текущий пароль.'));
        await page.fill('#pw-repeat', 'новый-пароль-1');
        await page.click('#pw-form button[type="submit"]');
        await page.waitForFunction(() => document.querySelector('#pw-error').textContent === 'Неверный текущий пароль.');
        check(await page.$('.modal #pw-form'), 'ошибка остаётся в диалоге');
        const devicesBefore = (await calls(page, 'Devices')).length;
        await page.click('#pw-form button[type="submit"]');
        equal(await toastText(page, 'ok'), ['Пароль изменён. На других устройствах нужно войти заново.'], 'тост смены пароля');
        check(!(await page.$('.modal')), 'диалог закрыт');
        equal((await calls(page, 'ChangePassword')).map((c) => c.args).slice(-1), [['старый-пароль', 'новый-пароль-1']], 'аргументы');
        await page.waitForFunction((n) => window.VB.demo.calls().filter((c) => c.method === 'Devices').length > n, devicesBefore);

        await page.click('[data-act="pf-email"]');
        await page.fill('#em-email', 'fresh@vorna.gg');
        await page.fill('#em-password', 'мой-пароль-1');
        await page.click('#em-form button[type="submit"]');
        await page.waitForSelector('#em-code');
        check((await text(page, '.modal-text')).includes('fresh@vorna.gg'), 'второй шаг называет новую почту');
        await page.fill('#em-code', '123456');
        await page.click('#em-code-form button[type="submit"]');
        await toastWith(page, 'ok', 'Почта изменена'); // тост смены почты
        equal(await text(page, '#pf-email'), 'fresh@vorna.gg', 'новая почта в профиле');
        equal(await text(page, '#title-right .avatar'), 'F', 'аватар по новой почте');

        await page.click('[data-act="pf-logout"]');
        equal(await text(page, '.modal-title'), 'Выйти из аккаунта?', 'подтверждение выхода');
        equal(await text(page, '.modal-text'), 'Ускорение и приложения отключатся. Войти снова можно в любой момент.', 'текст выхода');
        await page.click('[data-act="confirm-yes"]');
        await page.waitForSelector('#auth-form');
        equal(await page.inputValue('#auth-email'), 'fresh@vorna.gg', 'почта предложена снова');
        check(!(await visible(page, '#nav')), 'навигация скрыта');
        // Back in, the profile asks for the devices of the new session.
        const asked = (await calls(page, 'Devices')).length;
        await page.fill('#auth-password', 'мой-пароль-1');
        await page.click('#auth-submit');
        equal(await signedInAs(page), 'F', 'снова вошли');
        await page.waitForSelector('.device-list');
        check((await calls(page, 'Devices')).length > asked, 'после входа устройства перечитаны');
        equal(page.errors, [], 'ошибки в консоли');
      } finally {
        await page.closeAll();
      }
    },
  },
];

// Against the real program and the real backend (run.mjs --target backend).
tests.push({
  name: 'real backend: register with the emailed code, profile and devices, password change, sign out and in, another computer',
  backendOnly: true,
  async run({ browser, url, target }) {
    // Every bridge call the page makes, as sent: the password check must send nothing.
    const sent = [];
    const page = await openPage(browser, url, {
      before: (p) => p.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(String(f.payload)))),
    });
    const bridgeCalls = (method) => sent.filter((f) => f.includes(`"method":"${method}"`)).length;
    try {
      await page.waitForSelector('#auth-form');
      const email = `e2e-${Date.now()}@example.com`;
      await page.click('[data-a="to-register"]');
      await page.fill('#auth-email', email);
      await page.fill('#auth-password', 'первый-пароль-1');
      await page.click('#auth-submit');
      await page.waitForSelector('#auth-code', { timeout: 10000 });
      equal(await resendText(page), 'Отправить снова через 60 с', 'отсчёт после регистрации');
      const code = await codeFromOutbox(target.outbox, email);
      check(/^\d{6}$/.test(code), `код в письме: ${code}`);
      await page.type('#auth-code', code, { delay: 60 });
      equal(await signedInAs(page), 'E', 'вход после кода');
      await toastWith(page, 'ok', `Вы вошли как ${email}`); // тост «Вы вошли как»
      equal(bridgeCalls('Verify'), 1, 'форма отправила код сама, один раз');
      // The backend offers no outside provider here: no browser sign-in button was shown.
      equal(bridgeCalls('AuthProviders'), 1, 'провайдеры спрошены один раз');

      await page.click('.tb-profile');
      check((await text(page, '#pf-since')).startsWith('С нами с '), 'дата регистрации');
      await page.waitForSelector('.device-list', { timeout: 10000 });
      equal(await page.$$eval('.device .tag', (l) => l.map((x) => x.textContent)), ['это устройство'], 'это устройство');
      equal(await text(page, '.device.current .dev-when'), 'сейчас', 'это устройство — сейчас');

      await page.click('[data-act="pf-password"]');
      await page.fill('#pw-current', 'первый-пароль-1');
      await page.fill('#pw-new', 'второй-пароль-2');
      await page.fill('#pw-repeat', 'второй-пароль-3');
      await page.click('#pw-form button[type="submit"]');
      equal(await text(page, '#pw-error'), 'Пароли не совпадают.', 'несовпадение');
      equal(bridgeCalls('ChangePassword'), 0, 'при несовпадении программа не вызвана');
      await page.fill('#pw-repeat', 'второй-пароль-2');
      await page.click('#pw-form button[type="submit"]');
      await toastWith(page, 'ok', 'Пароль изменён. На других устройствах нужно войти заново.'); // пароль изменён

      await page.click('[data-act="pf-logout"]');
      await page.click('[data-act="confirm-yes"]');
      await page.waitForSelector('#auth-form', { timeout: 10000 });
      equal(await page.inputValue('#auth-email'), email, 'почта предложена снова');
      await page.fill('#auth-password', 'первый-пароль-1');
      await page.click('#auth-submit');
      await page.waitForFunction(() => document.querySelector('#auth-error').textContent !== '', null, { timeout: 10000 });
      check(await visible(page, '#auth-layer'), 'старый пароль не подходит');
      await page.fill('#auth-password', 'второй-пароль-2');
      await page.click('#auth-submit');
      equal(await signedInAs(page), 'E', 'вход с новым паролем');

      // The account signs in on another computer: this page's next call with the token is
      // refused, and the overlay comes back with the backend's sentence as the notice.
      const r = await fetch(`${target.backend}/api/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Vorna-Device': 'GAMING-PC', 'User-Agent': 'VornaBoost/0.6.10' },
        body: JSON.stringify({ email, password: 'второй-пароль-2' }),
      });
      equal(r.status, 200, 'вход с другого компьютера');
      await page.click('[data-act="go"][data-screen="home"]');
      await page.click('.tb-profile'); // a new visit asks for the devices with the old token
      await page.waitForSelector('.auth-notice', { timeout: 10000 });
      check((await text(page, '.auth-notice')).includes('GAMING-PC'), `уведомление называет другой компьютер: ${await text(page, '.auth-notice')}`);
      check(!(await page.$('.tb-profile')), 'кнопки профиля нет');
      equal(page.errors, [], 'ошибки в консоли');
    } finally {
      await page.closeAll();
    }
  },
});

// Another local user's browser: a sign-in of his own through the backend, sent to the program's
// port (every local user can read it on the browser's command line) with whatever state he could
// read there too; returns where the backend sends his browser at the end.
async function intruderSignIn(backend, port, state) {
  const go = (u, cookie) => fetch(u, { redirect: 'manual', headers: cookie ? { Cookie: cookie } : {} });
  let r = await go(`${backend}/app-login?port=${port}&state=${encodeURIComponent(state)}&via=twitch`);
  const cookie = (r.headers.get('set-cookie') || '').split(';')[0];
  r = await go(r.headers.get('location'));
  r = await go(r.headers.get('location'), cookie);
  return r.headers.get('location') || '';
}

tests.push({
  name: 'real backend: browser sign-in through the stand-in provider; its cancellation shows no error; a planted code signs nothing in',
  backendOnly: true,
  async run({ browser, url, target }) {
    const page = await openPage(browser, url);
    const opened = async (n) => {
      for (let i = 0; i < 100; i++) {
        const list = await target.openedURLs();
        if (list.length >= n) return list[n - 1];
        await page.waitForTimeout(100);
      }
      throw new Error(`программа не открыла страницу входа №${n}`);
    };
    try {
      if (await page.$('.tb-profile')) {
        await page.click('.tb-profile');
        await page.click('[data-act="pf-logout"]');
        await page.click('[data-act="confirm-yes"]');
      }
      await page.waitForSelector('[data-a="browser"]', { timeout: 10000 });
      const before = (await target.openedURLs()).length;
      await page.click('[data-a="browser"]');
      equal(await authTitle(page), 'Подтвердите вход в браузере', 'карточка ожидания');
      const first = await opened(before + 1);
      // What the browser's command line shows: our own start page, no state of the sign-in.
      check(/^http:\/\/127\.0\.0\.1:\d+\/start$/.test(first), `адрес, открытый в браузере: ${first}`);
      await page.click('[data-a="browser-cancel"]');
      await page.waitForSelector('#auth-form', { timeout: 10000 });
      equal(await authError(page), '', 'отмена не показана как ошибка');
      equal(await page.$$eval('.toast-error', (t) => t.length), 0, 'и не тостом');

      await page.click('[data-a="browser"]');
      const second = await opened(before + 2);
      // Another user gets there first with a sign-in of his own account.
      const seen = new URL(second);
      const intruder = 'intruder@example.com';
      target.setProviderEmail(intruder);
      const planted = await intruderSignIn(target.backend, seen.port, seen.searchParams.get('state') || 'guess');
      check(planted.startsWith(`http://127.0.0.1:${seen.port}/callback?`), `чужой вход ведёт к программе: ${planted}`);
      const delivered = await fetch(planted);
      equal(delivered.status, 400, 'чужой код отвергнут программой');
      target.setProviderEmail(PROVIDER_EMAIL);
      equal(await authTitle(page), 'Подтвердите вход в браузере', 'программа ждёт дальше');

      // The user's browser: the start page, the backend, the provider, the backend again, then
      // the program.
      const tab = await page.context().newPage();
      await tab.goto(second);
      await tab.waitForSelector('text=Готово!', { timeout: 10000 });
      check(tab.url().startsWith('http://127.0.0.1:') && tab.url().includes('/callback?'), `вкладка пришла в программу: ${tab.url()}`);
      await tab.close();
      // The account that arrived is shown before it is used.
      await page.waitForSelector('[data-a="arrived-yes"]', { timeout: 10000 });
      check((await text(page, '.auth-sub')).includes(PROVIDER_EMAIL), `названа пришедшая почта: ${await text(page, '.auth-sub')}`);
      await page.click('[data-a="arrived-yes"]');
      equal(await signedInAs(page), PROVIDER_EMAIL.charAt(0).toUpperCase(), 'вход через браузер');
      await toastWith(page, 'ok', `Вы вошли как ${PROVIDER_EMAIL}`); // тост со входом
      equal(await page.evaluate(() => window.VBPage.S.state.account.email), PROVIDER_EMAIL, 'вошли своим аккаунтом, не чужим');
      equal(page.errors, [], 'ошибки в консоли');
    } finally {
      await page.closeAll();
    }
  },
});
