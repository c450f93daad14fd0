// The wait after a jump: every teleport shows how far the phone jumped and
// counts down a suggested wait, taken from a table of distances the user
// can edit. It only advises; nothing is blocked.
import { $, setText } from './dom.js';
import { distance, duration } from './format.js';

const TABLE_KEY = 'wandrel.cooldown-table';
const LAST_KEY = 'wandrel.cooldown';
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
  let before = null;
  // A wait from before a reload is shown while it runs; one that is over is not news any more.
  let shown = readJson(LAST_KEY);
  if (!(shown?.until > Date.now())) shown = null;
  let overSaid = false;

  function render() {
    const box = $('cooldown');
    if (!shown || !Number.isFinite(shown.until) || !Number.isFinite(shown.distance)) { box.hidden = true; return; }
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

  function jumped(metres) {
    const wait = minutesFor(metres / 1000, table) * 60;
    shown = { distance: metres, wait_s: wait, until: Date.now() + wait * 1000 };
    overSaid = !wait;
    writeJson(LAST_KEY, shown);
    render();
    setText($('cooldown-said'), `Jumped ${distance(metres)}. ` +
      (wait ? `Suggested wait: ${duration(wait)}.` : 'No wait needed.'));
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
    // Every state, in order. A jump is a new position right after one that
    // stood still (a teleport, or a route that starts elsewhere); the steps
    // of a route or the joystick are not jumps, nor is a position the phone
    // never got.
    observe(s) {
      const m = s.mover;
      const reached = s.demo || s.device?.status === 'connected';
      const last = before;
      before = { position: m.position, mode: m.mode };
      if (!last?.position || !m.position || !reached) return;
      if (last.mode === 'route' || last.mode === 'joystick') return;
      const metres = haversine(last.position, m.position);
      if (metres >= 1) jumped(metres);
    },
  };
}
