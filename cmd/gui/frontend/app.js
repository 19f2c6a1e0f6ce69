/*
 * app.js — the Vorna Zever page's entry: wires the screens into the frame, handles clicks and
 * keys, listens to the controller and starts the page. Plain ES modules, no build step: the
 * folder is served (and built into the program) exactly as it is here.
 *
 *   api.js           the bridge to the controller and the list of its operations (OPS);
 *                    without a token it loads the demo controller (demo/)
 *   page/store.js    page state and its only writers (setters), stored preferences
 *   page/state.js    selectors over the page state and the controller's State
 *   page/screens.js  the screen registry: every screen registers itself there
 *   page/rules.js    shared display rules: plurals, durations, flags, modes, routes in use, jitter
 *   page/dom.js      markup helpers and icons
 *   page/frame.js    toasts, dialogs, calling the controller, redraw, navigation, title bar
 *   page/events.js   what each controller event changes
 *   page/warp.js     the home screen's background animation
 *   screens/*.js     one module per screen
 *
 * While boosting only the live parts of the home screen and the title timer are touched each
 * second, and nothing is drawn while the window is hidden. Clicks are handled once, on the
 * document, through data-act attributes, so redrawing never re-binds handlers.
 *
 * The sign-in overlay (screens/auth.js), the profile (screens/profile.js) and the support
 * screen register like any other screen (auth, profile, support): their places in the
 * navigation and the title bar exist here and stay hidden while accounts are switched off.
 */
import { $, $$, esc, noop, setHTML } from './page/dom.js';
import { onAccount, onAppsStatus, onList, onLog, onStats, onStatus, onUpdate } from './page/events.js';
import { act, adopt, closeModal, confirmDialog, drawNav, drawScreen, drawTitle, fitTitle, go, openUpdateDialog, redraw, refreshState, run, syncClock, toast } from './page/frame.js';
import { bestPath, fmtCount, fmtDuration, jitter, plural, routesInUse } from './page/rules.js';
import { actionOf, registerActions, registerScreen, screenOf } from './page/screens.js';
import { S, clearStatusError, readPref, setAnim, setApi, setErrorHidden, setGamesFilter, setGamesSearch, setNavMini, setScreen, writePref } from './page/store.js';
import { apps, games, isIdle, selectedGame, selectedServer, signedIn, st, status, update, windowHidden } from './page/state.js';
import { softwareRendered, warp } from './page/warp.js';
import { apps_ } from './screens/apps.js';
import { games_ } from './screens/games.js';
import { home, linesNeeded, titleSize } from './screens/home.js';
import { copyText, parseLog, readJournal } from './screens/journal.js';
import { ownDialog } from './screens/own.js';
import './screens/auth.js';
import './screens/profile.js';
import { testServer } from './screens/servers.js';
import './screens/settings.js';

// What a name without a screen shows (a section this version does not have yet).
registerScreen('placeholder', {
  draw: () => `<section class="screen"><div class="empty-block"><b>Раздел пока недоступен</b><span>Он появится вместе с обновлением программы.</span></div></section>`,
});

