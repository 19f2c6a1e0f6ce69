// The sign-in overlay: shown whenever accounts are on and nobody is signed in. Five forms
// (login, register, code, forgot, reset), the browser sign-in with its waiting card, and the
// footer. Every redraw of the page comes through here while the overlay is up, so a form is
// built only when its mode changes: typed text and focus survive status and account events.
import { $, esc, icon, noop } from '../page/dom.js';
import { act, adopt, closeModal, dropToasts, redraw, toast } from '../page/frame.js';
import { registerScreen, screenOf } from '../page/screens.js';
import { S } from '../page/store.js';
import { account, st } from '../page/state.js';

export const RESEND_COOLDOWN_S = 60;
export const CODE_DIGITS = 6;
// The controller's word for a browser sign-in the user called off: a silent end, not an error.
export const BROWSER_CANCELLED = 'Вход отменён.';

const MODES = {
  login: { title: 'С возвращением', submit: 'Войти' },
  register: { title: 'Новый аккаунт', submit: 'Создать аккаунт' },
  code: { title: 'Проверьте почту', submit: 'Подтвердить' },
  forgot: { title: 'Сброс пароля', submit: 'Отправить код' },
  reset: { title: 'Новый пароль', submit: 'Сохранить и войти' },
};

// What the overlay keeps between redraws.
const A = {
  mode: 'login',
  from: 'login', // the form that asked for the code, where "Другая почта" leads back
  email: '', // typed into the e-mail field, or the address a code was sent to
  error: '',
  busy: false,
  waiting: false, // a browser sign-in is waiting for the user
  arrived: '', // the account a browser sign-in brought, shown before it is used
  cooldownEnd: 0, // Date.now() value when the resend link comes back
  timer: null,
  providers: null, // the controller's answer to authProviders, asked once per page
  asked: false,
};

const layer = () => $('#auth-layer');

function startCooldown() {
  A.cooldownEnd = Date.now() + RESEND_COOLDOWN_S * 1000;
  clearInterval(A.timer);
  A.timer = setInterval(() => {
    drawResend();
    if (cooldownLeft() <= 0 || (A.mode !== 'code' && A.mode !== 'reset')) { clearInterval(A.timer); A.timer = null; }
  }, 1000);
}
export const cooldownLeft = () => Math.max(0, Math.ceil((A.cooldownEnd - Date.now()) / 1000));

function resendHTML() {
  const left = cooldownLeft();
  return left > 0 ? `<span class="auth-wait">Отправить снова через ${left} с</span>`
    : `<button type="button" class="link" data-a="resend"${A.busy ? ' disabled' : ''}>Отправить код ещё раз</button>`;
}
function drawResend() {
  const el = $('#auth-resend', layer());
  if (el) el.innerHTML = resendHTML();
}

function passwordField(id, label, autocomplete, hint) {
  return `<label class="field"><span>${esc(label)}</span><span class="pw-box">` +
    `<input id="${id}" type="password" autocomplete="${autocomplete}" spellcheck="false"${hint ? ` placeholder="${esc(hint)}"` : ''}>` +
    `<button type="button" class="pw-eye" data-a="eye" data-for="${id}" aria-label="Показать пароль" title="Показать пароль">${icon('eye')}</button></span></label>`;
}
const emailField = (autofocus) => `<label class="field"><span>Почта</span>` +
  `<input id="auth-email" type="email" autocomplete="email" spellcheck="false" placeholder="name@mail.ru" value="${esc(A.email)}"${autofocus ? ' autofocus' : ''}></label>`;
const codeField = () => `<label class="field"><span>Код из письма</span>` +
  `<input id="auth-code" class="code-input" type="text" inputmode="numeric" autocomplete="one-time-code" maxlength="${CODE_DIGITS}" placeholder="······" autofocus></label>`;
const link = (a, text, extra) => `<button type="button" class="link" data-a="${a}"${extra || ''}>${esc(text)}</button>`;

