// Journal: the controller's log lines, parsed for reading, and copying them.
import { $, esc } from '../page/dom.js';
import { drawScreen } from '../page/frame.js';
import { registerScreen } from '../page/screens.js';
import { LOG_MAX, S, addLogLine, beginJournalRead, endJournalRead, setJournal } from '../page/store.js';

export const LOG_RE = /^time=(\S+) level=(\S+) msg=("(?:[^"\\]|\\.)*"|\S*)(?: (.*))?$/;
export const ATTR_RE = /([^\s=]+)=("(?:[^"\\]|\\.)*"|\S*)/g;
export function unquote(v) {
  if (v.length >= 2 && v[0] === '"') { try { return JSON.parse(v); } catch (e) { return v.slice(1, -1); } }
  return v;
}
export function parseLog(line) {
  const m = LOG_RE.exec(line);
  if (!m) return { time: '', level: 'INFO', msg: line, attrs: [] };
  const attrs = [];
  let a;
  ATTR_RE.lastIndex = 0;
  while (m[4] && (a = ATTR_RE.exec(m[4]))) attrs.push([a[1], unquote(a[2])]);
  return { time: m[1].slice(11, 19), level: m[2].toUpperCase(), msg: unquote(m[3]), attrs };
}
// Journal lines reach the page two ways, the controller's last lines (`logs`) and "log" events,
// and the two overlap whenever the page (re)subscribes. A line is an entry {seq, line} when the
// controller numbers its lines, else a plain string; numbered lines merge by number, plain ones
// by the longest run that the read's end and the heard lines' start share.
export function logEntry(x) {
  if (x && typeof x === 'object') {
    const n = Number(x.seq);
    return { seq: x.seq != null && Number.isFinite(n) ? n : null, line: String(x.line == null ? '' : x.line) };
  }
  return { seq: null, line: String(x) };
}
export function mergeJournal(fetched, heard) {
  const f = fetched.map(logEntry);
  const h = heard.map(logEntry);
  const lastSeq = f.length ? f[f.length - 1].seq : null;
  let rest;
  if (lastSeq != null && h.every((e) => e.seq != null)) {
    rest = h.filter((e) => e.seq > lastSeq);
  } else {
    let k = Math.min(f.length, h.length);
    for (; k > 0; k--) {
      let same = true;
      for (let i = 0; i < k && same; i++) same = f[f.length - k + i].line === h[i].line;
      if (same) break;
    }
    rest = h.slice(k);
  }
  const all = f.concat(rest).slice(-LOG_MAX);
  let seq = null;
  for (const e of all) if (e.seq != null) seq = e.seq;
  return { lines: all.map((e) => e.line), seq };
}

// A line heard from the controller: dropped when the page has it already.
export function hearLog(x) {
  const e = logEntry(x);
  if (e.seq != null && S.logSeq != null && e.seq <= S.logSeq) return;
  addLogLine(x, e);
  if (S.screen === 'journal') journal.append(e.line);
}

// Reads the controller's last lines and merges what was heard meanwhile: at start-up and after
// the bridge comes back, so that nothing said while it was away is missed or shown twice.
export async function readJournal() {
  if (S.logPending) return;
  beginJournalRead();
  try {
    const got = await S.api.logs();
    if (!Array.isArray(got)) return;
    const m = mergeJournal(got, S.logPending);
    setJournal(m.lines, m.seq);
    if (S.screen === 'journal') drawScreen();
  } catch (e) {
    /* the journal keeps filling from events */
  } finally {
    endJournalRead();
  }
}

export const journal = {
  row(line) {
    const p = parseLog(line);
    const lv = p.level.toLowerCase().replace(/[^a-z]/g, '');
    return `<div class="log-row lv-${esc(lv)}"><span class="log-time">${esc(p.time)}</span><span class="log-level">${esc(p.level)}</span>` +
      `<span class="log-msg">${esc(p.msg)}${p.attrs.map(([k, v]) => ` <span class="log-attr"><b>${esc(k)}</b>=${esc(v)}</span>`).join('')}</span></div>`;
  },
  draw() {
    return `<section class="screen journal-screen"><header class="screen-head"><div><h1 class="screen-title">Журнал</h1><p class="screen-sub">Технические события приложения. Если что-то не работает — скопируйте журнал и отправьте в поддержку.</p></div>
      <div class="head-actions"><button type="button" class="btn btn-ghost" data-act="go" data-screen="settings">← Настройки</button><button type="button" class="btn btn-primary" data-act="copy-journal">Копировать</button></div></header>
      <div class="log-view" id="log-view">${S.logs.length ? S.logs.map(journal.row).join('') : '<div class="empty">Журнал пуст</div>'}</div></section>`;
  },
  after() {
    const v = $('#log-view');
    if (v) v.scrollTop = v.scrollHeight;
  },
  append(line) {
    const v = $('#log-view');
    if (!v) return;
    const near = v.scrollHeight - v.scrollTop - v.clientHeight <= 80;
    const empty = $('.empty', v);
    if (empty) empty.remove();
    v.insertAdjacentHTML('beforeend', journal.row(line));
    while (v.childElementCount > LOG_MAX) v.firstElementChild.remove();
    if (near) v.scrollTop = v.scrollHeight;
  },
};
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
    ta.remove();
    return ok;
  }
}

registerScreen('journal', { draw: journal.draw, after: journal.after });