// ─── Actions ───────────────────────────────────────────────────────────────────────────────
function mainButton() {
  const s = status().state;
  if (s === 'starting' || s === 'stopping') return;
  if (s === 'active') { run('stop'); return; }
  const g = selectedGame();
  if (!g) { toast('Сначала выберите игру', 'error'); go('games'); return; }
  if (!selectedServer()) { toast('Добавьте сервер', 'error'); go('servers'); return; }
  clearStatusError();
  setErrorHidden(true);
  if (g.running) toast(`${g.name} уже открыта — перезапустите игру, чтобы она пошла через сервер (если вы в матче — после матча)`, 'warn');
  run('start');
}
function toggle(key) {
  if (key === 'autostart') {
    const on = !st().autostart;
    run('setAutostart', [on], { ok: on ? 'Vorna Zever будет запускаться вместе с системой' : 'Автозапуск выключен' });
  } else if (key === 'lobby') {
    if (st().regionByServer) run('setPUBGLobby', [!st().pubgLobby]);
    else run('setTunnelTCP', [!st().tunnelTCP]);
  } else if (key === 'autoroute') {
    run('setAutoRoute', [!st().autoRoute]);
  } else if (key === 'tray') {
    const on = !st().trayOnClose;
    run('setTrayOnClose', [on], { ok: on ? 'Крестик будет прятать Vorna Zever в трей' : 'Крестик будет закрывать программу' });
  } else if (key === 'anim') {
    setAnim(!S.anim);
    writePref('vb.anim', S.anim ? 'on' : 'off');
    toast(S.anim ? 'Анимация включена' : 'Анимация выключена', 'ok');
    drawScreen();
  }
}
const ACTIONS = {
  'go': (el) => go(el.dataset.screen),
  'nav-fold': () => {
    setNavMini(!S.navMini);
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
    setGamesFilter(el.dataset.filter);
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
    setErrorHidden(true);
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

registerActions(ACTIONS);

document.addEventListener('click', (e) => {
  const el = e.target.closest('[data-act]');
  if (!el || el.disabled || el.getAttribute('aria-disabled') === 'true') return;
  const fn = actionOf(el.dataset.act);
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
    setGamesSearch(e.target.value);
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
  const visibilityChanged = () => {
    syncClock();
    if (!S.state) return;
    warp.sync();
    if (windowHidden()) return;
    drawTitle();
    if (S.screen === 'home') home.live();
  };
  document.addEventListener('visibilitychange', visibilityChanged);
  // The game in front takes the focus: the animation then holds a still frame.
  window.addEventListener('focus', () => warp.sync());
  window.addEventListener('blur', () => warp.sync());
  let t = null;
  window.addEventListener('resize', () => {
    clearTimeout(t);
    t = setTimeout(() => { fitTitle(); warp.sync(); }, 120);
  });
}

// ─── Start-up ──────────────────────────────────────────────────────────────────────────────
// The page inside the program never falls back to make-believe: while the program does not
// answer it says so (on an empty page before the first answer, as a strip over the page after).
function noAnswer(on) {
  let el = $('#no-answer');
  if (!on) { if (el) el.remove(); document.body.classList.remove('no-answer'); return; }
  if (el) return;
  el = document.createElement('div');
  el.id = 'no-answer';
  el.className = 'no-answer';
  el.setAttribute('role', 'alert');
  el.innerHTML = '<b>Программа Vorna Zever не отвечает</b><span>Пробую подключиться снова. Если это не пройдёт само — перезапустите Vorna Zever.</span>';
  document.body.appendChild(el);
  document.body.classList.add('no-answer');
}

async function boot() {
  setNavMini(readPref('vb.navMini') === '1');
  setAnim(readPref('vb.anim') !== 'off');
  window.VB.stalled.then(() => { if (!S.api) noAnswer(true); });
  const api = await window.VB.ready;
  setApi(api);
  noAnswer(false);
  document.body.dataset.mode = api.mode;
  api.on('status', onStatus);
  api.on('stats', onStats);
  api.on('games', (l) => onList('games', l));
  api.on('apps', (l) => onList('apps', l));
  api.on('appsStatus', onAppsStatus);
  api.on('account', onAccount);
  api.on('update', onUpdate);
  api.on('log', onLog);
  api.on('bridge', (b) => {
    const on = !!(b && b.connected);
    noAnswer(!on);
    if (on) refreshState().then(() => { redraw(); readJournal(); });
  });
  wireWindow();
  const view = api.query.get('view');
  if (view && (screenOf(view) || view === 'support')) setScreen(view);
  try {
    adopt(await api.getState());
  } catch (e) {
    $('#view').innerHTML = `<div class="empty-block"><b>Не удалось связаться с программой</b><span>${esc(e.message)}</span></div>`;
    return;
  }
  await readJournal();
  syncClock();
  redraw();
  const modal = api.query.get('modal');
  if (modal === 'game') ownDialog('game');
  else if (modal === 'update' && update().available) openUpdateDialog();
  setTimeout(() => {
    const support = screenOf('support');
    if (S.screen !== 'support' && signedIn() && support && support.load) support.load();
  }, 1500);
  document.body.classList.add('ready');
}

// Test and design handle: the page's own rules, reachable from a browser console.
window.VBPage = { S, warp, softwareRendered, titleSize, linesNeeded, routesInUse, bestPath, jitter, plural, fmtCount, fmtDuration, parseLog, go };
boot();
