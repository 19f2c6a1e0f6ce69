// Selectors over the page state (store.js) and the last State the controller sent: read-only.
import { S } from './store.js';
import { screenOf } from './screens.js';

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
// Signing in is needed only when accounts are on, the user is out, and the overlay exists.
export const needSignIn = () => accountsOn() && !account().loggedIn && !!screenOf('auth');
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