function formHTML() {
  const m = A.mode;
  let sub = '';
  let fields = '';
  let links = '';
  if (m === 'login') {
    sub = 'Войдите, чтобы ускорять игры через серверы Vorna.';
    fields = emailField(!A.email) + passwordField('auth-password', 'Пароль', 'current-password');
    links = `<span>${link('to-forgot', 'Забыли пароль?')}</span><span>Нет аккаунта? ${link('to-register', 'Создать')}</span>`;
  } else if (m === 'register') {
    sub = 'Почта и пароль — код подтверждения придёт в письме.';
    fields = emailField(true) + passwordField('auth-password', 'Пароль', 'new-password', 'не короче 8 символов');
    links = `<span>Уже есть аккаунт? ${link('to-login', 'Войти')}</span>`;
  } else if (m === 'code') {
    sub = `Мы отправили код из ${CODE_DIGITS} цифр на <b>${esc(A.email)}</b>.`;
    fields = codeField();
    links = `<span id="auth-resend">${resendHTML()}</span><span>${link('other-email', 'Другая почта')}</span>`;
  } else if (m === 'forgot') {
    sub = 'Пришлём код на почту — с ним зададите новый пароль.';
    fields = emailField(true);
    links = `<span>${link('to-login', '← Назад ко входу')}</span>`;
  } else {
    sub = `Введите код из письма на <b>${esc(A.email)}</b> и новый пароль.`;
    fields = codeField() + passwordField('auth-password', 'Новый пароль', 'new-password', 'не короче 8 символов');
    links = `<span id="auth-resend">${resendHTML()}</span><span>${link('to-login', 'Отмена')}</span>`;
  }
  const browser = A.providers && A.providers.twitch && (m === 'login' || m === 'register')
    ? `<div class="auth-or"><span>или</span></div><button type="button" class="btn btn-twitch btn-wide" data-a="browser">${icon('twitch')}${m === 'login' ? 'Войти через Twitch' : 'Регистрация через Twitch'}</button>`
    : '';
  return `<h1 class="auth-title">${esc(MODES[m].title)}</h1><p class="auth-sub">${sub}</p>` +
    `<div id="auth-notice"></div>` +
    `<form id="auth-form" class="auth-form" novalidate>${fields}` +
    `<p class="form-error" id="auth-error" role="alert"></p>` +
    `<button type="submit" class="btn btn-primary btn-wide" id="auth-submit">${esc(MODES[m].submit)}</button></form>` +
    browser + `<div class="auth-links">${links}</div>`;
}
function waitingHTML() {
  return `<div class="auth-waiting"><span class="spin spin-lg"></span><h1 class="auth-title">Подтвердите вход в браузере</h1>` +
    `<p class="auth-sub">Мы открыли страницу входа через Twitch. Подтвердите вход там — программа продолжит сама.</p>` +
    `<button type="button" class="btn btn-ghost btn-wide" data-a="browser-cancel">Отмена</button></div>`;
}

// Someone else's sign-in code could reach the program: the user sees whose account came back.
function arrivedHTML() {
  return `<div class="auth-waiting"><h1 class="auth-title">Это ваш аккаунт?</h1>` +
    `<p class="auth-sub">Вход через Twitch вернул аккаунт <b>${esc(A.arrived)}</b>. Войдите, только если он ваш.</p>` +
    `<button type="button" class="btn btn-primary btn-wide" data-a="arrived-yes">Да, войти</button>` +
    `<button type="button" class="btn btn-ghost btn-wide" data-a="arrived-no">Нет, это не мой</button></div>`;
}

