// What the page keeps for its lifetime, its two stored preferences, and selectors over the
// last State the controller sent.


// ─── Page state ────────────────────────────────────────────────────────────────────────────
export const HISTORY_MAX = 60;
export const LOG_MAX = 500;
export const ROUTE_SLACK_MS = 40; // the tunnel's own rule: a route within 40 ms of the best one is used
export const S = {
  api: null,
  screen: 'home',
  state: null,
  stats: null,
  history: [],
  logs: [],
  logSeq: null, // the controller's number of the last journal line, when it numbers them
  logPending: null, // lines heard while a journal read is in flight
  tests: {},
  testing: '',
  autoPinged: {},
  gamesFilter: 'all',
  gamesSearch: '',
  navMini: false,
  anim: true,
  errorHidden: false,
  modal: null,
  visit: 0, // counts screen changes: a screen that loads data on each visit compares it
};

export function readPref(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}
export function writePref(key, value) {
  try { localStorage.setItem(key, value); } catch (e) { /* the page keeps the choice in memory */ }
}

export const st = () => S.state || {};
export const status = () => (st().status || { state: 'idle' });
export const isIdle = () => status().state === 'idle';
export const isActive = () => status().state === 'active';
export const games = () => st().games || [];
export const apps = () => st().apps || [];
export const servers = () => st().servers || [];
export const selectedGame = () => games().find((g) => g.id === st().selectedGame) || null;
export const selectedServer = () => servers().find((s) => s.id === st().selectedServer) || null;
export const serverById = (id) => servers().find((s) => s.id === id) || null;
export const account = () => st().account || {};
export const accountsOn = () => !!account().enabled;
export const signedIn = () => accountsOn() && !!account().loggedIn;
export const screens = () => window.VBScreens || {};
// Signing in is needed only when accounts are on, the user is out, and the overlay exists.
export const needSignIn = () => accountsOn() && !account().loggedIn && typeof screens().auth === 'function';
export const update = () => st().update || {};
// `admin`: the process holds its capture rights (CAP_NET_ADMIN and CAP_NET_RAW). `windivert`:
// packet diversion works here — iptables and the nfnetlink_queue module are present and the
// rights to use them are held. Without the rights the second flag says nothing new, so the
// page names one problem: the one the user has to solve first.
export const env = () => st().env || {};
export const captureProblem = () => (!env().admin ? 'rights' : !env().windivert ? 'components' : '');
export const optionalUpdate = () => !!update().available && !update().required;
// A check on demand needs the controller's CheckUpdate, which it announces with this feature;
// until then the page offers no button that would only answer "unknown method".
export const canCheckUpdate = () => !!(st().features || {}).checkUpdate;
export const windowHidden = () => document.hidden;
