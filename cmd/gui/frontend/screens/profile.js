// The profile: who is signed in, the connection rows, password and e-mail changes, and the
// account's devices (read from the controller on each visit of the screen).
import { $, esc, icon, setHTML } from '../page/dom.js';
import { act, closeModal, confirmDialog, openModal, redraw, run, toast } from '../page/frame.js';
import { plural } from '../page/rules.js';
import { registerActions, registerScreen } from '../page/screens.js';
import { S } from '../page/store.js';
import { account, apps, games, isActive, signedIn, st, status } from '../page/state.js';

const MINUTE_MS = 60e3;

// "только что" under 2 minutes, then minutes, hours, days.
export function lastSeenText(iso, nowMs) {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return '';
  const min = Math.max(0, Math.floor((nowMs - t) / MINUTE_MS));
  if (min < 2) return 'только что';
  if (min < 60) return `${min} мин назад`;
  const h = Math.floor(min / 60);
  if (h < 24) return `${h} ч назад`;
  const d = Math.floor(h / 24);
  return `${d} ${plural(d, 'день', 'дня', 'дней')} назад`;
}
export function longDate(iso) {
  const t = Date.parse(iso || '');
  if (!Number.isFinite(t)) return '';
  return new Date(t).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' });
}

// The device list of this visit: null while loading; `failed` when the controller refused.
const P = { visit: -1, owner: '', devices: null, failed: false, seq: 0 };

function loadDevices() {
  P.visit = S.visit;
  P.owner = account().email || '';
  P.devices = null;
  P.failed = false;
  const seq = ++P.seq;
  drawDevices();
  S.api.devices().then((list) => {
    if (seq !== P.seq) return;
    P.devices = Array.isArray(list) ? list : [];
    drawDevices();
  }, () => {
    if (seq !== P.seq) return;
    P.devices = [];
    P.failed = true;
    drawDevices();
  });
}

const DEVICE_STATES = { playing: 'в игре', boosting: 'ускорение' };
function deviceHTML(d, now) {
  const when = d.current ? 'сейчас' : lastSeenText(d.lastSeen, now);
  const doing = DEVICE_STATES[d.state] && d.game ? `<span class="dev-doing">${esc(DEVICE_STATES[d.state])} · ${esc(d.game)}</span>` : '';
  const place = [d.computer && d.computer !== d.name ? d.computer : '', d.ip].filter(Boolean).map(esc).join(' · ');
  return `<li class="device${d.current ? ' current' : ''}"><span class="dev-ico">${icon(d.app ? 'device' : 'globe')}</span>` +
    `<span class="dev-main"><b>${esc(d.name || d.computer || 'Устройство')}</b>${d.current ? '<span class="tag tag-live">это устройство</span>' : ''}` +
    `<small>${place}</small></span>${doing}<span class="dev-when${d.current ? ' good' : ''}">${esc(when)}</span></li>`;
}
function devicesHTML() {
  if (P.devices == null) return '<p class="pf-empty"><span class="spin"></span>Загружаю…</p>';
  if (!P.devices.length) return '<p class="pf-empty">Нет данных</p>';
  const now = Date.now();
  return `<ul class="device-list">${P.devices.map((d) => deviceHTML(d, now)).join('')}</ul>` +
    (P.devices.length > 1 ? `<div class="pf-actions"><button type="button" class="btn btn-small btn-ghost" data-act="pf-logout-others">Выйти на остальных</button></div>` : '');
}
function drawDevices() {
  setHTML($('#pf-devices'), devicesHTML());
}

// The row speaks of the voice application alone: a browser switched on says nothing of Discord.
function appsRow() {
  const on = apps().filter((a) => a.enabled && a.voice);
  const a = st().appsStatus || {};
  if (!on.length) return ['выключен', 'dim'];
  if (a.error) return ['ошибка', 'bad'];
  if (a.active) return ['включён', 'good'];
  return ['подключаю…', 'warn'];
}
function rows() {
  const offline = !!account().offline;
  let boost = ['выключено', 'dim'];
  if (isActive()) {
    const g = games().find((x) => x.id === status().game);
    boost = [`работает · ${g ? g.name : status().game}`, 'good'];
  }
  const row = (label, [text, cls]) => `<div class="set-row"><span>${esc(label)}</span><b class="${cls}">${esc(text)}</b></div>`;
  return row('Сервер Vorna', offline ? ['нет связи', 'bad'] : ['на связи', 'good']) +
    row('Ускорение игры', boost) + row('Discord через сервер', appsRow());
}

