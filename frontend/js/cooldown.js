// The wait after a jump: every jump shows how far the phone jumped and
// counts down a suggested wait, taken from a table of distances the user
// can edit. It only advises; nothing is blocked. The server tells the
// jumps: it keeps the last of each phone in the store, so every window
// (and the next start) shows the same wait; a window where it was closed
// shows it again at the next jump.
import { $, setText } from './dom.js';
import { distance, duration } from './format.js';

const TABLE_KEY = 'wandrel.cooldown-table';
const CLOSED_KEY = 'wandrel.cooldown-closed';
// [up to km, minutes]; the last row, without a distance, is for longer jumps.
export const DEFAULT_TABLE = [[1, 0], [5, 2], [10, 5], [25, 10], [100, 20], [250, 30], [500, 45], [1000, 60], [null, 120]];
const MAX_MINUTES = 24 * 60;

export function haversine([lat1, lon1], [lat2, lon2]) {
  const rad = Math.PI / 180;
  const a = Math.sin((lat2 - lat1) * rad / 2) ** 2 +
    Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin((lon2 - lon1) * rad / 2) ** 2;
  return 2 * 6371000 * Math.asin(Math.min(1, Math.sqrt(a)));
}

function readJson(key) {
  try { return JSON.parse(localStorage.getItem(key)); } catch { return null; }
}
function writeJson(key, value) {
  try { localStorage.setItem(key, JSON.stringify(value)); } catch { /* kept for this page only */ }
}

const isRow = (r, last) => Array.isArray(r) && r.length === 2 && Number.isFinite(r[1]) && r[1] >= 0 &&
  (last ? r[0] === null : Number.isFinite(r[0]) && r[0] > 0);
function loadTable() {
  const t = readJson(TABLE_KEY);
  return Array.isArray(t) && t.length && t.every((r, i) => isRow(r, i === t.length - 1)) ? t : DEFAULT_TABLE;
}
const minutesFor = (km, table) => (table.find(([upTo]) => upTo === null || km <= upTo) ?? table[table.length - 1])[1];