// The overlay's entry, called by every redraw while signing in is needed.
export function drawAuth(el) {
  wire(el);
  if (!A.asked) askProviders();
  const key = A.arrived ? 'arrived' : A.waiting ? 'waiting' : `${A.mode}:${A.providers && A.providers.twitch ? 't' : ''}`;
  let root = $('.auth', el);
  // Signed out from elsewhere (another computer, a refused token): a profile dialog left open
  // would sit over the overlay and act for an account that is gone, and a "signed in" toast
  // still on screen would say the opposite of the overlay.
  if (!root) {
    if (S.modal) closeModal();
    dropToasts('ok');
  }
  if (!root || root.dataset.key !== key) {
    const typed = $('#auth-email', el);
    if (typed) A.email = typed.value.trim();
    // After a sign-out the controller keeps the last e-mail so that it can be offered again.
    if (!A.email) A.email = account().email || '';
    el.innerHTML = `<div class="auth"><div class="auth-glow" aria-hidden="true"></div><div class="auth-card">` +
      `<svg class="auth-mark" viewBox="0 0 32 32" aria-hidden="true"><polygon points="16,1.5 28.6,8.75 28.6,23.25 16,30.5 3.4,23.25 3.4,8.75" fill="url(#brandGrad)"/>` +
      `<path d="M17.8 6.5 10 17.4h5.2l-1.6 8.1 8.4-11.4h-5.4z" fill="#160c05"/></svg>` +
      `${A.arrived ? arrivedHTML() : A.waiting ? waitingHTML() : formHTML()}</div><footer class="auth-foot" id="auth-foot"></footer></div>`;
    root = $('.auth', el);
    root.dataset.key = key;
    const first = $('[autofocus]', el) || (A.mode === 'login' && $('#auth-password', el));
    if (first) setTimeout(() => first.focus(), 0);
  }
  // The parts that follow the controller's state rather than the form.
  const notice = $('#auth-notice', el);
  if (notice) {
    const text = A.mode === 'login' ? account().notice || '' : '';
    notice.innerHTML = text ? `<div class="auth-notice" role="alert">${icon('warn')}<span>${esc(text)}</span></div>` : '';
  }
  showError();
  showBusy();
  $('#auth-foot', el).textContent = `Vorna Zever ${(st().env || {}).version || ''} · Drumvale`;
}

function showError() {
  const e = $('#auth-error', layer());
  if (e) e.textContent = A.error;
}
function showBusy() {
  const b = $('#auth-submit', layer());
  if (!b) return;
  b.disabled = A.busy;
  b.innerHTML = A.busy ? `<span class="spin"></span>${esc(MODES[A.mode].submit)}` : esc(MODES[A.mode].submit);
}
function setMode(mode, keepError) {
  A.mode = mode;
  if (!keepError) A.error = '';
  drawAuth(layer());
}

function askProviders() {
  A.asked = true;
  S.api.authProviders().then((p) => {
    A.providers = p && typeof p === 'object' ? p : {};
    if (A.providers.twitch && !layer().hidden) drawAuth(layer());
  }, () => { A.providers = {}; });
}

// After the controller's answer to a sign-in step: on to the code form, or in.
function finish(r, fallbackEmail) {
  if (r && r.status === 'verify') {
    A.from = A.mode === 'code' ? A.from : A.mode;
    A.email = r.email || fallbackEmail;
    startCooldown();
    setMode('code');
    return;
  }
  if (r && r.state) adopt(r.state);
  const who = (r && r.email) || fallbackEmail;
  // Typed text goes with the sign-in: the next overlay offers the e-mail the controller keeps
  // (it follows an e-mail change made meanwhile).
  Object.assign(A, { mode: 'login', from: 'login', email: '', error: '', busy: false, waiting: false, cooldownEnd: 0 });
  clearInterval(A.timer);
  A.timer = null;
  redraw();
  toast(`Вы вошли как ${who}`, 'ok');
  const support = screenOf('support');
  if (support && support.load) setTimeout(() => support.load(), 500);
}

const value = (id) => { const e = $(`#${id}`, layer()); return e ? e.value : ''; };

async function submit() {
  if (A.busy || A.waiting) return;
  const m = A.mode;
  const email = m === 'code' || m === 'reset' ? A.email : value('auth-email').trim();
  if (m !== 'code' && m !== 'reset') A.email = email;
  const calls = {
    login: () => ['login', [email, value('auth-password')]],
    register: () => ['register', [email, value('auth-password')]],
    code: () => ['verify', [email, value('auth-code').trim()]],
    forgot: () => ['forgotPassword', [email]],
    reset: () => ['resetPassword', [email, value('auth-code').trim(), value('auth-password')]],
  };
  const [op, args] = calls[m]();
  A.busy = true;
  A.error = '';
  showError();
  showBusy();
  try {
    const r = await act(op, args, { quiet: true, noRedraw: true });
    A.busy = false;
    if (A.mode !== m) return; // the user went elsewhere meanwhile
    if (m === 'forgot') {
      startCooldown();
      setMode('reset');
      return;
    }
    finish(r, email);
  } catch (e) {
    A.busy = false;
    if (A.mode !== m) return;
    A.error = e.message;
    showError();
    showBusy();
    if (m === 'code') { const c = $('#auth-code', layer()); if (c) c.select(); }
  }
}

