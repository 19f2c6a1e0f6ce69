// Servers: the list, routes in use, and server tests (also run silently from home).
import { $$, esc, setHTML } from '../page/dom.js';
import { drawScreen, toast } from '../page/frame.js';
import { bestPath, countryName, flag, pathsFor, pingClass, routesInUse, usable } from '../page/rules.js';
import { registerScreen, screenOf } from '../page/screens.js';
import { S, setTest, setTesting } from '../page/store.js';
import { isIdle, serverById, servers, st, status } from '../page/state.js';

export async function testServer(id, silent) {
  if (S.testing) return;
  setTesting(id);
  refreshTestViews();
  try {
    const paths = await S.api.testServer(id);
    setTest(id, Array.isArray(paths) ? paths : []);
    if (!silent) {
      const b = bestPath(S.tests[id].paths);
      if (b) toast(`Сервер отвечает · лучший пинг ${Math.round(b.rtt)} мс`, 'ok');
      else toast('Сервер не отвечает — попробуйте чуть позже', 'error');
    }
  } catch (e) {
    if (!silent) toast(e.message, 'error');
  } finally {
    setTesting('');
    refreshTestViews();
  }
}
export function refreshTestViews() {
  if (S.screen === 'servers') drawScreen();
  else if (S.screen === 'home') screenOf('home').live();
}

export const servers_ = {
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

registerScreen('servers', { draw: servers_.draw });
