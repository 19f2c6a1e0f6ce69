// The page around the screens: toasts, dialogs, calling the controller, redraw, navigation,
// the title bar with its clock, and the update gate.
import { $, $$, esc, icon, noop, setHTML } from './dom.js';
import { CAPTURE_TEXTS, elapsedSeconds, fmtDuration } from './rules.js';
import { screenOf } from './screens.js';
import { S, clearLive, newVisit, patchModal, setModal, setScreen, setState, setStats } from './store.js';
import { account, canCheckUpdate, captureProblem, apps, games, isActive, isIdle, needSignIn, optionalUpdate, servers, signedIn, st, status, update, windowHidden } from './state.js';
import { warp } from './warp.js';

// ─── Toasts and dialogs ────────────────────────────────────────────────────────────────────
export const TOAST_MS = { ok: 2600, warn: 9000, error: 5000 };
export function toast(text, kind) {
  const k = kind || 'ok';
  const layer = $('#toast-layer');
  // The same failure often arrives twice (the refused call and the status event): show it once.
  for (const t of $$('.toast', layer)) if (t.dataset.text === text && !t.classList.contains('out')) return;
  const el = document.createElement('div');
  el.className = `toast toast-${k}`;
  el.dataset.text = text;
  el.setAttribute('role', k === 'error' ? 'alert' : 'status');
  el.innerHTML = `<span class="toast-dot"></span><span class="toast-text">${esc(text)}</span>`;
  layer.appendChild(el);
  const remove = () => { el.classList.add('out'); setTimeout(() => el.remove(), 250); };
  setTimeout(remove, TOAST_MS[k] || 3000);
  el.addEventListener('click', remove);
}

// Toasts of one kind taken off the screen at once: a sign-in's greeting must not outlive the
// account it greeted.
export function dropToasts(kind) {
  for (const t of $$(`.toast-${kind}`, $('#toast-layer'))) t.remove();
}

export function openModal(html, opts) {
  const layer = $('#modal-layer');
  closeModal(true);
  setModal({ onClose: (opts && opts.onClose) || null, kind: (opts && opts.kind) || '' });
  layer.innerHTML = `<div class="modal-backdrop" data-act="modal-close"></div>` +
    `<div class="modal ${esc((opts && opts.cls) || '')}" role="dialog" aria-modal="true">` +
    `<button class="modal-x" type="button" data-act="modal-close" aria-label="Закрыть">${icon('close')}</button>${html}</div>`;
  layer.hidden = false;
  const first = $('[autofocus]', layer);
  if (first) setTimeout(() => first.focus(), 0);
  return $('.modal', layer);
}
export function closeModal(silent) {
  const layer = $('#modal-layer');
  const m = S.modal;
  setModal(null);
  layer.hidden = true;
  layer.innerHTML = '';
  if (m && m.onClose && !silent) m.onClose();
}
export function confirmDialog(title, text, confirmLabel) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => { if (!done) { done = true; resolve(v); } };
    openModal(`<h2 class="modal-title">${esc(title)}</h2><p class="modal-text">${esc(text)}</p>` +
      `<div class="modal-actions"><button class="btn btn-ghost" type="button" data-act="modal-close">Отмена</button>` +
      `<button class="btn btn-danger" type="button" data-act="confirm-yes" autofocus>${esc(confirmLabel)}</button></div>`,
    { cls: 'modal-confirm', kind: 'confirm', onClose: () => finish(false) });
    patchModal({ onConfirm: () => { patchModal({ onClose: null }); closeModal(); finish(true); } });
  });
}

// ─── Calling the controller ────────────────────────────────────────────────────────────────
// Every user action goes through here: adopt a returned State, toast, redraw; on failure an
// error toast, a fresh state from the controller and a redraw, and the failure passed on.
export async function act(op, args, opts) {
  const o = opts || {};
  try {
    const r = await S.api[op](...(args || []));
    if (r && typeof r === 'object' && Array.isArray(r.games)) adopt(r);
    if (o.ok) toast(typeof o.ok === 'function' ? o.ok(r) : o.ok, 'ok');
    if (!o.noRedraw) redraw();
    return r;
  } catch (e) {
    if (!o.quiet) toast(e.message, 'error');
    await refreshState();
    if (!o.noRedraw) redraw();
    throw e;
  }
}
export const run = (op, args, opts) => act(op, args, opts).catch(noop);
export async function refreshState() {
  try { adopt(await S.api.getState()); } catch (e) { /* keep the last good state */ }
}

// Takes a whole State from the controller, applying the status rules to a changed status.
export function adopt(next) {
  const prev = S.state;
  setState(next);
  if (prev && prev.status && next.status && prev.status.state !== next.status.state) {
    statusChanged(prev.status.state, next.status);
  }
  document.body.classList.toggle('is-boost', isActive());
  document.body.classList.toggle('is-busy', ['starting', 'stopping'].includes(status().state));
  document.body.classList.toggle('is-idle', isIdle());
}
export function statusChanged(before, now) {
  if (now.state === 'starting' || (now.state === 'active' && before !== 'active' && before !== 'starting')) {
    clearLive();
  }
  if (now.state === 'idle') setStats(null);
  syncClock();
}