export function drawProfile(view) {
  if (!signedIn()) {
    view.innerHTML = `<section class="screen"><div class="empty-block"><b>Войдите в аккаунт</b><span>Профиль появится после входа.</span></div></section>`;
    return;
  }
  const acc = account();
  if (P.visit !== S.visit || P.owner !== (acc.email || '')) loadDevices();
  const since = longDate(acc.since);
  const letter = (acc.email || '?').trim().charAt(0).toUpperCase() || '?';
  let n = 0;
  const section = (title, body) => `<section class="set-section"><div class="set-num">0${++n}</div><div class="set-body"><h2>${esc(title)}</h2>${body}</div></section>`;
  view.innerHTML = `<section class="screen profile-screen">` +
    `<header class="pf-head"><span class="avatar avatar-lg">${esc(letter)}</span><div class="pf-who"><h1 class="screen-title" id="pf-email">${esc(acc.email)}</h1>` +
    `<p class="screen-sub" id="pf-since">${since ? `С нами с ${esc(since)}` : 'Аккаунт Vorna'}</p></div>` +
    `<button type="button" class="btn btn-ghost" data-act="pf-logout">${icon('logout')}Выйти</button></header>` +
    section('Подключение', rows()) +
    section('Безопасность', `<div class="set-row"><span class="pf-sec">${icon('lock')}<span><b>Пароль</b><small>Сменить пароль — на остальных устройствах вход сбросится.</small></span></span>` +
      `<button type="button" class="btn btn-small btn-ghost" data-act="pf-password">Сменить</button></div>` +
      `<div class="set-row"><span class="pf-sec">${icon('mail')}<span><b>Почта</b><small>${esc(acc.email)}</small></span></span>` +
      `<button type="button" class="btn btn-small btn-ghost" data-act="pf-email">Изменить</button></div>`) +
    section('Устройства', `<div id="pf-devices"></div>`) + `</section>`;
  drawDevices();
}

// ─── Dialogs ───────────────────────────────────────────────────────────────────────────────
function dialogError(modal, text) {
  const e = $('.form-error', modal);
  if (e) e.textContent = text;
}
function busy(modal, on) {
  const b = $('button[type="submit"]', modal);
  if (b) b.disabled = on;
}
// One step of a dialog: the call, with its error kept in the dialog. True when it went through.
async function step(box, op, args) {
  dialogError(box, '');
  busy(box, true);
  try {
    await act(op, args, { quiet: true, noRedraw: true });
    return true;
  } catch (err) {
    busy(box, false);
    dialogError(box, err.message);
    return false;
  }
}
const field = (id, label, type, extra, hint) => `<label class="field"><span>${esc(label)}</span><input id="${id}" type="${type}" spellcheck="false"${extra || ''}>` +
  `${hint ? `<small class="field-hint">${esc(hint)}</small>` : ''}</label>`;

