// Search for a place: on Enter, or after a pause in typing, near the phone
// (or the map's centre). Only the latest query's answer is shown.
import { $, setText, listItem } from './dom.js';

// `position()` is where the phone is, or null; a result is picked with
// `teleport` or added to the route with `addStop`.
export function createSearch({ api, map, position, teleport, addStop }) {
  let timer = null;
  let seq = 0;

  function says(text, failed = false) {
    setText($('search-status'), text);
    $('search-status').classList.toggle('failed', failed);
  }

  async function search() {
    const q = $('search').value.trim();
    const mine = ++seq;
    // Old results never stand under a new query.
    $('results').replaceChildren();
    if (!q) { says(''); return; }
    says('Searching…');
    const here = position();
    const c = here ? { lat: here[0], lon: here[1] } : map.center();
    let found;
    try {
      found = await api.get(`/api/search?q=${encodeURIComponent(q)}&lat=${c.lat}&lon=${c.lon}`);
    } catch (err) {
      if (mine === seq) says(`The search failed: ${err.message}`, true);
      return;
    }
    if (mine !== seq) return;
    says(found.length ? '' : `Nothing found for “${q}”.`);
    $('results').replaceChildren(...found.map((r) => listItem(r.label, () => { map.focus(r.lat, r.lon); teleport(r.lat, r.lon, r.label); },
      [['+', 'Add as route stop', () => addStop(r.lat, r.lon, r.label)]])));
  }
  $('search').addEventListener('input', () => { clearTimeout(timer); timer = setTimeout(search, 600); });
  $('search').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { clearTimeout(timer); search(); } });
}
