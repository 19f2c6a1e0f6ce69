/*
 * app.js — every screen of the Vorna Zever page. Plain script, no build step.
 *
 * Screens are drawn from text templates into #view; while boosting only the live parts of the
 * home screen (figure, button, hint, target, route line) and the title timer are touched each
 * second, and nothing is drawn while the window is hidden. Clicks are handled once, on the
 * document, through data-act attributes, so redrawing never re-binds handlers.
 *
 * The sign-in overlay, the profile and the support screen plug in through window.VBScreens
 * (auth, profile, support): their places in the navigation and the title bar exist here and
 * stay hidden while accounts are switched off.
 */
(function () {
  'use strict';

  // ─── Small helpers ─────────────────────────────────────────────────────────────────────────
  const $ = (sel, root) => (root || document).querySelector(sel);
  const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));
  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const esc = (s) => String(s == null ? '' : s).replace(/[&<>"']/g, (c) => ESC[c]);
  const noop = () => {};
  const pad2 = (n) => String(n).padStart(2, '0');

  // Replaces an element's markup only when it changed: the per-second live updates then cost
  // no layout at all when a figure stays the same.
  function setHTML(el, html) {
    if (!el || el._html === html) return;
    el._html = html;
    el.innerHTML = html;
  }

  // Russian plural: 1 маршрут, 2 маршрута, 5 маршрутов (11–14 take the third form).
  function plural(n, one, few, many) {
    const a = Math.abs(n) % 100;
    const b = a % 10;
    if (a > 10 && a < 20) return many;
    if (b === 1) return one;
    if (b >= 2 && b <= 4) return few;
    return many;
  }
  const routesWord = (n) => `${n} ${plural(n, 'маршрут', 'маршрута', 'маршрутов')}`;

  function fmtDuration(sec) {
    const s = Math.max(0, Math.floor(sec));
    return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor(s / 60) % 60)}:${pad2(s % 60)}`;
  }
  function fmtCount(n) {
    if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
    if (n >= 1e4) return `${(n / 1e3).toFixed(1)}K`;
    return String(Math.round(n));
  }
  const pingClass = (ms) => (ms < 45 ? 'good' : ms < 90 ? 'warn' : 'bad');

  // ─── Countries and flags ───────────────────────────────────────────────────────────────────
  const COUNTRIES = {
    DE: 'Германия', AE: 'ОАЭ', RU: 'Россия', NL: 'Нидерланды', PL: 'Польша', FR: 'Франция',
    IT: 'Италия', AT: 'Австрия', UA: 'Украина', SE: 'Швеция', FI: 'Финляндия', TR: 'Турция',
    KZ: 'Казахстан', GB: 'Великобритания', US: 'США', ES: 'Испания',
  };
  const hStripes = (...c) => c.map((col, i) => `<rect y="${(i * 14) / c.length}" width="20" height="${14 / c.length + 0.05}" fill="${col}"/>`).join('');
  const vStripes = (...c) => c.map((col, i) => `<rect x="${(i * 20) / c.length}" width="${20 / c.length + 0.05}" height="14" fill="${col}"/>`).join('');
  const cross = (bg, fg) => `<rect width="20" height="14" fill="${bg}"/><rect x="5.5" width="3" height="14" fill="${fg}"/><rect y="5.5" width="20" height="3" fill="${fg}"/>`;
  const FLAGS = {
    DE: hStripes('#000', '#dd0000', '#ffce00'),
    AE: hStripes('#00732f', '#fff', '#000') + '<rect width="5" height="14" fill="#ff0000"/>',
    RU: hStripes('#fff', '#0039a6', '#d52b1e'),
    NL: hStripes('#ae1c28', '#fff', '#21468b'),
    PL: hStripes('#fff', '#dc143c'),
    FR: vStripes('#0055a4', '#fff', '#ef4135'),
    IT: vStripes('#009246', '#fff', '#ce2b37'),
    AT: hStripes('#ed2939', '#fff', '#ed2939'),
    UA: hStripes('#0057b7', '#ffd700'),
    SE: cross('#006aa7', '#fecc00'),
    FI: cross('#fff', '#002f6c'),
    TR: '<rect width="20" height="14" fill="#e30a17"/><circle cx="8" cy="7" r="3.6" fill="#fff"/><circle cx="9" cy="7" r="2.9" fill="#e30a17"/><path d="M12.2 7l2.6-.9-1.6 2.2V5.7l1.6 2.2z" fill="#fff"/>',
    KZ: '<rect width="20" height="14" fill="#00afca"/><circle cx="10" cy="6.5" r="2.8" fill="#fec50c"/><rect x="1.4" y="1.5" width="1" height="11" fill="#fec50c" opacity=".8"/>',
    GB: '<rect width="20" height="14" fill="#012169"/><path d="M0 0l20 14M20 0L0 14" stroke="#fff" stroke-width="2.6"/><path d="M0 0l20 14M20 0L0 14" stroke="#c8102e" stroke-width="1"/><rect x="8" width="4" height="14" fill="#fff"/><rect y="5" width="20" height="4" fill="#fff"/><rect x="8.8" width="2.4" height="14" fill="#c8102e"/><rect y="5.8" width="20" height="2.4" fill="#c8102e"/>',
    US: Array.from({ length: 7 }, (_, i) => `<rect y="${i * 2}" width="20" height="1.08" fill="#b22234"/>`).join('') + '<rect y="1.08" width="20" height="0.92" fill="#fff" opacity="0"/><rect width="9" height="7.5" fill="#3c3b6e"/>',
    ES: '<rect width="20" height="14" fill="#aa151b"/><rect y="3.5" width="20" height="7" fill="#f1bf00"/>',
  };
  const countryName = (code) => COUNTRIES[String(code || '').toUpperCase()] || String(code || '').toUpperCase() || 'VB';
  function flag(code) {
    const c = String(code || '').toUpperCase();
    if (FLAGS[c]) {
      const bg = c === 'US' ? '<rect width="20" height="14" fill="#fff"/>' : '';
      return `<svg class="flag" viewBox="0 0 20 14" aria-label="${esc(countryName(c))}">${bg}${FLAGS[c]}</svg>`;
    }
    return `<span class="flag flag-text">${esc(c || 'VB')}</span>`;
  }

  // ─── Icons ─────────────────────────────────────────────────────────────────────────────────
  const ICON = {
    home: '<path d="M12 2.8l8 4.6v9.2l-8 4.6-8-4.6V7.4z" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M12.9 7.2 9.4 12.3h2.7l-.9 4.5 3.9-5.4h-2.8z" fill="currentColor"/>',
    games: '<path d="M7 8h10a4 4 0 0 1 4 4.3l-.5 3.6a2.3 2.3 0 0 1-4 1.1L14.8 15H9.2l-1.7 2a2.3 2.3 0 0 1-4-1.1L3 12.3A4 4 0 0 1 7 8z" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M8 10.6v3M6.5 12.1h3" stroke="currentColor" stroke-width="1.6"/><circle cx="15.5" cy="11.2" r="1" fill="currentColor"/><circle cx="17" cy="13.2" r="1" fill="currentColor"/>',
    apps: '<rect x="3.5" y="3.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><rect x="13.5" y="3.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><rect x="3.5" y="13.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M17 13.5v7M13.5 17h7" stroke="currentColor" stroke-width="1.8"/>',
    servers: '<circle cx="12" cy="12" r="8.5" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M3.5 12h17M12 3.5c2.6 2.4 3.8 5.2 3.8 8.5s-1.2 6.1-3.8 8.5c-2.6-2.4-3.8-5.2-3.8-8.5S9.4 5.9 12 3.5z" fill="none" stroke="currentColor" stroke-width="1.6"/>',
    support: '<path d="M4 5.5h16v10.5H10l-4.5 3.5V16H4z" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/><path d="M8 9.5h8M8 12.5h5" stroke="currentColor" stroke-width="1.6"/>',
    settings: '<circle cx="12" cy="12" r="3" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M12 2.8v3M12 18.2v3M2.8 12h3M18.2 12h3M5.5 5.5l2.1 2.1M16.4 16.4l2.1 2.1M5.5 18.5l2.1-2.1M16.4 7.6l2.1-2.1" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>',
    fold: '<path d="M14.5 6 8.5 12l6 6" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>',
    unfold: '<path d="M9.5 6l6 6-6 6" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>',
    warn: '<path d="M12 3.5 21 19.5H3z" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/><path d="M12 9.5v4.5" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/><circle cx="12" cy="16.8" r="1.1" fill="currentColor"/>',
    update: '<path d="M12 4v11M7.5 10.5 12 15l4.5-4.5M5 19.5h14" fill="none" stroke="currentColor" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/>',
    search: '<circle cx="10.5" cy="10.5" r="6" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="m15 15 5 5" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>',
    plus: '<path d="M12 5v14M5 12h14" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>',
    trash: '<path d="M5 7h14M9.5 7V5h5v2M7 7l1 12.5h8L17 7" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/>',
    close: '<path d="M6 6l12 12M18 6 6 18" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>',
    check: '<path d="m5 12.5 4.5 4.5L19 7.5" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>',
  };
  const icon = (name, cls) => `<svg class="ico ${cls || ''}" viewBox="0 0 24 24" aria-hidden="true">${ICON[name] || ''}</svg>`;

  // ─── Page state ────────────────────────────────────────────────────────────────────────────
  const HISTORY_MAX = 60;
  const LOG_MAX = 500;
  const ROUTE_SLACK_MS = 40; // the tunnel's own rule: a route within 40 ms of the best one is used
  const S = {
    api: null,
    screen: 'home',
    state: null,
    stats: null,
    history: [],
    logs: [],
    tests: {},
    testing: '',
    autoPinged: {},
    gamesFilter: 'all',
    gamesSearch: '',
    navMini: false,
    anim: true,
    errorHidden: false,
    modal: null,
  };

  function readPref(key) {
    try { return localStorage.getItem(key); } catch (e) { return null; }
  }
  function writePref(key, value) {
    try { localStorage.setItem(key, value); } catch (e) { /* the page keeps the choice in memory */ }
  }

  const st = () => S.state || {};
  const status = () => (st().status || { state: 'idle' });
  const isIdle = () => status().state === 'idle';
  const isActive = () => status().state === 'active';
  const games = () => st().games || [];
  const apps = () => st().apps || [];
  const servers = () => st().servers || [];
  const selectedGame = () => games().find((g) => g.id === st().selectedGame) || null;
  const selectedServer = () => servers().find((s) => s.id === st().selectedServer) || null;
  const serverById = (id) => servers().find((s) => s.id === id) || null;
  const account = () => st().account || {};
  const accountsOn = () => !!account().enabled;
  const signedIn = () => accountsOn() && !!account().loggedIn;
  const screens = () => window.VBScreens || {};
  // Signing in is needed only when accounts are on, the user is out, and the overlay exists.
  const needSignIn = () => accountsOn() && !account().loggedIn && typeof screens().auth === 'function';
  const update = () => st().update || {};
  const optionalUpdate = () => !!update().available && !update().required;
  const windowHidden = () => document.hidden;
  const MODES = {
    duplicate: { name: 'Стабильность', short: 'быстрые маршруты сразу',
      text: 'Каждый пакет идёт по всем быстрым маршрутам сразу: меньше потерь и скачков пинга. Медленные маршруты ждут в запасе. Рекомендуем.' },
    best: { name: 'Экономия', short: 'один, самый быстрый',
      text: 'Пакеты идут только по самому быстрому маршруту: меньше трафика — для слабого или мобильного интернета.' },
  };
  const modeName = (m) => (MODES[m] ? MODES[m].name : m);

  // ─── Display rules: best path, routes in use, jitter ───────────────────────────────────────
  const usable = (p) => p && p.alive && p.rtt > 0;
  function bestPath(paths) {
    let best = null;
    for (const p of paths || []) if (usable(p) && (!best || p.rtt < best.rtt)) best = p;
    return best;
  }
  // Indexes of the routes the tunnel is using: alive ones within 40 ms of the best. With no
  // such data every route counts.
  function routesInUse(paths, total) {
    const best = bestPath(paths);
    if (!best) return Array.from({ length: total }, (_, i) => i);
    const out = [];
    (paths || []).forEach((p, i) => { if (usable(p) && p.rtt <= best.rtt + ROUTE_SLACK_MS) out.push(i); });
    return out;
  }
  function jitter(history) {
    const vals = [];
    for (const point of history.slice(-20)) {
      const v = point.filter((x) => x != null);
      if (v.length) vals.push(Math.min(...v));
    }
    if (vals.length < 2) return null;
    let sum = 0;
    for (let i = 1; i < vals.length; i++) sum += Math.abs(vals[i] - vals[i - 1]);
    return sum / (vals.length - 1);
  }
  function pushHistory(stats) {
    S.history.push((stats.paths || []).map((p) => (usable(p) ? p.rtt : null)));
    if (S.history.length > HISTORY_MAX) S.history.splice(0, S.history.length - HISTORY_MAX);
  }
  // The paths to show for a server: live statistics while it carries the boost, else its test.
  function pathsFor(serverId) {
    if (isActive() && status().server === serverId && S.stats) return S.stats.paths || [];
    const t = S.tests[serverId];
    return t ? t.paths : null;
  }
  function testedBest(serverId) {
    const t = S.tests[serverId];
    return t ? bestPath(t.paths) : null;
  }
  function elapsedSeconds() {
    const s = status();
    if (s.since > 0) return (Date.now() - s.since) / 1000;
    return S.stats ? S.stats.uptime || 0 : 0;
  }

  // ─── Toasts and dialogs ────────────────────────────────────────────────────────────────────
  const TOAST_MS = { ok: 2600, warn: 9000, error: 5000 };
  function toast(text, kind) {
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

  function openModal(html, opts) {
    const layer = $('#modal-layer');
    closeModal(true);
    S.modal = { onClose: (opts && opts.onClose) || null, kind: (opts && opts.kind) || '' };
    layer.innerHTML = `<div class="modal-backdrop" data-act="modal-close"></div>` +
      `<div class="modal ${esc((opts && opts.cls) || '')}" role="dialog" aria-modal="true">` +
      `<button class="modal-x" type="button" data-act="modal-close" aria-label="Закрыть">${icon('close')}</button>${html}</div>`;
    layer.hidden = false;
    const first = $('[autofocus]', layer);
    if (first) setTimeout(() => first.focus(), 0);
    return $('.modal', layer);
  }
  function closeModal(silent) {
    const layer = $('#modal-layer');
    const m = S.modal;
    S.modal = null;
    layer.hidden = true;
    layer.innerHTML = '';
    if (m && m.onClose && !silent) m.onClose();
  }
  function confirmDialog(title, text, confirmLabel) {
    return new Promise((resolve) => {
      let done = false;
      const finish = (v) => { if (!done) { done = true; resolve(v); } };
      openModal(`<h2 class="modal-title">${esc(title)}</h2><p class="modal-text">${esc(text)}</p>` +
        `<div class="modal-actions"><button class="btn btn-ghost" type="button" data-act="modal-close">Отмена</button>` +
        `<button class="btn btn-danger" type="button" data-act="confirm-yes" autofocus>${esc(confirmLabel)}</button></div>`,
      { cls: 'modal-confirm', kind: 'confirm', onClose: () => finish(false) });
      S.modal.onConfirm = () => { S.modal.onClose = null; closeModal(); finish(true); };
    });
  }

  // ─── Calling the controller ────────────────────────────────────────────────────────────────
  // Every user action goes through here: adopt a returned State, toast, redraw; on failure an
  // error toast, a fresh state from the controller and a redraw, and the failure passed on.
  async function act(op, args, opts) {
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
  const run = (op, args, opts) => act(op, args, opts).catch(noop);
  async function refreshState() {
    try { adopt(await S.api.getState()); } catch (e) { /* keep the last good state */ }
  }

  // Takes a whole State from the controller, applying the status rules to a changed status.
  function adopt(next) {
    const prev = S.state;
    S.state = next;
    if (prev && prev.status && next.status && prev.status.state !== next.status.state) {
      statusChanged(prev.status.state, next.status);
    }
    document.body.classList.toggle('is-boost', isActive());
    document.body.classList.toggle('is-busy', ['starting', 'stopping'].includes(status().state));
    document.body.classList.toggle('is-idle', isIdle());
  }
  function statusChanged(before, now) {
    if (now.state === 'starting' || (now.state === 'active' && before !== 'active' && before !== 'starting')) {
      S.history = [];
      S.stats = null;
    }
    if (now.state === 'idle') S.stats = null;
    syncClock();
  }

  // ─── Redraw ────────────────────────────────────────────────────────────────────────────────
  function redraw() {
    if (!S.state) return;
    drawGate();
    const auth = $('#auth-layer');
    if (needSignIn()) {
      auth.hidden = false;
      screens().auth(auth, pageKit);
      $('#nav').hidden = true;
      return;
    }
    auth.hidden = true;
    auth.innerHTML = '';
    $('#nav').hidden = false;
    drawNav();
    drawTitle();
    drawScreen();
  }
  function drawScreen() {
    const view = $('#view');
    const name = S.screen;
    document.body.dataset.screen = name;
    if (name === 'support' && typeof screens().support === 'function') {
      // The support screen redraws its own parts so that typed text survives.
      if (view.dataset.screen !== 'support') { view.dataset.screen = 'support'; view.innerHTML = ''; screens().support(view, pageKit); }
      warp.sync();
      return;
    }
    view.dataset.screen = name;
    const draw = SCREENS[name] || (screens()[name] ? () => { view.innerHTML = ''; screens()[name](view, pageKit); return null; } : SCREENS.placeholder);
    const html = draw();
    if (html != null) {
      view._html = null;
      view.innerHTML = html;
    }
    if (AFTER[name]) AFTER[name]();
    warp.sync();
  }
  function go(screen) {
    if (S.screen === screen) { drawScreen(); return; }
    const leaving = S.screen;
    S.screen = screen;
    if (leaving === 'support' && signedIn()) S.api.supportViewing(false).catch(noop);
    const view = $('#view');
    view.dataset.screen = '';
    view.scrollTop = 0;
    drawNav();
    drawScreen();
  }

  // ─── Navigation island ─────────────────────────────────────────────────────────────────────
  const NAV = [
    ['home', 'Главная', 'home'],
    ['games', 'Игры', 'games'],
    ['apps', 'Приложения', 'apps'],
    ['servers', 'Серверы', 'servers'],
    ['support', 'Поддержка', 'support'],
    ['settings', 'Настройки', 'settings'],
  ];
  function navBadge(id) {
    if (id === 'games') return games().filter((g) => g.running).length;
    if (id === 'apps') return apps().filter((a) => a.enabled).length;
    if (id === 'support' && typeof screens().unread === 'function') return screens().unread();
    return 0;
  }
  function navVisible(id) {
    if (id === 'servers') return servers().length > 1 || S.screen === 'servers';
    if (id === 'support') return signedIn();
    return true;
  }
  function drawNav() {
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
  function drawTitle() {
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
    const env = st().env || {};
    let right = '';
    if (optionalUpdate()) {
      const label = u.state === 'ready' ? 'Обновить' : u.state === 'downloading' ? `${Math.round((u.progress || 0) * 100)}%` : u.version;
      right += `<button type="button" class="tb-btn tb-update" data-act="update-dialog" title="Доступна версия ${esc(u.version)}">${icon('update')}<span class="tb-label">${esc(label)}</span></button>`;
    }
    if (!env.admin || !env.windivert) {
      const label = !env.admin ? 'Нет прав администратора' : 'Не найдены файлы драйвера';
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
  function fitTitle() {
    const bar = $('#titlebar');
    bar.classList.remove('compact', 'tight');
    if (bar.scrollWidth <= bar.clientWidth + 1) return;
    bar.classList.add('compact');
    if (bar.scrollWidth <= bar.clientWidth + 1) return;
    bar.classList.add('tight');
  }

  // A once-a-second clock for the running timers, alive only while boosting and visible.
  let clock = null;
  function syncClock() {
    const want = isActive() && !windowHidden();
    if (want && !clock) clock = setInterval(tickClock, 1000);
    if (!want && clock) { clearInterval(clock); clock = null; }
  }
  function tickClock() {
    const t = fmtDuration(elapsedSeconds());
    const a = $('#ts-timer');
    if (a && a.textContent !== t) a.textContent = t;
    const b = $('#hb-timer');
    if (b && b.textContent !== t) b.textContent = t;
  }

  // ─── Update gate and dialog ────────────────────────────────────────────────────────────────
  function noteItems(notes) {
    const items = String(notes || '').split('\n').map((l) => l.trim().replace(/^[-•*]\s*/, '').trim()).filter(Boolean);
    return items.length ? items : ['Исправления и улучшения.'];
  }
  function updateActions() {
    const u = update();
    if (u.state === 'ready') return `<button type="button" class="btn btn-primary btn-wide" data-act="install-update">Обновить и перезапустить</button>`;
    if (u.state === 'installing') return `<button type="button" class="btn btn-primary btn-wide" disabled><span class="spin"></span>Устанавливаю</button>`;
    if (u.state === 'error') {
      return `<p class="upd-error">${esc(u.error || 'Не удалось скачать обновление.')}</p>` +
        `<button type="button" class="btn btn-primary btn-wide" data-act="check-update">Попробовать снова</button>`;
    }
    const pct = Math.round((u.progress || 0) * 100);
    return `<div class="progress"><div class="progress-bar" style="width:${pct}%"></div></div>` +
      `<p class="progress-label">Скачиваю обновление · ${pct}%</p>`;
  }
  function drawGate() {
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
  function openUpdateDialog() {
    const u = update();
    openModal(`<h2 class="modal-title">Vorna Zever ${esc(u.version)}</h2>` +
      `<h3 class="modal-sub">Что нового</h3><ul class="notes">${noteItems(u.notes).map((n) => `<li>${esc(n)}</li>`).join('')}</ul>` +
      `<div class="upd-actions" data-upd-actions>${updateActions()}</div>`, { cls: 'modal-update', kind: 'update' });
  }
  function redrawUpdateActions() {
    for (const el of $$('[data-upd-actions]')) setHTML(el, updateActions());
  }

  // ─── Event handlers ────────────────────────────────────────────────────────────────────────
  function onStatus(s) {
    if (!S.state || !s) return;
    const before = status().state;
    S.state.status = s;
    S.errorHidden = false;
    if (before !== s.state) statusChanged(before, s);
    adopt(S.state);
    if (s.error) toast(s.error, 'error');
    drawNav();
    drawTitle();
    if (['home', 'servers', 'settings', 'profile'].includes(S.screen)) drawScreen();
  }
  function onStats(stats) {
    if (!S.state || !isActive() || !stats) return;
    S.stats = stats;
    pushHistory(stats);
    if (windowHidden()) return;
    if (S.screen === 'home') home.live();
    else if (S.screen === 'servers') servers_.liveChips();
  }
  function runningChanged(before, after) {
    const was = new Map((before || []).map((x) => [x.id, !!x.running]));
    return (after || []).some((x) => was.get(x.id) !== !!x.running) || (before || []).length !== (after || []).length;
  }
  function onList(key, list) {
    if (!S.state || !Array.isArray(list)) return;
    const changed = runningChanged(S.state[key], list);
    S.state[key] = list;
    if (!changed) return;
    drawNav();
    if (key === 'games' && S.screen === 'games') games_.grid();
    if (key === 'games' && S.screen === 'home') home.quick();
    if (key === 'apps' && S.screen === 'apps') drawScreen();
    if (key === 'apps' && S.screen === 'home') home.quick();
  }
  function onAppsStatus(a) {
    if (!S.state) return;
    S.state.appsStatus = a || { active: false, server: '' };
    drawTitle();
    const note = $('#apps-note');
    if (note) setHTML(note, apps_.note());
    if (S.screen === 'profile') drawScreen();
  }
  function onAccount(next) {
    if (!next || !Array.isArray(next.games)) return;
    const was = needSignIn();
    const wasIn = signedIn();
    adopt(next);
    if (was || needSignIn()) {
      redraw();
      if (!wasIn && signedIn() && typeof screens().loadSupport === 'function') setTimeout(() => screens().loadSupport(), 500);
    } else {
      drawNav();
      drawTitle();
      drawScreen();
    }
  }
  function onUpdate(u) {
    if (!S.state || !u) return;
    const prev = update();
    S.state.update = u;
    drawGate();
    drawNav();
    drawTitle();
    redrawUpdateActions();
    const line = $('#upd-line');
    if (line) setHTML(line, settings_.updateLine());
    if (S.screen === 'home' && prev.state !== u.state) drawScreen();
    if (S.screen === 'settings' && prev.available !== u.available) drawScreen();
  }
  function onLog(line) {
    if (typeof line !== 'string') return;
    S.logs.push(line);
    if (S.logs.length > LOG_MAX) S.logs.splice(0, S.logs.length - LOG_MAX);
    if (S.screen === 'journal') journal.append(line);
  }

  // ─── Home screen ───────────────────────────────────────────────────────────────────────────
  // Title size: start from what fits the longest word, then shrink until two lines suffice.
  function textUnits(s) {
    let u = 0;
    for (const ch of s) u += ch === ' ' ? 0.4 : /[\u0400-\u04ff]/.test(ch) ? 1 : 0.8;
    return u;
  }
  function linesNeeded(name, size) {
    const cap = 500 / size;
    let lines = 1;
    let line = 0;
    for (const w of name.split(/\s+/).filter(Boolean)) {
      const u = textUnits(w);
      if (line === 0) line = u;
      else if (line + 0.4 + u <= cap + 1e-9) line += 0.4 + u;
      else { lines++; line = u; }
    }
    return lines;
  }
  function titleSize(name) {
    const longest = Math.max(1, ...name.split(/\s+/).map((w) => w.length));
    let size = Math.min(64, Math.max(30, 500 / (0.8 * longest)));
    while (size > 30 && linesNeeded(name, size) > 2) size = Math.max(30, size - 2);
    return Math.round(size * 10) / 10;
  }
  function titleMarkup(name) {
    const m = /^(.*\S)\s+(\d+(?:[./]\d+)*)$/.exec(name);
    return m ? `${esc(m[1])} <span class="accent">${esc(m[2])}</span>` : esc(name);
  }

  const home = {
    draw() {
      const g = selectedGame();
      const name = g ? g.name : 'Выберите игру';
      return `<section class="home">
        <div class="home-quick" id="h-quick">${home.quickHTML()}</div>
        <div class="home-main">
          <div class="home-eyebrow">${g ? esc(g.genre) : 'Игра не выбрана'}</div>
          <h1 class="home-title${g ? '' : ' muted'}" id="h-title" style="font-size:${titleSize(name)}px">${titleMarkup(name)}</h1>
          <div class="figure" id="h-figure"></div>
          <button type="button" class="main-btn" id="h-button" data-act="main-button"></button>
          <div class="hint" id="h-hint"></div>
        </div>
        <div class="target" id="h-target"></div>
        <div class="notes-panel" id="h-notes">${home.notesHTML()}</div>
        <div class="home-bottom">
          <div class="panel route-panel">
            <div class="panel-head"><span class="panel-title">Маршрут</span>${home.modeSwitch()}</div>
            <div class="route-line" id="h-route"></div>
          </div>
          <div class="panel options-panel" id="h-options">${home.optionsHTML()}</div>
        </div>
      </section>`;
    },
    after() {
      home.live();
      home.autoPing();
    },
    quickHTML() {
      const list = games();
      const sel = selectedGame();
      const order = [];
      if (sel) order.push(sel);
      for (const g of list) if (g.running && !order.includes(g)) order.push(g);
      for (const g of list) if (!order.includes(g)) order.push(g);
      const shown = order.slice(0, 4);
      const busy = !isIdle();
      let html = shown.map((g) => `<button type="button" class="quick-game${sel && g.id === sel.id ? ' on' : ''}" data-act="quick-game" data-id="${esc(g.id)}" title="${esc(g.name)}"${busy ? ' disabled' : ''}>` +
        `${cover(g, 'quick-cover')}${g.running ? '<span class="run-dot" title="Игра запущена"></span>' : ''}</button>`).join('');
      if (list.length > 4) html += `<button type="button" class="quick-all" data-act="go" data-screen="games">Все игры</button>`;
      const on = apps().filter((a) => a.enabled);
      html += `<button type="button" class="quick-apps${on.length ? ' on' : ''}" data-act="go" data-screen="apps" title="Приложения через сервер">` +
        `${on.length ? '+ ' + esc(on.map((a) => a.name).join(', ')) : 'Discord'}</button>`;
      return html;
    },
    quick() {
      const q = $('#h-quick');
      if (q) setHTML(q, home.quickHTML());
      home.live();
    },
    figure() {
      const s = status().state;
      const dots = (cap) => `<div class="fig-num dim">··</div><div class="fig-cap">${esc(cap)}</div>`;
      if (s === 'active') {
        const best = S.stats ? bestPath(S.stats.paths) : null;
        if (!best) return dots('жду ответ сервера');
        const j = jitter(S.history);
        return `<div class="fig-num ${pingClass(best.rtt)}">${Math.round(best.rtt)}<span class="fig-unit">мс</span></div>` +
          `<div class="fig-cap">пинг до сервера · ${esc(String(best.name || '').toLowerCase())}</div>` +
          `<div class="fig-sub">потери ${Math.round(best.loss || 0)}%${j != null ? ` · разброс ${j.toFixed(1)} мс` : ''}</div>`;
      }
      if (s === 'starting') return dots('подключаюсь');
      if (s === 'stopping') return dots('освобождаю сеть');
      const srv = selectedServer();
      const tb = srv ? testedBest(srv.id) : null;
      if (tb) {
        return `<div class="fig-num dimmed ${pingClass(tb.rtt)}">${Math.round(tb.rtt)}<span class="fig-unit">мс</span></div>` +
          `<div class="fig-cap">до сервера ${esc(srv.name)} · проверено</div>`;
      }
      if (srv && S.testing === srv.id) return dots('проверяю пинг до сервера');
      return `<div class="fig-num dim">—</div><div class="fig-cap">${srv ? 'нажмите «Погнали» — пинг появится здесь' : 'серверы пока недоступны'}</div>`;
    },
    button() {
      const s = status().state;
      const btn = $('#h-button');
      if (btn) {
        btn.classList.toggle('busy', s === 'starting' || s === 'stopping');
        btn.classList.toggle('live', s === 'active');
      }
      if (s === 'starting') return `<span class="mb-word">ЗАПУСК</span><span class="spin spin-lg"></span>`;
      if (s === 'stopping') return `<span class="mb-word">СТОП</span><span class="spin spin-lg"></span>`;
      if (s === 'active') {
        const n = S.stats ? routesInUse(S.stats.paths, (S.stats.paths || []).length).length : 0;
        return `<span class="mb-stack"><span class="mb-word">ЛЕТИМ</span>` +
          `<span class="mb-meta"><span class="mono" id="hb-timer"></span>` +
          `<span class="mb-sep">·</span><span id="hb-routes">${n ? routesWord(n) : 'маршруты поднимаются'}</span>` +
          `<span class="mb-sep">·</span>${esc(modeName(st().mode))}</span></span><span class="stop-sign" title="Остановить"></span>`;
      }
      return `<span class="mb-word">ПОГНАЛИ</span>`;
    },
    hint() {
      const s = status().state;
      const g = selectedGame();
      let light = 'off';
      let text;
      if (s === 'active') {
        const st_ = S.stats || {};
        if (st_.gamePorts > 0) { light = 'good'; text = 'Игра идёт через сервер Vorna'; }
        else if (st_.tcpConns > 0) { light = 'good'; text = 'Лобби игры идёт через сервер Vorna'; }
        else if (g && g.running) { light = 'warn'; text = 'Готово — заходите в матч'; }
        else { light = 'warn'; text = 'Запустите игру — ускорение уже включено'; }
      } else if (s === 'starting') { light = 'warn'; text = 'Поднимаю маршруты…'; }
      else if (s === 'stopping') { light = 'warn'; text = 'Освобождаю сеть…'; }
      else if (!g) text = 'Сначала выберите игру';
      else if (!selectedServer()) text = 'Серверы Vorna пока недоступны';
      else if (g.running) { light = 'good'; text = 'Игра запущена — можно жать «Погнали»'; }
      else text = 'Запускайте игру как обычно — ускорение подхватит её';
      return `<span class="light light-${light}"></span><span>${esc(text)}</span>`;
    },
    target() {
      const srv = isActive() ? serverById(status().server) || selectedServer() : selectedServer();
      if (!srv) return '';
      let ping = null;
      if (isActive() && S.stats) { const b = bestPath(S.stats.paths); if (b) ping = b.rtt; }
      else { const b = testedBest(srv.id); if (b) ping = b.rtt; }
      return `<div class="target-ring"><span></span></div><div class="target-label">${flag(srv.region)}` +
        `<span class="target-name"><b>${esc(countryName(srv.region))}</b> · ${esc(srv.name)}</span>` +
        (ping != null ? `<span class="target-ping ${pingClass(ping)}">${Math.round(ping)} мс</span>` : '') + '</div>';
    },
    route() {
      const srv = isActive() ? serverById(status().server) || selectedServer() : selectedServer();
      if (!srv) return `<div class="route-empty">Серверы пока недоступны</div>`;
      const routes = srv.routes || [];
      const paths = pathsFor(srv.id);
      const inUse = routesInUse(paths, routes.length).filter((i) => i < routes.length);
      const pingOf = (i) => {
        if (!paths) return '<span class="rt-ping dim">—</span>';
        const p = paths[i];
        return usable(p) ? `<span class="rt-ping ${pingClass(p.rtt)}">${Math.round(p.rtt)} мс</span>` : '<span class="rt-ping bad">нет ответа</span>';
      };
      const tracks = inUse.map((i) => {
        const r = routes[i];
        const direct = String(r.region || srv.region).toUpperCase() === String(srv.region).toUpperCase();
        if (direct) return `<div class="track track-direct"><span class="track-line"></span><span class="track-tag">напрямую ${pingOf(i)}</span></div>`;
        return `<div class="track track-via"><span class="track-line"></span><span class="stop">${flag(r.region)}` +
          `<span class="stop-text"><b>${esc(countryName(r.region))}</b><small>${esc(r.name)}</small></span>${pingOf(i)}</span></div>`;
      }).join('');
      return `<div class="rt-node rt-you"><span class="rt-dot"></span><b>Вы</b><small>этот компьютер</small></div>` +
        `<div class="rt-tracks">${tracks || '<div class="track track-direct"><span class="track-line"></span></div>'}</div>` +
        `<div class="rt-node rt-server"><span class="rt-dot"></span>${flag(srv.region)}<b>${esc(srv.name)}</b><small>${esc(countryName(srv.region))}</small></div>`;
    },
    notesHTML() {
      const u = update();
      const env = st().env || {};
      const out = [];
      if (signedIn() && account().offline) {
        out.push(`<div class="banner banner-warn"><p>Нет связи с сервером Vorna — показываем последние известные данные.</p><div class="banner-actions"><button type="button" class="btn btn-small" data-act="refresh-account">Повторить</button></div></div>`);
      }
      if (optionalUpdate() && u.state === 'ready') {
        out.push(`<div class="banner banner-accent"><p>Готова новая версия ${esc(u.version)}. Обновление займёт несколько секунд.</p><div class="banner-actions"><button type="button" class="btn btn-small btn-ghost" data-act="update-dialog">Что нового</button><button type="button" class="btn btn-small btn-primary" data-act="install-update">Обновить</button></div></div>`);
      }
      if (!env.admin) out.push(`<div class="banner banner-bad"><p>Запустите Vorna Zever от имени администратора — без этого ускорение не включится.</p></div>`);
      if (!env.windivert) out.push(`<div class="banner banner-bad"><p>Не хватает файлов программы. Распакуйте архив Vorna Zever целиком, а не только exe.</p></div>`);
      if (env.settingsError) out.push(`<div class="banner banner-warn"><p>Настройки не прочитались — используем настройки по умолчанию.</p></div>`);
      if (status().error && !S.errorHidden) {
        out.push(`<div class="banner banner-bad"><p>${esc(status().error)}</p><div class="banner-actions"><button type="button" class="btn btn-small btn-ghost" data-act="hide-error">Скрыть</button></div></div>`);
      }
      if (!out.length && optionalUpdate() && (u.state === 'downloading' || u.state === 'error')) {
        out.push(`<div class="note-update">${icon('update')}<span>Обновление ${esc(u.version)}</span><b>${u.state === 'downloading' ? `Скачиваю · ${Math.round((u.progress || 0) * 100)}%` : 'Повторим позже'}</b></div>`);
      }
      return out.join('');
    },
    modeSwitch() {
      const dis = isIdle() ? '' : ' disabled';
      return `<div class="seg" role="radiogroup" aria-label="Режим отправки">` + ['duplicate', 'best'].map((m) =>
        `<button type="button" class="seg-item${st().mode === m ? ' on' : ''}" role="radio" aria-checked="${st().mode === m}" data-act="set-mode" data-mode="${m}"${dis}>` +
        `<b>${MODES[m].name}</b><small>${MODES[m].short}</small></button>`).join('') + '</div>';
    },
    optionsHTML() {
      const g = selectedGame();
      const idle = isIdle();
      const lock = idle ? '' : 'сменить после остановки';
      const lobbyOn = st().regionByServer ? !!st().pubgLobby : !!st().tunnelTCP;
      let lobbyCap;
      if (st().regionByServer) {
        const srv = selectedServer();
        lobbyCap = st().pubgLobby ? `PUBG: включено — регион ${srv && String(srv.region).toUpperCase() === 'RU' ? 'Россия' : 'Европа'}` : 'PUBG: выключено — регион по аккаунту';
      } else lobbyCap = 'вход и поиск матча';
      let html = toggleRow('autostart', 'Запуск с Windows', 'вместе с системой', !!st().autostart, false);
      html += toggleRow('lobby', 'Лобби тоже через сервер', lock || lobbyCap, lobbyOn, !idle);
      if (g && g.id === 'pubg') html += toggleRow('autoroute', 'Авто-маршрут', lock || 'российские серверы — через второй выход', !!st().autoRoute, !idle);
      return html;
    },
    // The parts that change every second while boosting.
    live() {
      if (S.screen !== 'home' || windowHidden()) return;
      setHTML($('#h-figure'), home.figure());
      setHTML($('#h-button'), home.button());
      // The timer ticks on its own; keeping it out of the markup lets the button stay untouched
      // while only the seconds change.
      const timer = $('#hb-timer');
      if (timer) timer.textContent = fmtDuration(elapsedSeconds());
      setHTML($('#h-hint'), home.hint());
      setHTML($('#h-target'), home.target());
      setHTML($('#h-route'), home.route());
    },
    autoPing() {
      const srv = selectedServer();
      if (!srv || !isIdle() || S.testing || S.tests[srv.id] || S.autoPinged[srv.id]) return;
      if (accountsOn() && !signedIn()) return;
      S.autoPinged[srv.id] = true;
      setTimeout(() => {
        if (S.screen === 'home' && isIdle() && !S.testing) testServer(srv.id, true);
      }, 400);
    },
  };

  function toggleRow(key, title, caption, on, disabled) {
    return `<button type="button" class="toggle-row" data-act="toggle" data-key="${key}" role="switch" aria-checked="${on}"${disabled ? ' disabled' : ''}>` +
      `<span class="toggle-text"><b>${esc(title)}</b><small>${esc(caption)}</small></span><span class="switch${on ? ' on' : ''}"><span></span></span></button>`;
  }
  function cover(g, cls) {
    const colors = g.colors || ['#ff6a1f', '#1a120c'];
    const fallback = `<span class="cover-fallback" style="background:linear-gradient(150deg,${esc(colors[1])},#070605);color:${esc(colors[0])}">${esc(g.short || g.name)}</span>`;
    if (!g.cover) return `<span class="cover ${cls}">${fallback}</span>`;
    return `<span class="cover ${cls}">${fallback}<img src="${esc(g.cover)}" alt="" loading="lazy" decoding="async" onerror="this.remove()"></span>`;
  }

  async function testServer(id, silent) {
    if (S.testing) return;
    S.testing = id;
    refreshTestViews();
    try {
      const paths = await S.api.testServer(id);
      S.tests[id] = { paths: Array.isArray(paths) ? paths : [], at: Date.now() };
      if (!silent) {
        const b = bestPath(S.tests[id].paths);
        if (b) toast(`Сервер отвечает · лучший пинг ${Math.round(b.rtt)} мс`, 'ok');
        else toast('Сервер не отвечает — попробуйте чуть позже', 'error');
      }
    } catch (e) {
      if (!silent) toast(e.message, 'error');
    } finally {
      S.testing = '';
      refreshTestViews();
    }
  }
  function refreshTestViews() {
    if (S.screen === 'servers') drawScreen();
    else if (S.screen === 'home') home.live();
  }

  // ─── Background animation ──────────────────────────────────────────────────────────────────
  // Hexagonal rings and streaks flying into the screen towards the vanishing point. Frame-capped,
  // and stopped whenever the home screen is not showing or the window is hidden: the game needs
  // the graphics card more than we do.
  const warp = (function () {
    const PALETTE = { idle: [255, 106, 31], busy: [255, 176, 32], boost: [38, 224, 255] };
    const SPEED = { idle: 0.05, busy: 0.25, boost: 0.6 };
    const RINGS = 30;
    const STREAKS = 200;
    const Z_FAR = 24;
    let canvas = null;
    let ctx = null;
    let w = 0;
    let h = 0;
    let dpr = 1;
    let raf = 0;
    let prevT = 0;
    let color = PALETTE.idle.slice();
    let speed = SPEED.idle;
    let rings = [];
    let streaks = [];

    function mood() { return isActive() ? 'boost' : isIdle() ? 'idle' : 'busy'; }
    function seed() {
      rings = Array.from({ length: RINGS }, (_, i) => ({ z: 1 + (i / RINGS) * (Z_FAR - 1), rot: Math.random() * Math.PI }));
      streaks = Array.from({ length: STREAKS }, () => ({ a: Math.random() * Math.PI * 2, z: 1 + Math.random() * (Z_FAR - 1), len: 0.6 + Math.random() * 2.4, r: 0.6 + Math.random() * 0.8 }));
    }
    function resize() {
      if (!canvas) return;
      const box = canvas.getBoundingClientRect();
      dpr = Math.min(window.devicePixelRatio || 1, 1.5);
      w = Math.max(1, Math.round(box.width));
      h = Math.max(1, Math.round(box.height));
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    function frame(dt) {
      const target = PALETTE[mood()];
      const k = Math.min(1, dt * 2.2);
      for (let i = 0; i < 3; i++) color[i] += (target[i] - color[i]) * k;
      speed += (SPEED[mood()] - speed) * Math.min(1, dt * 1.6);
      const vx = w * 0.66;
      const vy = h * 0.47;
      const scale = Math.max(w, h) * 0.9;
      const rgb = `${color[0] | 0},${color[1] | 0},${color[2] | 0}`;
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, w, h);
      const dz = speed * dt * 6;
      // Streaks: batched into a few paths by brightness, so 200 of them cost a handful of strokes.
      const buckets = [[], [], [], []];
      for (const s of streaks) {
        s.z += dz * s.r;
        if (s.z > Z_FAR) { s.z = 1 + Math.random() * 2; s.a = Math.random() * Math.PI * 2; }
        const r1 = scale / s.z;
        const r2 = scale / (s.z + s.len * (0.4 + speed * 2));
        const b = Math.min(3, Math.floor((1 - s.z / Z_FAR) * 4));
        buckets[b].push(s.a, r1, r2);
      }
      ctx.lineWidth = 1.2;
      for (let b = 0; b < 4; b++) {
        const list = buckets[b];
        if (!list.length) continue;
        ctx.strokeStyle = `rgba(${rgb},${0.06 + b * 0.09})`;
        ctx.beginPath();
        for (let i = 0; i < list.length; i += 3) {
          const c = Math.cos(list[i]);
          const s = Math.sin(list[i]);
          ctx.moveTo(vx + c * list[i + 1], vy + s * list[i + 1]);
          ctx.lineTo(vx + c * list[i + 2], vy + s * list[i + 2]);
        }
        ctx.stroke();
      }
      for (const ring of rings) {
        ring.z += dz;
        if (ring.z > Z_FAR) { ring.z -= Z_FAR - 1; ring.rot = Math.random() * Math.PI; }
        const r = (scale * 0.55) / ring.z;
        const near = 1 - ring.z / Z_FAR;
        if (near < 0.12) continue; // too faint to see: not worth a stroke
        ctx.strokeStyle = `rgba(${rgb},${(near * near * 0.55).toFixed(3)})`;
        ctx.lineWidth = 0.6 + near * 1.8;
        ctx.beginPath();
        for (let i = 0; i <= 6; i++) {
          const a = ring.rot + (Math.PI / 3) * i;
          const x = vx + Math.cos(a) * r;
          const y = vy + Math.sin(a) * r;
          if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
        }
        ctx.stroke();
      }
    }
    // The next frame is asked for only when it is due: a standing animation-frame request
    // would make the browser run its whole frame pipeline at the display's rate, capped or not.
    let timer = 0;
    function loop(t) {
      raf = 0;
      if (!running()) return;
      const cap = isActive() ? 45 : 30;
      const dt = prevT ? Math.min(0.1, (t - prevT) / 1000) : 1 / cap;
      prevT = t;

      frame(dt);
      const wait = Math.max(0, 1000 / cap - (performance.now() - t) - 4);
      timer = setTimeout(() => { timer = 0; if (running()) raf = requestAnimationFrame(loop); }, wait);
    }
    function running() { return S.anim && S.screen === 'home' && !windowHidden(); }
    function sync() {
      if (!canvas) {
        canvas = $('#warp');
        ctx = canvas.getContext('2d', { alpha: true });
        seed();
      }
      const show = S.screen === 'home';
      canvas.hidden = !show;
      $('#warp-glow').hidden = !show;
      if (!show) { stop(); return; }
      resize();
      if (!S.anim) {
        stop();
        // One still frame, with the colour of the current state.
        color = PALETTE[mood()].slice();
        speed = 0;
        frame(0);
        return;
      }
      if (!windowHidden() && !raf && !timer) { prevT = 0; raf = requestAnimationFrame(loop); }
    }
    function stop() {
      if (raf) cancelAnimationFrame(raf);
      clearTimeout(timer);
      raf = 0;
      timer = 0;
    }
    return { sync, stop, resize };
  })();

  // ─── Games library ─────────────────────────────────────────────────────────────────────────
  const games_ = {
    filtered() {
      const q = S.gamesSearch.trim().toLowerCase();
      return games().filter((g) => {
        if (S.gamesFilter === 'running' && !g.running) return false;
        if (S.gamesFilter === 'own' && !g.custom) return false;
        return !q || String(g.name).toLowerCase().includes(q);
      });
    },
    draw() {
      const list = games();
      const own = !!(st().features || {}).customGames;
      if (!own && S.gamesFilter === 'own') S.gamesFilter = 'all';
      const filters = [['all', 'Все', list.length], ['running', 'Запущены', list.filter((g) => g.running).length]];
      if (own) filters.push(['own', 'Свои', list.filter((g) => g.custom).length]);
      return `<section class="screen games-screen">
        <header class="screen-head">
          <div><h1 class="screen-title">Библиотека игр</h1><p class="screen-sub">Выберите игру — Vorna пустит её через сервер с самым быстрым маршрутом.</p></div>
          ${own ? `<button type="button" class="btn btn-primary" data-act="own-game">${icon('plus')}Своя игра</button>` : ''}
        </header>
        <div class="toolbar">
          ${list.length > 6 ? `<label class="search">${icon('search')}<input id="games-search" type="search" placeholder="Найти игру" value="${esc(S.gamesSearch)}" autocomplete="off" spellcheck="false"></label>` : ''}
          <div class="filters" role="tablist">${filters.map(([id, label, n]) =>
            `<button type="button" class="filter${S.gamesFilter === id ? ' on' : ''}" data-act="games-filter" data-filter="${id}">${label}<span class="count">${n}</span></button>`).join('')}</div>
        </div>
        <div class="games-grid" id="games-grid">${games_.gridHTML()}</div>
        ${own ? '' : `<div class="strip"><b>Скоро новые игры</b><span>Добавляем игры по очереди — новые появятся здесь сами вместе с обновлением.</span></div>`}
      </section>`;
    },
    gridHTML() {
      const own = !!(st().features || {}).customGames;
      const list = games_.filtered();
      let html = list.map((g) => {
        const sel = g.id === st().selectedGame;
        return `<div class="game-card${sel ? ' on' : ''}" data-act="pick-game" data-id="${esc(g.id)}" role="button" tabindex="0">
          ${cover(g, 'card-cover')}
          ${g.running ? '<span class="in-game">В ИГРЕ</span>' : ''}
          ${g.custom ? `<button type="button" class="card-del" data-act="delete-game" data-id="${esc(g.id)}" title="Удалить игру" aria-label="Удалить игру">${icon('trash')}</button>` : ''}
          <div class="card-body"><b class="card-name">${esc(g.name)}</b><span class="card-genre">${esc(g.genre)}</span>
          <span class="card-pick">${sel ? `${icon('check')}Выбрана` : 'Выбрать'}</span></div>
        </div>`;
      }).join('');
      if (own) html += `<button type="button" class="game-card add-card" data-act="own-game">${icon('plus')}<b>Добавить свою игру</b></button>`;
      if (!list.length && !own) html += `<div class="empty">Ничего не найдено</div>`;
      return html;
    },
    grid() {
      const el = $('#games-grid');
      if (el) { el._html = null; el.innerHTML = games_.gridHTML(); }
    },
  };

  // Own game or application: a name and a list of process names as chips.
  function ownDialog(kind) {
    const isGame = kind === 'game';
    const d = { name: '', processes: [], running: null, error: '', saving: false };
    const modal = openModal(`<h2 class="modal-title">${isGame ? 'Своя игра' : 'Своё приложение'}</h2>
      <label class="field"><span>Название</span><input id="own-name" type="text" maxlength="60" autocomplete="off" autofocus placeholder="${isGame ? 'Например, Deadlock' : 'Например, OBS Studio'}"></label>
      <div class="field"><span>Процессы</span><div class="chips-input" id="own-chips"><input id="own-proc" type="text" autocomplete="off" spellcheck="false" placeholder="game.exe"></div>
      <p class="field-hint">Имя из диспетчера задач, вкладка «Подробности».${isGame ? ' Часто это *-Shipping.exe, а не лаунчер.' : ''}</p></div>
      <div class="field"><span>Или выберите из запущенных</span><div class="proc-list" id="own-running"><span class="dim">Загружаю…</span></div></div>
      <p class="form-error" id="own-error"></p>
      <div class="modal-actions"><button type="button" class="btn btn-ghost" data-act="modal-close">Отмена</button>
      <button type="button" class="btn btn-primary" id="own-save">${isGame ? 'Добавить игру' : 'Добавить приложение'}</button></div>`, { cls: 'modal-own', kind: 'own' });
    const nameEl = $('#own-name', modal);
    const procEl = $('#own-proc', modal);
    function addProcess(raw) {
      let p = String(raw || '').trim().replace(/,+$/, '').trim();
      if (!p) return false;
      if (!/\.exe$/i.test(p)) p += '.exe';
      if (d.processes.some((x) => x.toLowerCase() === p.toLowerCase())) return false;
      d.processes.push(p);
      return true;
    }
    function drawChips() {
      const box = $('#own-chips', modal);
      for (const c of $$('.chip-proc', box)) c.remove();
      const html = d.processes.map((p, i) => `<span class="chip-proc">${esc(p)}<button type="button" data-i="${i}" aria-label="Убрать">×</button></span>`).join('');
      procEl.insertAdjacentHTML('beforebegin', html);
    }
    function drawRunning() {
      const box = $('#own-running', modal);
      if (d.running == null) return;
      const q = procEl.value.trim().toLowerCase();
      const chosen = new Set(d.processes.map((p) => p.toLowerCase()));
      const list = d.running.filter((p) => !chosen.has(p.toLowerCase()) && (!q || p.toLowerCase().includes(q)));
      box.innerHTML = list.length ? list.map((p) => `<button type="button" class="proc" data-p="${esc(p)}">${esc(p)}</button>`).join('')
        : `<span class="dim">${q ? 'Ничего не найдено' : 'Нет подходящих процессов'}</span>`;
    }
    procEl.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ',') {
        e.preventDefault();
        if (addProcess(procEl.value)) drawChips();
        procEl.value = '';
        drawRunning();
      } else if (e.key === 'Backspace' && procEl.value === '' && d.processes.length) {
        d.processes.pop();
        drawChips();
        drawRunning();
      }
    });
    procEl.addEventListener('input', drawRunning);
    $('#own-chips', modal).addEventListener('click', (e) => {
      const b = e.target.closest('button[data-i]');
      if (b) { d.processes.splice(Number(b.dataset.i), 1); drawChips(); drawRunning(); return; }
      procEl.focus();
    });
    $('#own-running', modal).addEventListener('click', (e) => {
      const b = e.target.closest('button[data-p]');
      if (!b) return;
      const p = b.dataset.p;
      if (addProcess(p)) drawChips();
      if (!nameEl.value.trim()) nameEl.value = p.replace(/\.exe$/i, '');
      drawRunning();
    });
    $('#own-save', modal).addEventListener('click', async () => {
      if (d.saving) return;
      if (procEl.value.trim()) { addProcess(procEl.value); procEl.value = ''; drawChips(); }
      const errEl = $('#own-error', modal);
      d.saving = true;
      errEl.textContent = '';
      try {
        const r = await S.api[isGame ? 'saveGame' : 'saveApp']({ id: '', name: nameEl.value.trim(), processes: d.processes.slice() });
        if (r && Array.isArray(r.games)) adopt(r);
        closeModal();
        toast(isGame ? 'Игра добавлена' : 'Приложение добавлено и включено', 'ok');
        redraw();
      } catch (e) {
        errEl.textContent = e.message;
      } finally {
        d.saving = false;
      }
    });
    S.api.runningProcesses().then((list) => { d.running = Array.isArray(list) ? list : []; drawRunning(); },
      (e) => { d.running = []; $('#own-running', modal).innerHTML = `<span class="dim">${esc(e.message)}</span>`; });
    return { addProcess, processes: d.processes };
  }

  // ─── Applications ──────────────────────────────────────────────────────────────────────────
  const APP_INFO = {
    discord: { text: 'Голос, звонки и стримы без обрывов и роботизированного звука.', tags: ['Голос', 'Звонки', 'Стримы'] },
    telegram: { text: 'Сообщения, звонки и медиа грузятся сразу, даже когда сеть капризничает.', tags: ['Звонки', 'Медиа', 'Каналы'] },
  };
  const CHROMIUM_RESTORE = ['chrome', 'msedge', 'yandex', 'opera', 'brave'];
  const apps_ = {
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

  // ─── Servers ───────────────────────────────────────────────────────────────────────────────
  const servers_ = {
    chips(srv) {
      const paths = pathsFor(srv.id);
      const routes = srv.routes || [];
      if (!paths) return routes.map((r) => `<span class="route-chip">${flag(r.region || srv.region)}${esc(r.name)}</span>`).join('');
      return routesInUse(paths, routes.length).filter((i) => i < routes.length).map((i) => {
        const r = routes[i];
        const p = paths[i];
        const ping = usable(p) ? `<b class="${pingClass(p.rtt)}">${Math.round(p.rtt)} мс</b>` : '<b class="bad">нет ответа</b>';
        return `<span class="route-chip">${flag(r.region || srv.region)}${esc(r.name)}${ping}</span>`;
      }).join('');
    },
    draw() {
      const list = servers();
      const head = `<header class="screen-head"><div><h1 class="screen-title">Серверы</h1><p class="screen-sub">Через какой сервер пойдёт игра. Маршрут подбирается сам: пакеты идут по самому быстрому. Сервер в Европе — игра ищет матчи на европейских серверах, сервер в России — на российских.</p></div></header>`;
      if (!list.length) {
        return `<section class="screen servers-screen">${head}<div class="empty-block"><b>Серверы пока недоступны</b><span>Проверьте интернет — список серверов загрузится сам.</span></div></section>`;
      }
      const inUse = isIdle() ? '' : status().server;
      const rows = list.map((s) => {
        const sel = s.id === st().selectedServer;
        return `<div class="server-row${sel ? ' on' : ''}${s.online ? '' : ' offline'}" data-act="pick-server" data-id="${esc(s.id)}" role="radio" aria-checked="${sel}" tabindex="0">
          <span class="radio${sel ? ' on' : ''}"></span>
          <span class="server-flag">${flag(s.region)}</span>
          <div class="server-main"><div class="server-name"><b>${esc(s.name)}</b>${s.id === inUse ? '<span class="tag tag-live">в работе</span>' : ''}${s.online ? '' : '<span class="tag tag-bad">недоступен</span>'}</div>
            <small>${esc(countryName(s.region))}</small>
            <div class="route-chips" data-chips="${esc(s.id)}">${servers_.chips(s)}</div></div>
          <button type="button" class="btn btn-small btn-ghost" data-act="test-server" data-id="${esc(s.id)}"${S.testing ? ' disabled' : ''}>${S.testing === s.id ? '<span class="spin"></span>Проверяю' : 'Проверить пинг'}</button>
        </div>`;
      }).join('');
      return `<section class="screen servers-screen">${head}<div class="server-list">${rows}</div></section>`;
    },
    liveChips() {
      const srv = serverById(status().server);
      if (!srv) return;
      const el = $$('[data-chips]').find((x) => x.dataset.chips === srv.id);
      if (el) setHTML(el, servers_.chips(srv));
    },
  };

  // ─── Settings ──────────────────────────────────────────────────────────────────────────────
  const settings_ = {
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
      html += section('Запуск', toggleRow('autostart', 'Вместе с Windows', 'Vorna Zever запускается сам после входа в систему', !!st().autostart, false) +
        toggleRow('tray', 'Сворачивать в трей при закрытии', 'крестик прячет окно, ускорение продолжает работать', !!st().trayOnClose, false) +
        toggleRow('anim', 'Анимация фона', 'летящие соты на главном экране', S.anim, false));
      html += section('Система', `<div class="set-row"><span>Права администратора</span><b class="${env.admin ? 'good' : 'bad'}">${env.admin ? 'Есть — ускорение может работать' : 'Перезапустите от имени администратора'}</b></div>` +
        `<div class="set-row"><span>Компоненты ускорения</span><b class="${env.windivert ? 'good' : 'bad'}">${env.windivert ? 'На месте' : 'Переустановите Vorna Zever'}</b></div>` +
        (env.settingsError ? `<div class="set-row"><span>Настройки</span><b class="warn">${esc(env.settingsError)}</b></div>` : '') +
        (env.settingsPath ? `<div class="set-row"><span>Файл настроек</span><code>${esc(env.settingsPath)}</code></div>` : ''));
      html += section('О программе', `<div class="set-row"><span><b>Vorna Zever ${esc(env.version || '')}</b><br><small>Создатель — Drumvale</small></span></div>` +
        `<div class="set-row"><span id="upd-line">${settings_.updateLine()}</span>` +
        (u.available ? `<button type="button" class="btn btn-small btn-primary" data-act="update-dialog">Обновление ${esc(u.version)}</button>`
          : `<button type="button" class="btn btn-small btn-ghost" data-act="check-update-manual">Проверить обновления</button>`) + '</div>' +
        `<div class="set-row"><span>Технические события приложения</span><button type="button" class="btn btn-small btn-ghost" data-act="go" data-screen="journal">Журнал</button></div>`);
      return `<section class="screen settings-screen"><header class="screen-head"><div><h1 class="screen-title">Настройки</h1><p class="screen-sub">Как Vorna отправляет пакеты и в каком состоянии система.</p></div></header>${html}</section>`;
    },
  };

  // ─── Journal ───────────────────────────────────────────────────────────────────────────────
  const LOG_RE = /^time=(\S+) level=(\S+) msg=("(?:[^"\\]|\\.)*"|\S*)(?: (.*))?$/;
  const ATTR_RE = /([^\s=]+)=("(?:[^"\\]|\\.)*"|\S*)/g;
  function unquote(v) {
    if (v.length >= 2 && v[0] === '"') { try { return JSON.parse(v); } catch (e) { return v.slice(1, -1); } }
    return v;
  }
  function parseLog(line) {
    const m = LOG_RE.exec(line);
    if (!m) return { time: '', level: 'INFO', msg: line, attrs: [] };
    const attrs = [];
    let a;
    ATTR_RE.lastIndex = 0;
    while (m[4] && (a = ATTR_RE.exec(m[4]))) attrs.push([a[1], unquote(a[2])]);
    return { time: m[1].slice(11, 19), level: m[2].toUpperCase(), msg: unquote(m[3]), attrs };
  }
  const journal = {
    row(line) {
      const p = parseLog(line);
      const lv = p.level.toLowerCase().replace(/[^a-z]/g, '');
      return `<div class="log-row lv-${esc(lv)}"><span class="log-time">${esc(p.time)}</span><span class="log-level">${esc(p.level)}</span>` +
        `<span class="log-msg">${esc(p.msg)}${p.attrs.map(([k, v]) => ` <span class="log-attr"><b>${esc(k)}</b>=${esc(v)}</span>`).join('')}</span></div>`;
    },
    draw() {
      return `<section class="screen journal-screen"><header class="screen-head"><div><h1 class="screen-title">Журнал</h1><p class="screen-sub">Технические события приложения. Если что-то не работает — скопируйте журнал и отправьте в поддержку.</p></div>
        <div class="head-actions"><button type="button" class="btn btn-ghost" data-act="go" data-screen="settings">← Настройки</button><button type="button" class="btn btn-primary" data-act="copy-journal">Копировать</button></div></header>
        <div class="log-view" id="log-view">${S.logs.length ? S.logs.map(journal.row).join('') : '<div class="empty">Журнал пуст</div>'}</div></section>`;
    },
    after() {
      const v = $('#log-view');
      if (v) v.scrollTop = v.scrollHeight;
    },
    append(line) {
      const v = $('#log-view');
      if (!v) return;
      const near = v.scrollHeight - v.scrollTop - v.clientHeight <= 80;
      const empty = $('.empty', v);
      if (empty) empty.remove();
      v.insertAdjacentHTML('beforeend', journal.row(line));
      while (v.childElementCount > LOG_MAX) v.firstElementChild.remove();
      if (near) v.scrollTop = v.scrollHeight;
    },
  };
  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      const ta = document.createElement('textarea');
      ta.value = text;
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.appendChild(ta);
      ta.select();
      let ok = false;
      try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
      ta.remove();
      return ok;
    }
  }

  const SCREENS = {
    home: home.draw,
    games: games_.draw,
    apps: apps_.draw,
    servers: servers_.draw,
    settings: settings_.draw,
    journal: journal.draw,
    placeholder: () => `<section class="screen"><div class="empty-block"><b>Раздел пока недоступен</b><span>Он появится вместе с обновлением программы.</span></div></section>`,
  };
  const AFTER = { home: home.after, journal: journal.after };

  // ─── Actions ───────────────────────────────────────────────────────────────────────────────
  function mainButton() {
    const s = status().state;
    if (s === 'starting' || s === 'stopping') return;
    if (s === 'active') { run('stop'); return; }
    const g = selectedGame();
    if (!g) { toast('Сначала выберите игру', 'error'); go('games'); return; }
    if (!selectedServer()) { toast('Добавьте сервер', 'error'); go('servers'); return; }
    if (S.state.status) S.state.status.error = '';
    S.errorHidden = true;
    if (g.running) toast(`${g.name} уже открыта — перезапустите игру, чтобы она пошла через сервер (если вы в матче — после матча)`, 'warn');
    run('start');
  }
  function toggle(key) {
    if (key === 'autostart') {
      const on = !st().autostart;
      run('setAutostart', [on], { ok: on ? 'Vorna Zever будет запускаться вместе с Windows' : 'Автозапуск выключен' });
    } else if (key === 'lobby') {
      if (st().regionByServer) run('setPUBGLobby', [!st().pubgLobby]);
      else run('setTunnelTCP', [!st().tunnelTCP]);
    } else if (key === 'autoroute') {
      run('setAutoRoute', [!st().autoRoute]);
    } else if (key === 'tray') {
      const on = !st().trayOnClose;
      run('setTrayOnClose', [on], { ok: on ? 'Крестик будет прятать Vorna Zever в трей' : 'Крестик будет закрывать программу' });
    } else if (key === 'anim') {
      S.anim = !S.anim;
      writePref('vb.anim', S.anim ? 'on' : 'off');
      toast(S.anim ? 'Анимация включена' : 'Анимация выключена', 'ok');
      drawScreen();
    }
  }
  const ACTIONS = {
    'go': (el) => go(el.dataset.screen),
    'nav-fold': () => {
      S.navMini = !S.navMini;
      writePref('vb.navMini', S.navMini ? '1' : '0');
      drawNav();
    },
    'modal-close': () => closeModal(),
    'confirm-yes': () => { if (S.modal && S.modal.onConfirm) S.modal.onConfirm(); },
    'main-button': mainButton,
    'quick-game': (el) => {
      if (!isIdle()) { toast('Сначала остановите ускорение', 'error'); return; }
      if (el.dataset.id !== st().selectedGame) run('selectGame', [el.dataset.id]);
    },
    'pick-game': (el) => {
      if (!isIdle()) { toast('Сначала остановите ускорение', 'error'); return; }
      act('selectGame', [el.dataset.id], { noRedraw: true }).then(() => { go('home'); drawNav(); drawTitle(); }, () => redraw());
    },
    'delete-game': async (el) => {
      const g = games().find((x) => x.id === el.dataset.id);
      if (!g) return;
      if (await confirmDialog('Удалить игру?', `«${g.name}» будет удалена из библиотеки.`, 'Удалить')) {
        run('deleteGame', [g.id], { ok: 'Игра удалена' });
      }
    },
    'delete-app': async (el) => {
      const a = apps().find((x) => x.id === el.dataset.id);
      if (!a) return;
      if (await confirmDialog('Удалить приложение?', `«${a.name}» будет удалено из списка.`, 'Удалить')) {
        run('deleteApp', [a.id], { ok: 'Приложение удалено' });
      }
    },
    'own-game': () => ownDialog('game'),
    'own-app': () => ownDialog('app'),
    'games-filter': (el) => {
      S.gamesFilter = el.dataset.filter;
      for (const b of $$('.filter')) b.classList.toggle('on', b.dataset.filter === S.gamesFilter);
      games_.grid();
    },
    'toggle-app': (el) => apps_.toggle(el.dataset.id),
    'pick-server': (el) => {
      if (el.dataset.id !== st().selectedServer) run('selectServer', [el.dataset.id]);
    },
    'test-server': (el) => testServer(el.dataset.id, false),
    'set-mode': (el) => {
      if (el.dataset.mode !== st().mode) run('setMode', [el.dataset.mode]);
    },
    'toggle': (el) => toggle(el.dataset.key),
    'hide-error': () => {
      S.errorHidden = true;
      const n = $('#h-notes');
      if (n) setHTML(n, home.notesHTML());
    },
    'refresh-account': () => run('refreshAccount'),
    'update-dialog': openUpdateDialog,
    'install-update': () => run('installUpdate'),
    'check-update': () => run('checkUpdate'),
    'check-update-manual': () => {
      act('checkUpdate', []).then(() => {
        const u = update();
        toast(u.available ? `Найдена версия ${u.version}` : 'У вас последняя версия', 'ok');
      }, noop);
    },
    'copy-journal': async () => {
      const ok = await copyText(S.logs.join('\n'));
      toast(ok ? 'Журнал скопирован' : 'Не удалось скопировать', ok ? 'ok' : 'error');
    },
  };

  document.addEventListener('click', (e) => {
    const el = e.target.closest('[data-act]');
    if (!el || el.disabled || el.getAttribute('aria-disabled') === 'true') return;
    const fn = ACTIONS[el.dataset.act];
    if (!fn) return;
    // closest() finds the innermost action, so a delete button inside a card never picks it.
    e.preventDefault();
    fn(el, e);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && S.modal) { closeModal(); return; }
    if ((e.key === 'Enter' || e.key === ' ') && e.target.matches && e.target.matches('div[data-act][tabindex]')) {
      e.preventDefault();
      e.target.click();
    }
  });
  document.addEventListener('input', (e) => {
    if (e.target.id === 'games-search') {
      S.gamesSearch = e.target.value;
      games_.grid();
    }
  });

  // ─── Window ────────────────────────────────────────────────────────────────────────────────
  function wireWindow() {
    $('#win-min').addEventListener('click', () => S.api.win.minimise());
    $('#titlebar').addEventListener('mousedown', (e) => {
      if (e.button !== 0 || e.detail > 1 || e.target.closest('button, a, input, .nav')) return;
      S.api.win.startDrag();
    });
    $('#win-close').addEventListener('click', () => S.api.win.close().catch((e) => toast(e.message, 'error')));
    document.addEventListener('visibilitychange', () => {
      syncClock();
      if (!S.state) return;
      if (windowHidden()) { warp.stop(); return; }
      warp.sync();
      drawTitle();
      if (S.screen === 'home') home.live();
    });
    let t = null;
    window.addEventListener('resize', () => {
      clearTimeout(t);
      t = setTimeout(() => { fitTitle(); warp.sync(); }, 120);
    });
  }

  // The kit later screens (sign-in, profile, support) draw with.
  const pageKit = { S, act, run, toast, openModal, closeModal, confirmDialog, go, redraw, esc, icon, flag, plural, fmtDuration, fmtCount };

  // ─── Start-up ──────────────────────────────────────────────────────────────────────────────
  async function boot() {
    S.navMini = readPref('vb.navMini') === '1';
    S.anim = readPref('vb.anim') !== 'off';
    const api = await window.VB.ready;
    S.api = api;
    document.body.dataset.mode = api.mode;
    api.on('status', onStatus);
    api.on('stats', onStats);
    api.on('games', (l) => onList('games', l));
    api.on('apps', (l) => onList('apps', l));
    api.on('appsStatus', onAppsStatus);
    api.on('account', onAccount);
    api.on('update', onUpdate);
    api.on('log', onLog);
    api.on('bridge', (b) => { if (b && b.connected) refreshState().then(redraw); });
    wireWindow();
    const view = api.query.get('view');
    if (view && (SCREENS[view] || ['support', 'profile'].includes(view))) S.screen = view;
    try {
      adopt(await api.getState());
    } catch (e) {
      $('#view').innerHTML = `<div class="empty-block"><b>Не удалось связаться с программой</b><span>${esc(e.message)}</span></div>`;
      return;
    }
    try {
      const lines = await api.logs();
      if (Array.isArray(lines)) S.logs = lines.slice(-LOG_MAX).concat(S.logs).slice(-LOG_MAX);
    } catch (e) { /* the journal fills from events */ }
    syncClock();
    redraw();
    const modal = api.query.get('modal');
    if (modal === 'game') ownDialog('game');
    else if (modal === 'update' && update().available) openUpdateDialog();
    setTimeout(() => {
      if (S.screen !== 'support' && signedIn() && typeof screens().loadSupport === 'function') screens().loadSupport();
    }, 1500);
    document.body.classList.add('ready');
  }

  // Test and design handle: the page's own rules, reachable from a browser console.
  window.VBPage = { S, titleSize, linesNeeded, routesInUse, bestPath, jitter, plural, fmtCount, fmtDuration, parseLog, go };
  boot();
})();
