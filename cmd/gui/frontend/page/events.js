// Controller events: each one changes the page state and redraws only what shows it.
import { $, setHTML } from './dom.js';
import { adopt, drawGate, drawNav, drawScreen, drawTitle, redraw, redrawUpdateActions, statusChanged, tickClock, toast } from './frame.js';
import { historyPoint } from './rules.js';
import { screenOf } from './screens.js';
import { S, pushHistory, setErrorHidden, setStatePart, setStats } from './store.js';
import { isActive, needSignIn, signedIn, status, update, windowHidden } from './state.js';
import { apps_ } from '../screens/apps.js';
import { games_ } from '../screens/games.js';
import { home } from '../screens/home.js';
import { hearLog } from '../screens/journal.js';
import { servers_ } from '../screens/servers.js';
import { settings_ } from '../screens/settings.js';

export function onStatus(s) {
  if (!S.state || !s) return;
  const before = status().state;
  setStatePart('status', s);
  setErrorHidden(false);
  if (before !== s.state) statusChanged(before, s);
  adopt(S.state);
  if (s.error) toast(s.error, 'error');
  drawNav();
  drawTitle();
  if (['home', 'servers', 'settings', 'profile'].includes(S.screen)) drawScreen();
}
export function onStats(stats) {
  if (!S.state || !isActive() || !stats) return;
  setStats(stats);
  pushHistory(historyPoint(stats));
  if (windowHidden()) return;
  tickClock();
  if (S.screen === 'home') home.live();
  else if (S.screen === 'servers') servers_.liveChips();
}
export function runningChanged(before, after) {
  const was = new Map((before || []).map((x) => [x.id, !!x.running]));
  return (after || []).some((x) => was.get(x.id) !== !!x.running) || (before || []).length !== (after || []).length;
}
export function onList(key, list) {
  if (!S.state || !Array.isArray(list)) return;
  const changed = runningChanged(S.state[key], list);
  setStatePart(key, list);
  if (!changed) return;
  drawNav();
  if (key === 'games' && S.screen === 'games') games_.grid();
  if (key === 'games' && S.screen === 'home') home.quick();
  if (key === 'apps' && S.screen === 'apps') drawScreen();
  if (key === 'apps' && S.screen === 'home') home.quick();
}
export function onAppsStatus(a) {
  if (!S.state) return;
  setStatePart('appsStatus', a || { active: false, server: '' });
  drawTitle();
  const note = $('#apps-note');
  if (note) setHTML(note, apps_.note());
  if (S.screen === 'profile') drawScreen();
}
export function onAccount(next) {
  if (!next || !Array.isArray(next.games)) return;
  const was = needSignIn();
  const wasIn = signedIn();
  adopt(next);
  if (was || needSignIn()) {
    redraw();
    const support = screenOf('support');
    if (!wasIn && signedIn() && support && support.load) setTimeout(() => support.load(), 500);
  } else {
    drawNav();
    drawTitle();
    drawScreen();
  }
}
export function onUpdate(u) {
  if (!S.state || !u) return;
  const prev = update();
  setStatePart('update', u);
  drawGate();
  drawNav();
  drawTitle();
  redrawUpdateActions();
  const line = $('#upd-line');
  if (line) setHTML(line, settings_.updateLine());
  if (S.screen === 'home' && prev.state !== u.state) drawScreen();
  if (S.screen === 'settings' && prev.available !== u.available) drawScreen();
}
export function onLog(line) {
  if (line == null || (typeof line !== 'string' && typeof line !== 'object')) return;
  hearLog(line);
}