// ─── Redraw ────────────────────────────────────────────────────────────────────────────────
export function redraw() {
  if (!S.state) return;
  drawGate();
  const auth = $('#auth-layer');
  if (needSignIn()) {
    // The overlay hides every screen: whatever shows after the next sign-in is a new visit.
    newVisit();
    auth.hidden = false;
    screenOf('auth').mount(auth);
    $('#nav').hidden = true;
    drawTitle(); // the profile button goes with the account
    return;
  }
  auth.hidden = true;
  auth.innerHTML = '';
  $('#nav').hidden = false;
  drawNav();
  drawTitle();
  drawScreen();
}
export function drawScreen() {
  const view = $('#view');
  const name = S.screen;
  document.body.dataset.screen = name;
  const screen = screenOf(name) || screenOf('placeholder');
  if (screen.mount && screen.keep) {
    // Such a screen (support) redraws its own parts, so that typed text survives.
    if (view.dataset.screen !== name) { view.dataset.screen = name; view.innerHTML = ''; screen.mount(view); }
    warp.sync();
    return;
  }
  view.dataset.screen = name;
  if (screen.mount) {
    view.innerHTML = '';
    screen.mount(view);
  } else {
    view._html = null;
    view.innerHTML = screen.draw();
  }
  if (screen.after) screen.after();
  warp.sync();
}
export function go(screen) {
  if (S.screen === screen) { drawScreen(); return; }
  const leaving = S.screen;
  setScreen(screen);
  newVisit();
  if (leaving === 'support' && signedIn()) S.api.supportViewing(false).catch(noop);
  const view = $('#view');
  view.dataset.screen = '';
  view.scrollTop = 0;
  drawNav();
  drawScreen();
}

// ─── Navigation island ─────────────────────────────────────────────────────────────────────
export const NAV = [
  ['home', 'Главная', 'home'],
  ['games', 'Игры', 'games'],
  ['apps', 'Приложения', 'apps'],
  ['servers', 'Серверы', 'servers'],
  ['support', 'Поддержка', 'support'],
  ['settings', 'Настройки', 'settings'],
];
export function navBadge(id) {
  if (id === 'games') return games().filter((g) => g.running).length;
  if (id === 'apps') return apps().filter((a) => a.enabled).length;
  const support = screenOf('support');
  if (id === 'support' && support && support.unread) return support.unread();
  return 0;
}
export function navVisible(id) {
  if (id === 'servers') return servers().length > 1 || S.screen === 'servers';
  if (id === 'support') return signedIn();
  return true;
}
export function drawNav() {
  const items = NAV.filter(([id]) => navVisible(id)).filter(([id]) => !S.navMini || id === S.screen ||
    (!NAV.some(([n]) => n === S.screen) && id === 'home'));
  const html = items.map(([id, label, ic]) => {
    const n = navBadge(id);
    return `<button type="button" class="nav-item${id === S.screen ? ' on' : ''}" data-act="go" data-screen="${id}" title="${esc(label)}">` +
      `${icon(ic)}<span class="nav-label">${esc(label)}</span>${n > 0 ? `<span class="badge" data-badge="${id}">${n}</span>` : ''}</button>`;
  }).join('') +
    `<button type="button" class="nav-fold" data-act="nav-fold" title="${S.navMini ? 'Развернуть меню' : 'Свернуть меню'}" aria-label="${S.navMini ? 'Развернуть меню' : 'Свернуть меню'}">${icon(S.navMini ? 'unfold' : 'fold')}</button>`;
  const nav = $('#nav');
  nav.classList.toggle('mini', S.navMini);
  setHTML(nav, html);
  fitTitle();
}

