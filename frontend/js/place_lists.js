// The saved places as lists: favourites (with their pins on the map),
// history and saved routes, each entry picked, added to the route, renamed
// or deleted from its row; and what became of the file they are kept in.
import { createFavourites } from './favourites.js';
import { createPlaces } from './places.js';
import { ask, unusedName } from './ask.js';
import { $, listItem } from './dom.js';

// `teleport` jumps to a place; `route` is the route builder, which takes a
// stop, opens a saved route and writes one as GPX; `position()` is where
// the phone is, or null.
export function createPlaceLists({ api, act, showError, map, teleport, route, position }) {
  let store = { favourites: [], history: [], routes: [] };
  const favourites = createFavourites({
    api,
    list: () => store.favourites || [],
    onChange: (list) => { store.favourites = list; render(); },
  });
  const places = createPlaces({ api, act, ask, unusedName, showError, favourites, reload, position });

  async function load() {
    const doc = await act(() => api.get('/api/store'));
    if (!doc) return;
    store = doc;
    render();
  }
  // (Not through act: the failure's message stays in view.)
  async function reload() {
    const doc = await api.get('/api/store').catch(() => null);
    if (doc) { store = doc; render(); }
  }
  // When another window changed the list meanwhile nothing is deleted, and
  // the list is shown afresh.
  async function deleteEntry(del) {
    if (await act(del)) return;
    await reload();
  }
  function setRoutes(list) { store.routes = list; render(); }
  // Under a name already in use, the server replaces that route.
  async function saveRoute(saved) { setRoutes(await api.post('/api/routes', saved)); }

  const goTo = (p) => () => { map.focus(p.lat, p.lon); teleport(p.lat, p.lon, p.label); };
  const asStop = (p) => ['+', 'Add as route stop', () => route.addStop(p.lat, p.lon, p.label)];

  function render() {
    $('favourites').replaceChildren(...(store.favourites || []).map((f, i) => listItem(f.label, goTo(f), [
      asStop(f),
      ['✎', 'Rename', () => places.rename(f)],
      ['×', 'Delete', () => deleteEntry(() => favourites.remove(i, f.label))],
    ])));
    $('saved-routes').replaceChildren(...(store.routes || []).map((r, i) => listItem(`${r.name} (${r.line ? 'track, ' : ''}${r.points.length} stops)`,
      () => route.open(r), [
        ['⤓', 'Export GPX', () => route.exportSaved(r)],
        ['×', 'Delete', () => deleteEntry(async () => {
          const left = await api.del(`/api/routes/${i}?name=${encodeURIComponent(r.name)}`);
          if (left) setRoutes(left);
          return left;
        })],
      ])));
    map.showFavourites(store.favourites || []);
    $('history').replaceChildren(...(store.history || []).map((h) => listItem(h.label, goTo(h), [asStop(h)])));
  }
  $('history-clear').addEventListener('click', () => act(async () => { store.history = await api.del('/api/history'); render(); }));

  // The saved places' file: a write that failed, or a damaged file kept aside.
  function showStorage(storage) {
    const lines = [];
    if (storage?.write_error) lines.push(storage.write_error);
    if (storage?.set_aside) {
      lines.push(`Your saved places could not be read. The old file was kept as ${storage.set_aside} ` +
        "in Wandrel's data folder; Wandrel started with an empty one.");
    }
    $('storage-alert').textContent = lines.join(' ');
  }

  return {
    load,
    favourites,
    routes: () => store.routes || [],
    saveRoute,
    showStorage,
  };
}
