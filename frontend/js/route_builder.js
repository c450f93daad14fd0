// The route builder: the stops being planned (kept across reloads with how
// the route plays), the route's body as the server takes it, its start,
// preview and save, and its track files in and out.
import { createRouteOptions } from './route_options.js';
import { createDraftStore } from './draft_store.js';
import { createTrackFiles } from './tracks.js';
import { routeSummary } from './route_summary.js';
import { fromHere, firstPoint } from './first_stop.js';
import { phonePosition } from './movement.js';
import { ask, askName, unusedName } from './ask.js';
import { coord as fmt } from './format.js';
import { $, listItem, download, setText } from './dom.js';

const TWO_STOPS = 'A route needs at least two stops.';
// The longest label the server keeps.
const LABEL_CHARS = 200;

// `move(fn)` makes a movement request; `savedRoutes()` are the routes saved and `saveRoute(route)` saves
// one; `favourite(place)` saves a file's waypoint as a favourite of its own;
// `offerUndo(text, undo)` offers a cleared route back; `firstStop` asks how
// a route far from the phone begins.
export function createRouteBuilder({ api, act, showError, map, state, speed, move, savedRoutes, saveRoute, favourite, offerUndo, firstStop }) {
  let stops = [];
  const drafts = createDraftStore();
  const options = createRouteOptions({ onTrack: (track) => map.showTrack(track?.line ?? null), drafts });
  const files = createTrackFiles({
    api, ask, download, frame: (points) => map.frameOn(points),
    route: { stops: () => stops, setStops(list) { stops = list; render(); }, options },
    favourite,
  });

  function saveDraft() {
    drafts.write('draft', { stops, follow_roads: $('follow-roads').checked, loop: $('loop').checked, profile: $('profile').value });
  }
  function loadDraft() {
    const draft = drafts.read('draft');
    stops = [];
    if (!draft || typeof draft !== 'object') return;
    if (Array.isArray(draft.stops)) {
      stops = draft.stops.filter((p) => Number.isFinite(p?.lat) && Number.isFinite(p?.lon))
        .map((p) => ({ lat: p.lat, lon: p.lon, label: typeof p.label === 'string' ? p.label : null }));
    }
    $('follow-roads').checked = draft.follow_roads === true;
    $('loop').checked = draft.loop === true;
    if ([...$('profile').options].some((o) => o.value === draft.profile)) $('profile').value = draft.profile;
  }
  for (const id of ['follow-roads', 'loop', 'profile']) $(id).addEventListener('change', saveDraft);
  // The draft is shared by every window of the page: one that changed it is
  // followed here, so that this window's next stop does not write over it.
  // (The options follow their own parts.) A preview of the route before goes.
  drafts.onChange((part) => {
    if (part === 'draft') {
      loadDraft();
      options.render();
    }
    render();
  });
  // A preview no longer says what the route would do once how it plays changes.
  for (const type of ['input', 'change']) $('route').addEventListener(type, (ev) => { if (ev.target.id !== 'gpx-import') showPreview(null); });

  function render() {
    saveDraft();
    $('stops').replaceChildren(...stops.map((s, i) => listItem(s.label || `${fmt(s.lat)}, ${fmt(s.lon)}`, () => map.focus(s.lat, s.lon), [
      ['↑', 'Earlier', () => { if (i > 0) { [stops[i - 1], stops[i]] = [stops[i], stops[i - 1]]; render(); } }],
      ['↓', 'Later', () => { if (i < stops.length - 1) { [stops[i + 1], stops[i]] = [stops[i], stops[i + 1]]; render(); } }],
      ['×', 'Remove', () => { stops.splice(i, 1); render(); }],
    ])));
    map.showStops(stops);
    showPreview(null);
    showMapHint();
  }
  // The previewed line, and what it will take, until the route changes.
  function showPreview(points, ready) {
    map.showPreview(points);
    setText($('route-summary'), points ? routeSummary(points, ready) : '');
  }

  // Until a place is picked, the empty map says how to pick one.
  function showMapHint() {
    const s = state();
    $('map-hint').hidden = !s || Boolean(s.mover.position) || stops.length > 0;
  }

  const body = () => ({
    points: stops, speed: speed(), loop: $('loop').checked,
    follow_roads: $('follow-roads').checked, profile: $('profile').value,
    ...options.members(),
  });
  // What the history calls a route that starts: it records the route's end
  // when it starts, so the name says where it goes, not that it got there; a
  // track is named after itself, not after its last waypoint.
  function historyLabel() {
    if (options.track()) return (options.name() || 'Recorded track').slice(0, LABEL_CHARS);
    const last = stops.at(-1);
    return `Route to ${last.label || `${fmt(last.lat)}, ${fmt(last.lon)}`}`.slice(0, LABEL_CHARS);
  }
  // The body, or null while an option needs fixing (the options say which).
  function readyBody() { try { return body(); } catch { return null; } }
  const enough = () => stops.length >= 2 || options.track() !== null;

  $('route-start').addEventListener('click', async () => {
    if (!enough()) { showError(new Error(TWO_STOPS)); return; }
    let ready = readyBody();
    if (!ready) return;
    const label = historyLabel();
    const here = phonePosition(state());
    const way = await firstStop.way({ here, first: firstPoint(ready), speed: ready.speed, loop: ready.loop, from: $('route-start') });
    if (!way) return;
    if (way === 'travel') ready = fromHere(ready, here);
    const answer = await move(() => api.startRoute({ ...ready, history_label: label }));
    if (!answer) return;
    showPreview(null);
    map.frameOn(answer.points ?? ready.line ?? ready.points);
  });
  $('route-preview').addEventListener('click', () => act(async () => {
    if (!enough()) throw new Error(TWO_STOPS);
    const ready = readyBody();
    if (!ready) return;
    const answer = await api.previewRoute(ready);
    showPreview(answer.points, ready);
    map.frameOn(answer.points);
  }));
  $('route-clear').addEventListener('click', () => {
    const was = { stops, track: options.track(), name: options.name() };
    stops = [];
    options.setTrack(null, null);
    render();
    if (was.stops.length || was.track) {
      offerUndo('The route was cleared.', () => { stops = was.stops; options.setTrack(was.track, was.name); render(); });
    }
  });
  $('route-save').addEventListener('click', () => act(async () => {
    if (!enough()) throw new Error(TWO_STOPS);
    const ready = readyBody();
    if (!ready) return;
    let name = await askName('Save the route', options.name() ?? '', 'Enter a name for the route: without one it is not saved.');
    if (!name) return;
    const taken = savedRoutes().map((r) => r.name);
    if (taken.includes(name)) {
      const choice = await ask(`A route named “${name}” is already saved.`,
        [['both', 'Keep both'], ['replace', 'Replace it'], ['', 'Cancel']]);
      if (!choice) return;
      if (choice === 'both') name = unusedName(name, taken);
    }
    // A saved route keeps how it plays, all but the speed.
    const settings = { ...ready };
    delete settings.speed;
    await saveRoute({ name, ...settings });
    options.setName(name);
  }));

  $('gpx-export').addEventListener('click', () => act(async () => {
    const ready = readyBody();
    if (ready) await files.exportRoute(ready);
  }));
  $('gpx-open').addEventListener('click', () => $('gpx-import').click());
  const importFile = (file) => act(() => files.importFile(file));
  $('gpx-import').addEventListener('change', async (ev) => {
    const file = ev.target.files[0];
    ev.target.value = '';
    if (!file) return;
    await importFile(file);
  });

  return {
    // The route left from before a reload.
    start() {
      loadDraft();
      options.render();
      render();
    },
    addStop(lat, lon, label) { stops.push({ lat, lon, label: label || null }); render(); },
    // A stop dragged on the map.
    moveStop(i, lat, lon) { stops[i] = { lat, lon, label: null }; render(); },
    // A saved route comes back with how it plays.
    open(r) {
      stops = r.points.map((p) => ({ ...p }));
      $('loop').checked = r.loop === true;
      $('follow-roads').checked = r.follow_roads === true;
      if (r.profile) $('profile').value = r.profile;
      options.restore(r);
      render();
      map.frameOn(r.line ?? stops);
    },
    // A file dropped on the map comes in as the file button's.
    importFile,
    exportSaved: (r) => files.exportSaved(r),
    showMapHint,
  };
}
