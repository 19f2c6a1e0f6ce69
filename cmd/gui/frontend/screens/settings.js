// Settings.
import { esc, pad2, toggleRow } from '../page/dom.js';
import { MODES } from '../page/rules.js';
import { registerScreen } from '../page/screens.js';
import { S } from '../page/store.js';
import { account, canCheckUpdate, isIdle, signedIn, st, update } from '../page/state.js';

export const settings_ = {
  updateLine() {
    const u = update();
    if (u.available && u.state === 'ready') return `Готова версия ${esc(u.version)}`;
    if (u.available && u.state === 'error') return 'Не удалось скачать обновление';
    if (u.available && u.state === 'downloading') return `Скачиваю версию ${esc(u.version)}…`;
    if (u.checked) return 'У вас последняя версия';
    return 'Обновления проверяются автоматически';
  },
  diagram(mode) {
    const lit = (i) => mode === 'duplicate' || i === 0;
    return `<svg class="mode-diagram" viewBox="0 0 120 44" aria-hidden="true">` + [8, 22, 36].map((y, i) =>
      `<path d="M8 22 C30 22 30 ${y} 52 ${y} H78 C96 ${y} 96 22 112 22" fill="none" class="${lit(i) ? 'lit' : 'unlit'}"/>`).join('') +
      `<circle cx="8" cy="22" r="4" class="node"/><circle cx="112" cy="22" r="4" class="node"/></svg>`;
  },
  draw() {
    const idle = isIdle();
    const env = st().env || {};
    const u = update();
    const lobbyOn = st().regionByServer ? !!st().pubgLobby : !!st().tunnelTCP;
    let n = 0;
    const num = () => pad2(++n);
    const section = (title, body) => `<section class="set-section"><div class="set-num">${num()}</div><div class="set-body"><h2>${esc(title)}</h2>${body}</div></section>`;
    let html = section('Маршрутизация', `<p class="set-label">Режим отправки пакетов</p><div class="modes">` + ['duplicate', 'best'].map((m) =>
      `<button type="button" class="mode-card${st().mode === m ? ' on' : ''}" data-act="set-mode" data-mode="${m}"${idle ? '' : ' disabled'}>` +
      `${settings_.diagram(m)}<b>${MODES[m].name}</b><small>${MODES[m].text}</small></button>`).join('') + '</div>' +
      `<p class="set-note">${idle ? 'Применяется при следующем запуске ускорения.' : 'Режим можно сменить после остановки ускорения.'}</p>` +
      `<p class="set-label">Лобби и поиск матча</p>${toggleRow('lobby', 'Тоже через сервер Vorna', idle ? 'вход в игру и поиск матча идут через сервер' : 'сменить после остановки', lobbyOn, !idle)}`);
    if (signedIn()) {
      html += section('Аккаунт', `<div class="set-row"><span>${esc(account().email)}</span><button type="button" class="btn btn-small btn-ghost" data-act="go" data-screen="profile">Открыть профиль</button></div>`);
    }
    html += section('Запуск', toggleRow('autostart', 'Вместе с системой', 'Vorna Zever запускается сам после входа в систему', !!st().autostart, false) +
      toggleRow('tray', 'Сворачивать в трей при закрытии', 'крестик прячет окно, ускорение продолжает работать', !!st().trayOnClose, false) +
      toggleRow('anim', 'Анимация фона', 'летящие соты на главном экране', S.anim, false));
    html += section('Система', `<div class="set-row"><span>Права на перехват трафика</span><b class="${env.admin ? 'good' : 'bad'}">${env.admin ? 'Есть — ускорение может работать' : 'Запустите с правами CAP_NET_ADMIN и CAP_NET_RAW'}</b></div>` +
      `<div class="set-row"><span>Компоненты ускорения</span><b class="${env.windivert ? 'good' : 'bad'}">${env.windivert ? 'На месте' : env.admin ? 'Установите iptables и модуль nfnetlink_queue' : 'Проверим, когда будут права'}</b></div>` +
      (env.settingsError ? `<div class="set-row"><span>Настройки</span><b class="warn">${esc(env.settingsError)}</b></div>` : '') +
      (env.settingsPath ? `<div class="set-row"><span>Файл настроек</span><code>${esc(env.settingsPath)}</code></div>` : ''));
    html += section('О программе', `<div class="set-row"><span><b>Vorna Zever ${esc(env.version || '')}</b><br><small>Создатель — Drumvale</small></span></div>` +
      `<div class="set-row"><span id="upd-line">${settings_.updateLine()}</span>` +
      (u.available ? `<button type="button" class="btn btn-small btn-primary" data-act="update-dialog">Обновление ${esc(u.version)}</button>`
        : canCheckUpdate() ? `<button type="button" class="btn btn-small btn-ghost" data-act="check-update-manual">Проверить обновления</button>` : '') + '</div>' +
      `<div class="set-row"><span>Технические события приложения</span><button type="button" class="btn btn-small btn-ghost" data-act="go" data-screen="journal">Журнал</button></div>`);
    return `<section class="screen settings-screen"><header class="screen-head"><div><h1 class="screen-title">Настройки</h1><p class="screen-sub">Как Vorna отправляет пакеты и в каком состоянии система.</p></div></header>${html}</section>`;
  },
};

registerScreen('settings', { draw: settings_.draw });