async function resend() {
  if (A.busy || cooldownLeft() > 0) return;
  const reset = A.mode === 'reset';
  A.error = '';
  showError();
  try {
    await act('resendCode', [A.email, reset], { quiet: true, noRedraw: true });
    startCooldown();
    drawResend();
    toast('Новый код отправлен', 'ok');
  } catch (e) {
    A.error = e.message;
    showError();
  }
}

async function browserLogin() {
  if (A.waiting || A.busy) return;
  A.waiting = true;
  A.error = '';
  drawAuth(layer());
  try {
    const r = await act('loginBrowser', ['twitch'], { quiet: true, noRedraw: true });
    A.waiting = false;
    if (r && r.status === 'confirm') {
      A.arrived = r.email || '';
      drawAuth(layer());
      return;
    }
    finish(r, 'игрок Twitch');
  } catch (e) {
    A.waiting = false;
    A.error = e.message === BROWSER_CANCELLED ? '' : e.message;
    drawAuth(layer());
  }
}

async function arrivedAnswer(yes) {
  if (A.busy) return;
  A.busy = true;
  try {
    const r = await act('confirmBrowserLogin', [yes], { quiet: true, noRedraw: true });
    A.busy = false;
    const who = A.arrived;
    A.arrived = '';
    if (r && r.status === 'ok') { finish(r, who); return; }
    if (r && r.state) adopt(r.state);
  } catch (e) {
    A.busy = false;
    A.arrived = '';
    A.error = e.message;
  }
  drawAuth(layer());
}

const LINKS = {
  'to-login': () => setMode('login'),
  'to-register': () => setMode('register'),
  'to-forgot': () => setMode('forgot'),
  'other-email': () => setMode(A.from === 'register' ? 'register' : 'login'),
  resend,
  browser: browserLogin,
  'browser-cancel': () => S.api.cancelBrowserLogin().catch(noop),
  'arrived-yes': () => arrivedAnswer(true),
  'arrived-no': () => arrivedAnswer(false),
  eye: (b) => {
    const input = $(`#${b.dataset.for}`, layer());
    if (!input) return;
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    const label = show ? 'Скрыть пароль' : 'Показать пароль';
    b.setAttribute('aria-label', label);
    b.title = label;
    b.innerHTML = icon(show ? 'eyeOff' : 'eye');
  },
};

// One set of listeners on the layer for its whole life; forms come and go inside it.
function wire(el) {
  if (el._wired) return;
  el._wired = true;
  el.addEventListener('submit', (e) => {
    if (e.target.id !== 'auth-form') return;
    e.preventDefault();
    submit();
  });
  el.addEventListener('click', (e) => {
    const b = e.target.closest('[data-a]');
    if (!b || b.disabled || !LINKS[b.dataset.a]) return;
    e.preventDefault();
    if (b.dataset.a !== 'eye') { const typed = $('#auth-email', el); if (typed) A.email = typed.value.trim(); }
    LINKS[b.dataset.a](b);
  });
  el.addEventListener('input', (e) => {
    if (e.target.id !== 'auth-code') return;
    // Digits only (a pasted "123 456" or "Код: 123456" still works); the sixth one submits.
    const digits = e.target.value.replace(/\D/g, '').slice(0, CODE_DIGITS);
    if (digits !== e.target.value) e.target.value = digits;
    if (A.mode === 'code' && digits.length === CODE_DIGITS && !A.busy) submit();
  });
}

// The overlay over every screen while signing in is needed.
registerScreen('auth', { mount: drawAuth });
