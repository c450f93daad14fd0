// The saved places as lists: favourites (with their pins on the map),
// history and saved routes, each entry picked, added to the route, renamed
// or deleted from its row; and what became of the file they are kept in.
import { createFavourites } from './favourites.js';
import { createPlaces } from './places.js';
import { ask, askName, unusedName } from './ask.js';
import { $, listItem } from './dom.js';
import { coord, when } from './format.js';

// `teleport` jumps to a place; `route` is the route builder, which takes a
// stop, opens a saved route and writes one as GPX; `position()` is where
// the phone is, or null; `offerUndo(text, undo)` tells what was deleted and
// offers it back; `onRead(store)` is given the store each time it is read.
export function createPlaceLists({ api, act, showError, map, teleport, route, position, offerUndo, onRead = () => {} }) {
  let store = { favourites: [], history: [], routes: [] };
  // Names looked up for history entries kept without one, by place.
  const names = new Map();
  const favourites = createFavourites({
    api,
    list: () => store.favourites || [],
    onChange: (list) => { store.favourites = list; render(); },
  });
  const places = createPlaces({ api, act, ask, unusedName, showError, favourites, reload, position });

  async function load() {
    const doc = await act(() => api.store());
    if (!doc) return;
    read(doc);
  }
  function read(doc) {
    store = doc;
    render();
    onRead(doc);
  }
  // The store read afresh (not through act: the failure's message stays in
  // view). One action changes several lists, each told on its own: those
  // told before the read begins are read once, and one told during a read
  // is read once more after it, so no read is older than the last change.
  let reading = null;
  let again = false;
  function reload() {
    if (reading) { again = true; return reading; }
    reading = (async () => {
      do {
        // A task later: notices that came together are read as one.
        await new Promise((resolve) => setTimeout(resolve));
        again = false;
        const doc = await api.store().catch(() => null);
        if (doc) read(doc);
      } while (again);
    })().finally(() => { reading = null; });
    return reading;
  }
  // When another window changed the list meanwhile nothing is deleted, and
  // the list is shown afresh. What was deleted can be put back at once.
  async function deleteEntry(del, said, putBack) {
    if (await act(del)) { offerUndo(said, putBack); return; }
    await reload();
  }
  function setRoutes(list) { store.routes = list; render(); }
  // Under a name already in use, the server replaces that route.
  async function saveRoute(saved) { setRoutes(await api.saveRoute(saved)); }

  async function renameRoute(r, i) {
    const name = await askName(`Rename “${r.name}”`, r.name, 'Enter a name for the route: without one it keeps its old name.');
    if (!name || name === r.name) return;
    await act(async () => {
      try {
        setRoutes(await api.renameRoute(i, r.name, name));
      } catch (err) {
        await reload();
        throw err;
      }
    });
  }

  // A history entry saved without a name shows the name of its place, once
  // looked up; one lookup at a time, each place once.
  const unnamed = (h) => h.label === `${coord(h.lat)}, ${coord(h.lon)}`;
  const placeKey = (h) => `${h.lat},${h.lon}`;
  let looking = false;
  async function lookUpNames() {
    if (looking) return;
    looking = true;
    try {
      for (;;) {
        const h = (store.history || []).find((e) => unnamed(e) && !names.has(placeKey(e)));
        if (!h) break;
        const looked = await api.placeName(h.lat, h.lon).catch(() => null);
        names.set(placeKey(h), looked?.label || null);
        if (looked?.label) renderHistory();
      }
    } finally {
      looking = false;
    }
  }
  function historyLabel(h) {
    const name = (unnamed(h) && names.get(placeKey(h))) || h.label;
    return Number.isFinite(h.ts) ? `${name} · ${when(h.ts)}` : name;
  }
  function renderHistory() {
    $('history').replaceChildren(...(store.history || []).map((h) => listItem(historyLabel(h), goToEntry(h), [asStop({ ...h, label: jumpLabel(h) })])));
  }

  const goTo = (p) => () => { map.focus(p.lat, p.lon); teleport(p.lat, p.lon, p.label); };
  // A jump to where a route went is a jump to that place, not the route again.
  const jumpLabel = (h) => {
    const to = h.label.match(/^Route to (.+)$/)?.[1];
    return to === undefined ? h.label : to === `${coord(h.lat)}, ${coord(h.lon)}` ? null : to;
  };
  const goToEntry = (h) => goTo({ ...h, label: jumpLabel(h) });
  const asStop = (p) => ['+', 'Add as route stop', () => route.addStop(p.lat, p.lon, p.label)];

  function render() {
    $('favourites').replaceChildren(...(store.favourites || []).map((f, i) => listItem(f.label, goTo(f), [
      asStop(f),
      ['✎', 'Rename', () => places.rename(f)],
      ['×', 'Delete', () => deleteEntry(() => favourites.remove(i, f.label), `Deleted “${f.label}”.`,
        () => favourites.putBack(i, f))],
    ])));
    $('saved-routes').replaceChildren(...(store.routes || []).map((r, i) => listItem(`${r.name} (${r.line ? 'track, ' : ''}${r.points.length} stops)`,
      () => route.open(r), [
        ['⤓', 'Export GPX', () => route.exportSaved(r)],
        ['✎', 'Rename', () => renameRoute(r, i)],
        ['×', 'Delete', () => deleteEntry(async () => {
          const left = await api.deleteRoute(i, r.name);
          if (left) setRoutes(left);
          return left;
        }, `Deleted the route “${r.name}”.`, async () => setRoutes(await api.putRouteBack(i, r)))],
      ])));
    map.showFavourites(store.favourites || []);
    renderHistory();
    lookUpNames();
  }
  $('history-clear').addEventListener('click', () => act(async () => {
    const entries = store.history || [];
    store.history = await api.clearHistory();
    render();
    if (entries.length) {
      offerUndo('The history was cleared.', async () => { store.history = await api.putHistoryBack(entries); render(); });
    }
  }));

  // The saved places' file: a write that failed, or a damaged file kept aside.
  function showStorage(storage) {
    const lines = [];
    if (storage?.write_error) lines.push(storage.write_error);
    const parts = storage?.set_aside_parts || [];
    if (storage?.set_aside && parts.length) {
      lines.push(`Some of your saved places could not be read (${parts.join(', ')}) and were left out ` +
        `or mended. The old file was kept as ${storage.set_aside} in Wandrel's data folder.`);
    } else if (storage?.set_aside) {
      lines.push(`Your saved places could not be read. The old file was kept as ${storage.set_aside} ` +
        "in Wandrel's data folder; Wandrel started with an empty one.");
    }
    $('storage-alert').textContent = lines.join(' ');
  }

  return {
    load,
    // Another window (or this one) changed the store.
    changed: reload,
    favourites,
    routes: () => store.routes || [],
    saveRoute,
    showStorage,
  };
}
