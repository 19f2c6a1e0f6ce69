// The page's state and its only writers. Every module reads `S` (directly or through the
// selectors of state.js); only the setters below change it, so a change of state is found by
// its setter's name. ESLint (scripts/lint/js) refuses an assignment to `S` anywhere else.
//
// The sign-in overlay and the profile keep their form state (what is typed, which step) to
// themselves: it lives and dies with their markup and nothing else reads it.

export const HISTORY_MAX = 60;
export const LOG_MAX = 500;

export const S = {
  api: null,
  screen: 'home',
  state: null, // the controller's last State
  stats: null, // the last figures of a running boost
  history: [], // per second, each path's round trip (null when it did not answer)
  logs: [],
  logSeq: null, // the controller's number of the last journal line, when it numbers them
  logPending: null, // lines heard while a journal read is in flight
  tests: {}, // server id → {paths, at} of its last test
  testing: '', // the server under test
  autoPinged: {}, // server id → true once home tested it by itself
  gamesFilter: 'all',
  gamesSearch: '',
  navMini: false,
  anim: true,
  errorHidden: false,
  modal: null,
  visit: 0, // counts screen changes: a screen that loads data on each visit compares it
};

// ─── The page around the controller ────────────────────────────────────────────────────────
export function setApi(api) {
  S.api = api;
}
// A whole State from the controller.
export function setState(next) {
  S.state = next;
}
// One part of the State, from an event that carries only it (status, games, apps, appsStatus,
// update).
export function setStatePart(key, value) {
  S.state[key] = value;
}
// Pressing start clears the last failure: the page must not show it over the new attempt.
export function clearStatusError() {
  if (S.state && S.state.status) S.state.status.error = '';
}
export function setErrorHidden(on) {
  S.errorHidden = !!on;
}

// ─── Live figures ──────────────────────────────────────────────────────────────────────────
export function setStats(stats) {
  S.stats = stats;
}
// A new boost starts from nothing: no figures, no history.
export function clearLive() {
  S.history = [];
  S.stats = null;
}
// One second of history: each path's round trip, null for a path that did not answer.
export function pushHistory(point) {
  S.history.push(point);
  if (S.history.length > HISTORY_MAX) S.history.splice(0, S.history.length - HISTORY_MAX);
}

// ─── Server tests ──────────────────────────────────────────────────────────────────────────
export function setTesting(id) {
  S.testing = id || '';
}
export function setTest(id, paths) {
  S.tests[id] = { paths, at: Date.now() };
}
export function markAutoPinged(id) {
  S.autoPinged[id] = true;
}

// ─── Navigation and display choices ────────────────────────────────────────────────────────
export function setScreen(name) {
  S.screen = name;
}
// Whatever shows next is a new visit (a screen change, or the sign-in overlay hiding them all).
export function newVisit() {
  S.visit++;
}
export function setNavMini(on) {
  S.navMini = !!on;
}
export function setAnim(on) {
  S.anim = !!on;
}
export function setGamesFilter(filter) {
  S.gamesFilter = filter;
}
export function setGamesSearch(text) {
  S.gamesSearch = text;
}
// The open dialog: {onClose, kind, onConfirm?}, or null.
export function setModal(modal) {
  S.modal = modal;
}
export function patchModal(patch) {
  if (S.modal) Object.assign(S.modal, patch);
}

// ─── Journal ───────────────────────────────────────────────────────────────────────────────
// A read of the controller's lines is in flight from begin to end; lines heard meanwhile are
// kept aside for the merge.
export function beginJournalRead() {
  S.logPending = [];
}
export function endJournalRead() {
  S.logPending = null;
}
export function setJournal(lines, seq) {
  S.logs = lines;
  S.logSeq = seq;
}
// One line heard from the controller (`raw` as it came, `entry` its {seq, line}).
export function addLogLine(raw, entry) {
  if (S.logPending) S.logPending.push(raw);
  if (entry.seq != null) S.logSeq = entry.seq;
  S.logs.push(entry.line);
  if (S.logs.length > LOG_MAX) S.logs.splice(0, S.logs.length - LOG_MAX);
}

// ─── Stored preferences ────────────────────────────────────────────────────────────────────
export function readPref(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}
export function writePref(key, value) {
  try { localStorage.setItem(key, value); } catch (e) { /* the page keeps the choice in memory */ }
}
