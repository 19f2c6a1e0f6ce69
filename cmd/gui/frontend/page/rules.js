// Display rules shared by every screen: Russian plurals, durations, large counts, ping colours,
// countries and flags, sending modes, best path, routes in use and jitter.
import { esc, pad2 } from './dom.js';
import { S } from './store.js';
import { isActive, status } from './state.js';

// Russian plural: 1 маршрут, 2 маршрута, 5 маршрутов (11–14 take the third form).
export function plural(n, one, few, many) {
  const a = Math.abs(n) % 100;
  const b = a % 10;
  if (a > 10 && a < 20) return many;
  if (b === 1) return one;
  if (b >= 2 && b <= 4) return few;
  return many;
}
export const routesWord = (n) => `${n} ${plural(n, 'маршрут', 'маршрута', 'маршрутов')}`;

export function fmtDuration(sec) {
  const s = Math.max(0, Math.floor(sec));
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor(s / 60) % 60)}:${pad2(s % 60)}`;
}
export function fmtCount(n) {
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (n >= 1e4) return `${(n / 1e3).toFixed(1)}K`;
  return String(Math.round(n));
}
export const pingClass = (ms) => (ms < 45 ? 'good' : ms < 90 ? 'warn' : 'bad');

// ─── Countries and flags ───────────────────────────────────────────────────────────────────
export const COUNTRIES = {
  DE: 'Германия', AE: 'ОАЭ', RU: 'Россия', NL: 'Нидерланды', PL: 'Польша', FR: 'Франция',
  IT: 'Италия', AT: 'Австрия', UA: 'Украина', SE: 'Швеция', FI: 'Финляндия', TR: 'Турция',
  KZ: 'Казахстан', GB: 'Великобритания', US: 'США', ES: 'Испания',
};
export const hStripes = (...c) => c.map((col, i) => `<rect y="${(i * 14) / c.length}" width="20" height="${14 / c.length + 0.05}" fill="${col}"/>`).join('');
export const vStripes = (...c) => c.map((col, i) => `<rect x="${(i * 20) / c.length}" width="${20 / c.length + 0.05}" height="14" fill="${col}"/>`).join('');
export const cross = (bg, fg) => `<rect width="20" height="14" fill="${bg}"/><rect x="5.5" width="3" height="14" fill="${fg}"/><rect y="5.5" width="20" height="3" fill="${fg}"/>`;
export const FLAGS = {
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
export const countryName = (code) => COUNTRIES[String(code || '').toUpperCase()] || String(code || '').toUpperCase() || 'VB';
export function flag(code) {
  const c = String(code || '').toUpperCase();
  if (FLAGS[c]) {
    const bg = c === 'US' ? '<rect width="20" height="14" fill="#fff"/>' : '';
    return `<svg class="flag" viewBox="0 0 20 14" aria-label="${esc(countryName(c))}">${bg}${FLAGS[c]}</svg>`;
  }
  return `<span class="flag flag-text">${esc(c || 'VB')}</span>`;
}


export const MODES = {
  duplicate: { name: 'Стабильность', short: 'быстрые маршруты сразу',
    text: 'Каждый пакет идёт по всем быстрым маршрутам сразу: меньше потерь и скачков пинга. Медленные маршруты ждут в запасе. Рекомендуем.' },
  best: { name: 'Экономия', short: 'один, самый быстрый',
    text: 'Пакеты идут только по самому быстрому маршруту: меньше трафика — для слабого или мобильного интернета.' },
};
export const modeName = (m) => (MODES[m] ? MODES[m].name : m);

// What the user reads when capture cannot work, by captureProblem(): a short title-bar label,
// the home banner, and the settings rows' verdicts.
export const CAPTURE_TEXTS = {
  rights: {
    label: 'Нет прав на перехват трафика',
    banner: 'Запустите Vorna Zever с правами на перехват трафика (CAP_NET_ADMIN и CAP_NET_RAW) — без этого ускорение не включится.',
  },
  components: {
    label: 'Нет iptables или модуля nfnetlink_queue',
    banner: 'Не хватает компонентов системы. Установите iptables и включите модуль ядра nfnetlink_queue (sudo modprobe nfnetlink_queue).',
  },
};

// ─── Display rules: best path, routes in use, jitter ───────────────────────────────────────
export const usable = (p) => p && p.alive && p.rtt > 0;
export function bestPath(paths) {
  let best = null;
  for (const p of paths || []) if (usable(p) && (!best || p.rtt < best.rtt)) best = p;
  return best;
}
// Indexes of the routes the tunnel sends over, as the controller reports them (`inUse`: the
// sending mode's own choice). Before any figures every route counts.
export function routesInUse(paths, total) {
  if (!paths) return Array.from({ length: total }, (_, i) => i);
  const out = [];
  paths.forEach((p, i) => { if (p && p.inUse) out.push(i); });
  return out;
}
export function jitter(history) {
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
// One second of history: each path's round trip, null for a path that did not answer.
export const historyPoint = (stats) => (stats.paths || []).map((p) => (usable(p) ? p.rtt : null));
// The paths to show for a server: live statistics while it carries the boost, else its test.
export function pathsFor(serverId) {
  if (isActive() && status().server === serverId && S.stats) return S.stats.paths || [];
  const t = S.tests[serverId];
  return t ? t.paths : null;
}
export function testedBest(serverId) {
  const t = S.tests[serverId];
  return t ? bestPath(t.paths) : null;
}
export function elapsedSeconds() {
  const s = status();
  if (s.since > 0) return (Date.now() - s.since) / 1000;
  return S.stats ? S.stats.uptime || 0 : 0;
}