export function createCooldown() {
  let table = loadTable();
  // The phone the states are of (null before the first state), and each
  // phone's last jump as the server keeps it.
  let udid = null;
  let jumps = {};
  // The jump on show: { from, to, ts, distance, wait_s, until }, or null;
  // and the time of the last one taken, shown or found over already.
  let shown = null;
  let takenTs = null;
  let overSaid = false;
  // Whether the store was read before: a jump found at the first read is
  // from before this page came, and is not news.
  let readOnce = false;

  function show(j, announce) {
    const metres = haversine(j.from, j.to);
    const wait = minutesFor(metres / 1000, table) * 60;
    shown = { from: j.from, to: j.to, ts: j.ts, distance: metres, wait_s: wait, until: (j.ts + wait) * 1000 };
    overSaid = !wait;
    render();
    if (announce) {
      setText($('cooldown-said'), `Jumped ${distance(metres)}. ` +
        (wait ? `Suggested wait: ${duration(wait)}.` : 'No wait needed.'));
    }
  }

  // The current phone's jump as the server keeps it, when it is newer than
  // the one on show; announced when it is `news`.
  function take(news) {
    // Before any state, the newest jump of any phone.
    const j = udid !== null ? jumps[udid]
      : Object.values(jumps).filter((e) => Number.isFinite(e?.ts)).sort((a, b) => b.ts - a.ts)[0];
    if (!j || !Number.isFinite(j.ts) || !Array.isArray(j.to) || !Array.isArray(j.from)) return;
    if (takenTs !== null && j.ts <= takenTs) return;
    takenTs = j.ts;
    if (!news) {
      // One that was over already is not shown at all.
      show(j, false);
      if (!(shown.until > Date.now())) { shown = null; render(); }
      return;
    }
    show(j, true);
  }

  $('cooldown-close').addEventListener('click', () => {
    if (shown) writeJson(CLOSED_KEY, shown.ts);
    render();
  });

  function render() {
    const box = $('cooldown');
    if (!shown || !Number.isFinite(shown.until) || !Number.isFinite(shown.distance) ||
        readJson(CLOSED_KEY) === shown.ts) { box.hidden = true; return; }
    box.hidden = false;
    setText($('cooldown-text'), `Jumped ${distance(shown.distance)}.`);
    const left = Math.ceil((shown.until - Date.now()) / 1000);
    let line;
    if (!shown.wait_s) line = 'No wait needed for this distance.';
    else if (left > 0) line = `Suggested wait: ${duration(left)} left of ${duration(shown.wait_s)}.`;
    else line = 'The suggested wait is over.';
    setText($('cooldown-left'), line);
    if (shown.wait_s && left <= 0 && !overSaid) { overSaid = true; setText($('cooldown-said'), line); }
  }

  // ---- the table in the settings ----
  const rows = $('cooldown-rows');
  function field(value, label, unit) {
    const td = document.createElement('td');
    const input = document.createElement('input');
    input.type = 'text';
    input.inputMode = 'decimal';
    input.autocomplete = 'off';
    input.value = String(value);
    input.setAttribute('aria-label', label);
    input.addEventListener('input', () => input.removeAttribute('aria-invalid'));
    td.append(input, ` ${unit}`);
    return td;
  }
  function showTable(t) {
    rows.replaceChildren(...t.map(([upTo, minutes], i) => {
      const tr = document.createElement('tr');
      const n = i + 1;
      if (upTo === null) {
        const td = document.createElement('td');
        td.textContent = 'longer';
        tr.append(td);
      } else {
        tr.append(field(upTo, `Row ${n}: jumps up to, in km`, 'km'));
      }
      tr.append(field(minutes, `Row ${n}: suggested wait, in minutes`, 'min'));
      return tr;
    }));
  }
  // The table as typed, or the first field that cannot be used.
  function typedTable() {
    const read = (input) => Number(input.value.trim().replace(',', '.'));
    const t = [];
    for (const [i, tr] of [...rows.children].entries()) {
      const inputs = tr.querySelectorAll('input');
      const last = inputs.length === 1;
      const km = last ? null : read(inputs[0]);
      const minutes = read(inputs[inputs.length - 1]);
      if (!last && (!inputs[0].value.trim() || !Number.isFinite(km) || km <= 0)) {
        return { bad: inputs[0], problem: `Row ${i + 1}: enter a distance in km above 0.` };
      }
      const m = inputs[inputs.length - 1];
      if (!m.value.trim() || !Number.isFinite(minutes) || minutes < 0 || minutes > MAX_MINUTES) {
        return { bad: m, problem: `Row ${i + 1}: enter a wait from 0 to ${MAX_MINUTES} minutes.` };
      }
      if (!last && t.length && km <= t[t.length - 1][0]) {
        return { bad: inputs[0], problem: `Row ${i + 1}: each distance must be larger than the one above.` };
      }
      t.push([km, minutes]);
    }
    return { table: t };
  }
  $('cooldown-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const { table: t, bad, problem } = typedTable();
    if (problem) {
      bad.setAttribute('aria-invalid', 'true');
      bad.focus();
      setText($('cooldown-message'), problem);
      return;
    }
    table = t;
    writeJson(TABLE_KEY, table);
    setText($('cooldown-message'), 'Saved: the next jump uses this table.');
  });
  $('cooldown-defaults').addEventListener('click', () => {
    table = DEFAULT_TABLE;
    try { localStorage.removeItem(TABLE_KEY); } catch { /* nothing kept */ }
    showTable(table);
    setText($('cooldown-message'), 'The default table is back.');
  });
  showTable(table);
  render();
  setInterval(render, 1000);

  return {
    // The store as read: the jumps kept for each phone.
    read(store) {
      jumps = store?.jumps && typeof store.jumps === 'object' && !Array.isArray(store.jumps) ? store.jumps : {};
      take(readOnce);
      readOnce = true;
    },
    // Every state: the wait shown is the current phone's.
    observe(s) {
      const phone = s.device?.udid ?? '';
      if (phone !== udid) { udid = phone; shown = null; takenTs = null; render(); take(false); }
    },
  };
}
