// The own game / own application dialog: a name and process names as chips.
import { $, $$, esc } from '../page/dom.js';
import { adopt, closeModal, openModal, redraw, toast } from '../page/frame.js';
import { S } from '../page/store.js';

export function ownDialog(kind) {
  const isGame = kind === 'game';
  const d = { name: '', processes: [], running: null, error: '', saving: false };
  const modal = openModal(`<h2 class="modal-title">${isGame ? 'Своя игра' : 'Своё приложение'}</h2>
    <label class="field"><span>Название</span><input id="own-name" type="text" maxlength="60" autocomplete="off" autofocus placeholder="${isGame ? 'Например, Deadlock' : 'Например, OBS Studio'}"></label>
    <div class="field"><span>Процессы</span><div class="chips-input" id="own-chips"><input id="own-proc" type="text" autocomplete="off" spellcheck="false" placeholder="game.exe"></div>
    <p class="field-hint">Имя процесса из системного монитора; у игры под Wine или Proton — имя её .exe.${isGame ? ' Часто это *-Shipping.exe, а не лаунчер.' : ''}</p></div>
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
