// Search for a place: on Enter, or after a pause in typing, near the phone
// (or the map's centre). Only the latest query's answer is shown. Typed
// coordinates are read here at once; names go to the server. Results stand
// on the map to be looked at: only choosing one moves the phone.
import { $, setText, listItem } from './dom.js';
import { readCoordinates, coordinatesLabel } from './coordinates.js';

// `position()` is where the phone is, or null; a result is picked with
// `teleport` or added to the route with `addStop`.
export function createSearch({ api, map, position, teleport, addStop }) {
  let timer = null;
  let seq = 0;
  // The query whose results are listed, and those results.
  let shown = { q: null, results: [] };

  function says(text, failed = false) {
    setText($('search-status'), text);
    $('search-status').classList.toggle('failed', failed);
  }

  function show(q, results) {
    shown = { q, results };
    $('results').replaceChildren(...results.map((r) => {
      const li = listItem(r.label, () => choose(r), [['+', 'Add as route stop', () => addStop(r.lat, r.lon, r.label)]]);
      li.addEventListener('mouseenter', () => map.lookAt(r));
      li.addEventListener('focusin', () => map.lookAt(r));
      return li;
    }));
    map.showResults(results);
  }

  function choose(r) {
    map.focus(r.lat, r.lon);
    teleport(r.lat, r.lon, r.label);
  }

  // The results for what is typed; with `take`, the first is chosen once known.
  async function search(take = false) {
    const q = $('search').value.trim();
    const mine = ++seq;
    if (take && q && q === shown.q && shown.results.length) { choose(shown.results[0]); return; }
    // Old results never stand under a new query.
    show(null, []);
    if (!q) { says(''); return; }
    const typed = readCoordinates(q);
    if (typed?.problem) { says(typed.problem, true); return; }
    let found;
    if (typed) {
      found = [{ label: coordinatesLabel(typed), lat: typed.lat, lon: typed.lon, kind: 'coords' }];
    } else {
      says('Searching…');
      const here = position();
      const c = here ? { lat: here[0], lon: here[1] } : map.center();
      try {
        found = await api.search(q, c);
      } catch (err) {
        if (mine === seq) says(`The search failed: ${err.message}`, true);
        return;
      }
      if (mine !== seq) return;
    }
    says(found.length ? '' : `Nothing found for “${q}”.`);
    show(q, found);
    if (take && found.length) choose(found[0]);
  }

  // Up and down walk the results (looking, never choosing); Enter on one chooses it.
  function step(ev) {
    const buttons = [...$('results').querySelectorAll('button.label')];
    if (!buttons.length) return;
    const at = buttons.indexOf(document.activeElement);
    const next = ev.key === 'ArrowDown' ? Math.min(at + 1, buttons.length - 1) : at - 1;
    ev.preventDefault();
    if (next < 0) $('search').focus(); else buttons[next].focus();
  }

  // Typed coordinates need no server: they are listed as they are typed.
  $('search').addEventListener('input', () => {
    clearTimeout(timer);
    if (readCoordinates($('search').value)) search(); else timer = setTimeout(search, 600);
  });
  $('search').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { clearTimeout(timer); search(true); }
    if (ev.key === 'ArrowDown') step(ev);
  });
  $('results').addEventListener('keydown', (ev) => {
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') step(ev);
  });
  $('results').addEventListener('mouseleave', () => map.lookAt(null));
}