// ─── Title status and right-hand area ──────────────────────────────────────────────────────
export function drawTitle() {
  const s = status();
  let html;
  if (s.state === 'active') {
    const g = games().find((x) => x.id === s.game);
    html = `<span class="chip chip-live"><span class="live-dot"></span><b>${esc(g ? g.short : s.game)}</b>` +
      `<span class="mono" id="ts-timer">${fmtDuration(elapsedSeconds())}</span></span>`;
  } else if (s.state === 'starting' || s.state === 'stopping') {
    html = `<span class="chip chip-busy"><span class="spin"></span><span class="ts-label">${s.state === 'starting' ? 'Запуск' : 'Остановка'}</span></span>`;
  } else if (st().appsStatus && st().appsStatus.active) {
    const on = apps().filter((a) => a.enabled);
    const label = on.length === 1 ? on[0].name : `Приложения · ${on.length}`;
    html = `<span class="chip chip-apps"><span class="live-dot"></span><span class="ts-label">${esc(label)}</span></span>`;
  } else {
    html = `<span class="chip chip-idle"><span class="idle-dot"></span><span class="ts-label">Ожидание</span></span>`;
  }
  setHTML($('#title-status'), html);

  const u = update();
  let right = '';
  if (optionalUpdate()) {
    const label = u.state === 'ready' ? 'Обновить' : u.state === 'downloading' ? `${Math.round((u.progress || 0) * 100)}%` : u.version;
    right += `<button type="button" class="tb-btn tb-update" data-act="update-dialog" title="Доступна версия ${esc(u.version)}">${icon('update')}<span class="tb-label">${esc(label)}</span></button>`;
  }
  if (captureProblem()) {
    const label = CAPTURE_TEXTS[captureProblem()].label;
    right += `<button type="button" class="tb-btn tb-warn" data-act="go" data-screen="settings" title="${esc(label)}">${icon('warn')}<span class="tb-label tb-secondary">${esc(label)}</span></button>`;
  }
  if (signedIn()) {
    const letter = (account().email || '?').trim().charAt(0).toUpperCase() || '?';
    right += `<button type="button" class="tb-btn tb-profile" data-act="go" data-screen="profile"><span class="avatar">${esc(letter)}</span><span class="tb-label tb-secondary">Профиль</span></button>`;
  }
  setHTML($('#title-right'), right);
  fitTitle();
}
// When the title bar overflows, the navigation first loses its labels, then the secondary
// title parts go.
export function fitTitle() {
  const bar = $('#titlebar');
  bar.classList.remove('compact', 'tight');
  if (bar.scrollWidth <= bar.clientWidth + 1) return;
  bar.classList.add('compact');
  if (bar.scrollWidth <= bar.clientWidth + 1) return;
  bar.classList.add('tight');
}

// A once-a-second clock for the running timers, alive only while boosting and visible. The
// figures that arrive every second move the timers too, and the clock keeps still while they
// do: one repaint a second instead of two at different moments (painting on the processor,
// the second one doubled the window's cost while a game was in front).
export let clock = null;
let lastTick = 0;
export function syncClock() {
  const want = isActive() && !windowHidden();
  if (want && !clock) clock = setInterval(() => { if (performance.now() - lastTick > 1050) drawClock(); }, 200);
  if (!want && clock) { clearInterval(clock); clock = null; }
}
// With the figures: the timers move now, and the clock waits for the figures to be late.
export function tickClock() {
  lastTick = performance.now();
  drawClock();
}
function drawClock() {
  const t = fmtDuration(elapsedSeconds());
  const a = $('#ts-timer');
  if (a && a.textContent !== t) a.textContent = t;
  const b = $('#hb-timer');
  if (b && b.textContent !== t) b.textContent = t;
}

// ─── Update gate and dialog ────────────────────────────────────────────────────────────────
export function noteItems(notes) {
  const items = String(notes || '').split('\n').map((l) => l.trim().replace(/^[-•*]\s*/, '').trim()).filter(Boolean);
  return items.length ? items : ['Исправления и улучшения.'];
}
export function updateActions() {
  const u = update();
  if (u.state === 'ready') return `<button type="button" class="btn btn-primary btn-wide" data-act="install-update">Обновить и перезапустить</button>`;
  if (u.state === 'installing') return `<button type="button" class="btn btn-primary btn-wide" disabled><span class="spin"></span>Устанавливаю</button>`;
  if (u.state === 'error') {
    return `<p class="upd-error">${esc(u.error || 'Не удалось скачать обновление.')}</p>` +
      (canCheckUpdate() ? `<button type="button" class="btn btn-primary btn-wide" data-act="check-update">Попробовать снова</button>` : '');
  }
  const pct = Math.round((u.progress || 0) * 100);
  return `<div class="progress"><div class="progress-bar" style="width:${pct}%"></div></div>` +
    `<p class="progress-label">Скачиваю обновление · ${pct}%</p>`;
}
export function drawGate() {
  const layer = $('#gate-layer');
  const u = update();
  // The gate covers the whole window; only the window buttons stay usable.
  document.body.classList.toggle('gated', !!u.required);
  if (!u.required) { layer.hidden = true; layer.innerHTML = ''; layer._html = null; return; }
  layer.hidden = false;
  setHTML(layer, `<div class="gate"><div class="gate-mark">${icon('update')}</div>` +
    `<h1 class="gate-title">Нужно обновление</h1>` +
    `<p class="gate-text">Вышла версия ${esc(u.version)}. Эта версия больше не подключается к серверам Vorna.</p>` +
    `<ul class="notes">${noteItems(u.notes).map((n) => `<li>${esc(n)}</li>`).join('')}</ul>` +
    `<div class="upd-actions" data-upd-actions>${updateActions()}</div></div>`);
}
export function openUpdateDialog() {
  const u = update();
  openModal(`<h2 class="modal-title">Vorna Zever ${esc(u.version)}</h2>` +
    `<h3 class="modal-sub">Что нового</h3><ul class="notes">${noteItems(u.notes).map((n) => `<li>${esc(n)}</li>`).join('')}</ul>` +
    `<div class="upd-actions" data-upd-actions>${updateActions()}</div>`, { cls: 'modal-update', kind: 'update' });
}
export function redrawUpdateActions() {
  for (const el of $$('[data-upd-actions]')) setHTML(el, updateActions());
}