export function passwordDialog() {
  const modal = openModal(`<h2 class="modal-title">Смена пароля</h2><form id="pw-form" novalidate>` +
    field('pw-current', 'Текущий пароль', 'password', ' autocomplete="current-password" autofocus') +
    field('pw-new', 'Новый пароль', 'password', ' autocomplete="new-password"', 'не короче 8 символов') +
    field('pw-repeat', 'Повторите новый пароль', 'password', ' autocomplete="new-password"') +
    `<p class="form-error" id="pw-error" role="alert"></p><div class="modal-actions"><button type="button" class="btn btn-ghost" data-act="modal-close">Отмена</button>` +
    `<button type="submit" class="btn btn-primary">Сменить пароль</button></div></form>`, { cls: 'modal-form', kind: 'password' });
  $('#pw-form', modal).addEventListener('submit', async (e) => {
    e.preventDefault();
    const cur = $('#pw-current', modal).value;
    const next = $('#pw-new', modal).value;
    // Checked here, before anything is sent: a typo must not change the password.
    if (next !== $('#pw-repeat', modal).value) { dialogError(modal, 'Пароли не совпадают.'); return; }
    if (!(await step(modal, 'changePassword', [cur, next]))) return;
    if (S.modal && S.modal.kind === 'password') closeModal();
    toast('Пароль изменён. На других устройствах нужно войти заново.', 'ok');
    if (S.screen === 'profile') loadDevices();
  });
}

export function emailDialog() {
  const modal = openModal(`<h2 class="modal-title">Смена почты</h2><div id="em-body"></div>`, { cls: 'modal-form', kind: 'email' });
  const body = $('#em-body', modal);
  let newEmail = '';
  function stepOne() {
    body.innerHTML = `<p class="modal-text">На новую почту придёт код — почта сменится, когда вы его введёте.</p><form id="em-form" novalidate>` +
      field('em-email', 'Новая почта', 'email', ` autocomplete="email" placeholder="name@mail.ru" value="${esc(newEmail)}"`) +
      field('em-password', 'Пароль', 'password', ' autocomplete="current-password"') +
      `<p class="form-error" role="alert"></p><div class="modal-actions"><button type="button" class="btn btn-ghost" data-act="modal-close">Отмена</button>` +
      `<button type="submit" class="btn btn-primary">Получить код</button></div></form>`;
    $('#em-email', body).focus();
    $('#em-form', body).addEventListener('submit', async (e) => {
      e.preventDefault();
      newEmail = $('#em-email', body).value.trim();
      if (await step(body, 'changeEmail', [newEmail, $('#em-password', body).value])) stepTwo();
    });
  }
  function stepTwo() {
    body.innerHTML = `<p class="modal-text">Мы отправили код на <b>${esc(newEmail)}</b>.</p><form id="em-code-form" novalidate>` +
      field('em-code', 'Код из письма', 'text', ' class="code-input" inputmode="numeric" autocomplete="one-time-code" maxlength="6" placeholder="······"') +
      `<p class="form-error" role="alert"></p><div class="modal-actions"><button type="button" class="btn btn-ghost" id="em-back">Другая почта</button>` +
      `<button type="submit" class="btn btn-primary">Подтвердить</button></div></form>`;
    const code = $('#em-code', body);
    code.focus();
    code.addEventListener('input', () => { const v = code.value.replace(/\D/g, '').slice(0, 6); if (v !== code.value) code.value = v; });
    $('#em-back', body).addEventListener('click', stepOne);
    $('#em-code-form', body).addEventListener('submit', async (e) => {
      e.preventDefault();
      if (!(await step(body, 'confirmEmail', [code.value.trim()]))) return;
      if (S.modal && S.modal.kind === 'email') closeModal();
      toast('Почта изменена', 'ok');
      redraw();
    });
  }
  stepOne();
}

// Clicks of the profile's buttons, handled by the page's one click handler.
export const PROFILE_ACTIONS = {
  'pf-logout': async () => {
    if (await confirmDialog('Выйти из аккаунта?', 'Ускорение и приложения отключатся. Войти снова можно в любой момент.', 'Выйти')) run('logout');
  },
  'pf-password': passwordDialog,
  'pf-email': emailDialog,
  'pf-logout-others': async () => {
    if (!(await confirmDialog('Выйти на остальных устройствах?', 'Везде, кроме этого компьютера, нужно будет войти заново.', 'Выйти'))) return;
    try {
      await act('logoutOthers', [], { ok: 'Готово — остальные устройства вышли' });
    } catch (e) {
      return;
    }
    if (S.screen === 'profile') loadDevices();
  },
};

registerScreen('profile', { mount: drawProfile });
registerActions(PROFILE_ACTIONS);
