// Applications: Discord, Telegram, browsers and own applications through the relays.
import { $, esc, icon } from '../page/dom.js';
import { act, closeModal, openModal, toast } from '../page/frame.js';
import { registerScreen } from '../page/screens.js';
import { S } from '../page/store.js';
import { apps, serverById, st } from '../page/state.js';

export const APP_INFO = {
  discord: { text: 'Голос, звонки и стримы без обрывов и роботизированного звука.', tags: ['Голос', 'Звонки', 'Стримы'] },
  telegram: { text: 'Сообщения, звонки и медиа грузятся сразу, даже когда сеть капризничает.', tags: ['Звонки', 'Медиа', 'Каналы'] },
};
export const CHROMIUM_RESTORE = ['chrome', 'msedge', 'yandex', 'opera', 'brave'];
export const apps_ = {
  note() {
    const on = apps().filter((a) => a.enabled);
    const a = st().appsStatus || {};
    if (!on.length) return 'Включите приложение — оно сразу пойдёт через сервер Vorna, кнопку «Ускорить» нажимать не нужно.';
    if (a.error) return `Не получилось подключить: ${a.error}`;
    if (!a.active) return 'Подключаю…';
    const gs = serverById(a.server);
    const game = gs ? `«${gs.name}»` : 'сервер Vorna';
    const light = on.some((x) => !x.heavy);
    let text;
    if (a.appsServer && light) text = `Discord — через ${a.voiceServer || game}, браузеры и Telegram — через «${a.appsServer}»`;
    else if (a.appsServer) text = `Браузеры и Telegram работают через «${a.appsServer}»`;
    else if (a.voiceServer) text = `Discord — через ${a.voiceServer}`;
    else text = `Работает через ${game}`;
    return `${text}. Если приложение уже было открыто — перезапустите его.`;
  },
  big(a) {
    const info = APP_INFO[a.id] || { text: '', tags: [] };
    return `<div class="app-big${a.enabled ? ' on' : ''}" data-act="toggle-app" data-id="${esc(a.id)}" role="switch" aria-checked="${!!a.enabled}" tabindex="0" style="--app:${esc(a.color)}">
      <span class="app-logo" style="background:${esc(a.color)}">${esc(a.short)}</span>
      <div class="app-big-body"><b class="app-name">${esc(a.name)}</b><p>${esc(info.text)}</p>
        <div class="tags">${info.tags.map((t) => `<span class="tag">${esc(t)}</span>`).join('')}</div>
        <span class="app-run ${a.running ? 'yes' : ''}">${a.running ? 'запущен' : 'не запущен'}</span></div>
      <span class="big-switch${a.enabled ? ' on' : ''}"><span class="switch${a.enabled ? ' on' : ''}"><span></span></span><small>${a.enabled ? 'Включено' : 'Выключено'}</small></span>
    </div>`;
  },
  small(a, own) {
    return `<div class="app-small${a.enabled ? ' on' : ''}" data-act="toggle-app" data-id="${esc(a.id)}" role="switch" aria-checked="${!!a.enabled}" tabindex="0">
      <span class="app-logo sm" style="background:${esc(a.color)}">${esc(a.short)}</span>
      <span class="app-small-body"><b>${esc(a.name)}</b><small class="app-run ${a.running ? 'yes' : ''}">${a.running ? 'запущен' : 'не запущен'}</small></span>
      ${own && a.custom ? `<button type="button" class="card-del" data-act="delete-app" data-id="${esc(a.id)}" title="Удалить приложение" aria-label="Удалить приложение">${icon('trash')}</button>` : ''}
      <span class="switch${a.enabled ? ' on' : ''}"><span></span></span></div>`;
  },
  draw() {
    const list = apps();
    const avail = !!st().appsAvailable;
    const own = !!(st().features || {}).customApps;
    const big = list.filter((a) => (a.id === 'discord' || a.id === 'telegram') && (!a.heavy || avail));
    const light = list.filter((a) => !a.heavy && a.id !== 'discord' && a.id !== 'telegram');
    const browsers = list.filter((a) => a.heavy && a.id !== 'telegram');
    return `<section class="screen apps-screen">
      <header class="screen-head">
        <div><h1 class="screen-title">Приложения</h1><p class="screen-sub">Discord, браузеры и Telegram идут через серверы Vorna. Работает сразу, даже без ускорения игры.</p></div>
        ${own ? `<button type="button" class="btn btn-primary" data-act="own-app">${icon('plus')}Своё приложение</button>` : ''}
      </header>
      <div class="note" id="apps-note">${esc(apps_.note())}</div>
      <div class="apps-big">${big.map(apps_.big).join('')}</div>
      ${light.length ? `<div class="apps-small">${light.map((a) => apps_.small(a, own)).join('')}</div>` : ''}
      ${avail && browsers.length ? `<h2 class="section-title">Браузеры <small>YouTube, Instagram и любые сайты через сервер Vorna</small></h2><div class="apps-small">${browsers.map((a) => apps_.small(a, own)).join('')}</div>` : ''}
      ${own ? '' : `<div class="strip"><b>Скоро другие приложения</b><span>Новые приложения добавим, когда убедимся, что они не мешают игре.</span></div>`}
    </section>`;
  },
  async toggle(id) {
    const a = apps().find((x) => x.id === id);
    if (!a) return;
    const on = !a.enabled;
    try {
      await act('setAppEnabled', [id, on]);
    } catch (e) { return; }
    const now = apps().find((x) => x.id === id) || a;
    if (now.running) apps_.restartDialog(now);
  },
  restartDialog(a) {
    let text = a.voice || a.id === 'discord'
      ? `Уже открытый ${a.name} держит старые соединения, пока его не перезапустить: голос и звонки перейдут на новый путь после перезапуска.`
      : `Уже открытый ${a.name} держит старые соединения, пока его не перезапустить: сайты перейдут на новый путь после перезапуска.`;
    if (CHROMIUM_RESTORE.includes(a.id)) text += ' Открытые вкладки вернутся сами.';
    else if (a.id === 'firefox') text += ' Вкладки восстановятся, если это включено в настройках Firefox.';
    const modal = openModal(`<h2 class="modal-title">Перезапустите ${esc(a.name)}</h2><p class="modal-text">${esc(text)}</p>` +
      `<p class="form-error" id="restart-error"></p><div class="modal-actions"><button type="button" class="btn btn-ghost" data-act="modal-close">Позже, сам</button>` +
      `<button type="button" class="btn btn-primary" id="restart-now">Перезапустить сейчас</button></div>`, { cls: 'modal-restart', kind: 'restart' });
    const btn = $('#restart-now', modal);
    btn.addEventListener('click', async () => {
      btn.disabled = true;
      btn.innerHTML = '<span class="spin"></span>Перезапускаю';
      try {
        await S.api.restartApp(a.id);
        closeModal();
        toast(`${a.name} перезапущен`, 'ok');
      } catch (e) {
        $('#restart-error', modal).textContent = e.message;
        btn.disabled = false;
        btn.textContent = 'Перезапустить сейчас';
      }
    });
  },
};

registerScreen('apps', { draw: apps_.draw });
