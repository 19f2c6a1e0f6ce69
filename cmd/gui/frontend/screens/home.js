// Home: the selected game, the big button, live ping, target, notes, route line and options.
import { $, cover, esc, icon, setHTML, toggleRow } from '../page/dom.js';
import { CAPTURE_TEXTS, MODES, bestPath, countryName, elapsedSeconds, flag, fmtDuration, jitter, modeName, pathsFor, pingClass, routesInUse, routesWord, testedBest, usable } from '../page/rules.js';
import { registerScreen } from '../page/screens.js';
import { S, markAutoPinged } from '../page/store.js';
import { account, accountsOn, captureProblem, apps, games, isActive, isIdle, optionalUpdate, selectedGame, selectedServer, serverById, signedIn, st, status, update, windowHidden } from '../page/state.js';
import { testServer } from './servers.js';

// Title size: start from what fits the longest word, then shrink until two lines suffice.
export function textUnits(s) {
  let u = 0;
  for (const ch of s) u += ch === ' ' ? 0.4 : /[\u0400-\u04ff]/.test(ch) ? 1 : 0.8;
  return u;
}
export function linesNeeded(name, size) {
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
export function titleSize(name) {
  const longest = Math.max(1, ...name.split(/\s+/).map((w) => w.length));
  let size = Math.min(64, Math.max(30, 500 / (0.8 * longest)));
  while (size > 30 && linesNeeded(name, size) > 2) size = Math.max(30, size - 2);
  return Math.round(size * 10) / 10;
}
export function titleMarkup(name) {
  const m = /^(.*\S)\s+(\d+(?:[./]\d+)*)$/.exec(name);
  return m ? `${esc(m[1])} <span class="accent">${esc(m[2])}</span>` : esc(name);
}

export const home = {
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
    if (captureProblem()) out.push(`<div class="banner banner-bad" data-capture="${captureProblem()}"><p>${esc(CAPTURE_TEXTS[captureProblem()].banner)}</p></div>`);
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
    let html = toggleRow('autostart', 'Запуск с системой', 'вместе с системой', !!st().autostart, false);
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
    markAutoPinged(srv.id);
    setTimeout(() => {
      if (S.screen === 'home' && isIdle() && !S.testing) testServer(srv.id, true);
    }, 400);
  },
};

registerScreen('home', { draw: home.draw, after: home.after, live: home.live });
