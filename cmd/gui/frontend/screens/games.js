// The games library.
import { $, cover, esc, icon } from '../page/dom.js';
import { registerScreen } from '../page/screens.js';
import { S, setGamesFilter } from '../page/store.js';
import { games, st } from '../page/state.js';

export const games_ = {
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
    if (!own && S.gamesFilter === 'own') setGamesFilter('all');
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

registerScreen('games', { draw: games_.draw });
