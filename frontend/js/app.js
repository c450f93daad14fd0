// Wires the page to the server: renders every state message, and turns the
// user's actions into API calls.
import { api, UNREACHABLE } from './api.js';
import { connectLive } from './live.js';
import { createMap } from './map.js';
import { createJoystick } from './joystick.js';
import { createTrackFiles } from './tracks.js';
import { createRouteOptions, progressNotes, waitingSaid } from './route_options.js';
import { createPhonePanel, phoneLost } from './phone.js';
import { createSetupPanel } from './setup.js';
import { coord as fmt, kmh, duration as formatTime } from './format.js';
import { $, setText } from './dom.js';
import { createCooldown } from './cooldown.js';
import { createPlaces } from './places.js';
import { createShortcuts } from './shortcuts.js';

let state = null;
let stops = [];
let store = { favourites: [], history: [], routes: [] };

// Failures show as a toast over the map, in the server's own words.
let toastTimer = null;
function showError(err) {
  const toast = $('toast');
  clearTimeout(toastTimer);
  if (!err) { toast.hidden = true; return; }
  toast.textContent = err.message || String(err);
  toast.hidden = false;
  toastTimer = setTimeout(() => { toast.hidden = true; }, 8000);
}
$('toast').addEventListener('click', () => showError(null));
async function act(fn) {
  try { showError(null); return await fn(); } catch (err) { showError(err); return undefined; }
}

// ---- is the program there at all ----
// The socket closing, or a request that reached nothing, means the program
// is gone; the socket opening again, or any answer, that it is back.
let linkUp = false;
let socketLost = false;
let requestLost = false;
const reachable = () => !socketLost && !requestLost;
function showReach() {
  const link = $('link');
  setText(link, !reachable() ? 'not reachable' : linkUp ? 'live' : 'connecting…');
  link.classList.toggle('live', reachable() && linkUp);
  link.classList.toggle('down', !reachable());
  setText($('unreachable'), reachable() ? '' : UNREACHABLE);
  if (!reachable()) setText($('device-status'), 'Unknown while Wandrel is not reachable.');
  else if (state) phone.render(state);
  renderMover();
}
api.watchReach((reached) => {
  if (requestLost === !reached) return;
  requestLost = !reached;
  showReach();
});

const map = createMap({ onMenu: openMenu, onStopMoved: (i, lat, lon) => { stops[i] = { lat, lon, label: null }; renderStops(); } });
const cooldown = createCooldown();
const phone = createPhonePanel({
  api,
  act,
  onConnectFailed: () => { if (!state?.demo) setup.openByItself(); },
  onPhonesChanged: () => { if (setup.isOpen()) setup.openByItself(); else setup.check(); },
  onSetupWanted: () => setup.open(),
});
const setup = createSetupPanel({ api, selectedUdid: phone.selectedUdid, download });
let lastStateAt = performance.now();
const live = connectLive({
  onState: render,
  onEach(s) {
    lastStateAt = performance.now();
    phone.observe(s.device);
    cooldown.observe(s);
    // A state proves the program is there, whatever a request met before.
    if (requestLost) { requestLost = false; showReach(); }
  },
  onLink(up) {
    linkUp = up;
    socketLost = !up;
    if (up) requestLost = false;
    showReach();
  },
});
const joystick = createJoystick({
  send: (m) => live.send(m),
  speeds: () => ({ speed: state?.mover.speed ?? 1.4, presets: Object.values(state?.presets || {}) }),
});

// ---- live state ----
let firstState = true;
// The saved places' file: a write that failed, or a damaged file kept aside.
function renderStorage(storage) {
  const lines = [];
  if (storage?.write_error) lines.push(storage.write_error);
  if (storage?.set_aside) {
    lines.push(`Your saved places could not be read. The old file was kept as ${storage.set_aside} ` +
      "in Wandrel's data folder; Wandrel started with an empty one.");
  }
  $('storage-alert').textContent = lines.join(' ');
}

function render(s) {
  const was = state;
  state = s;
  $('demo').hidden = !s.demo;
  const d = s.device;
  phone.render(s);
  renderStorage(s.storage);
  if (s.demo) setup.hide(); else watchReadiness(d, was?.device, s.download);
  // Servers that do not send the phone list leave it to GET /api/devices.
  if (firstState && d.phones === undefined && !s.demo) phone.listDevices();
  firstState = false;

  renderMover();
  showMapHint();
  renderPresets(s.presets, s.mover.speed);
  if (document.activeElement !== $('realism')) {
    $('realism').value = s.mover.realism;
    $('realism-value').textContent = `${s.mover.realism.toFixed(1)} m`;
  }
}

// ---- what moves, told as it is ----
// The last movement request that failed, and the Mover as it stood then:
// nothing moves, whatever mode the Mover kept, until a request succeeds or
// a new position shows that something runs after all.
let failure = null;
const moverKey = (m) => `${m.mode} ${m.position}`;
// When POST /api/joystick answered (the server's clock, and this page's),
// until a state shows the joystick.
let joystickAsked = null;
let joystickAskedAt = 0;
// A route or joystick sends a state every second; one silent for this long has stopped.
const SILENT_MS = 5000;
const silent = () => (['route', 'joystick'].includes(state?.mover.mode) || joystickAsked !== null) &&
  performance.now() - Math.max(lastStateAt, joystickAskedAt) > SILENT_MS;
let wasSilent = false;
setInterval(() => { if (silent() !== wasSilent) { wasSilent = !wasSilent; renderMover(); } }, 1000);

function moverView(s) {
  const d = s.device;
  const m = s.mover;
  if (joystickAsked !== null && (m.mode === 'joystick' || s.ts > joystickAsked)) joystickAsked = null;
  const mode = joystickAsked !== null ? 'joystick' : m.mode;
  const moving = mode === 'route' || mode === 'joystick';
  // Nothing reaches a phone that is not connected: the last position stands still.
  const away = !s.demo && d.status !== 'connected';
  const lost = away && phoneLost(d);
  if (failure && failure.key !== moverKey(m) && (m.mode === 'route' || m.mode === 'joystick')) failure = null;
  let reason = failure?.message ?? null;
  if (!reason && away && !lost) reason = 'No phone is connected.';
  if (!reason && !away && silent()) reason = 'Nothing has moved for a while.';
  return { m, mode, moving, away, stalled: Boolean(reason) && m.position !== null && mode !== 'idle', reason,
           held: away && lost && m.position !== null && mode !== 'idle' };
}

function renderMover() {
  if (!state) return;
  const v = moverView(state);
  const { m, mode } = v;
  const up = reachable();
  const where = m.position ? `${fmt(m.position[0])}, ${fmt(m.position[1])}` : 'no position';
  const going = up && v.moving && !v.stalled;
  let text = `${mode} · ${where} · ${kmh(m.speed)} km/h`;
  if (going && !v.held) text += ` · heading ${Math.round(m.heading)}°`;
  if (going && m.paused) text += ' · paused';
  if (v.held) text = `${mode} · held at ${where} until the phone is connected`;
  if (v.stalled) text = `${mode} · stopped at ${where} · ${v.reason}`;
  if (!up) text = 'Unknown while Wandrel is not reachable.';
  setText($('mover-status'), text);
  let said = '';
  if (up && v.stalled) said = `Stopped: ${v.reason}`;
  else if (up && v.held) said = 'Held until the phone is connected.';
  // Spoken once per wait, not every second of it.
  else if (going && m.waiting && !m.paused) said = waitingSaid(m.waiting);
  else if (going) said = m.paused ? 'Paused.' : mode === 'route' ? 'The route plays.' : 'The joystick steers.';
  setText($('mover-said'), said);

  const routing = up && m.mode === 'route' && m.route_total > 0;
  $('progress-box').hidden = !routing;
  if (routing) {
    $('progress').value = Math.min(1, m.route_done / m.route_total);
    let tail = '';
    if (v.stalled) tail = ' · stopped';
    else if (v.held) tail = ' · held';
    else if (m.paused) tail = ' · paused';
    else {
      const notes = progressNotes(m);
      if (notes.waiting) tail += ` · ${notes.waiting}`;
      if (m.eta_s !== null) tail += ` · ${formatTime(m.eta_s)} left`;
      if (notes.used) tail += ` · ${notes.used}`;
    }
    setText($('progress-text'), `${m.route_done} m of ${m.route_total} m${tail}`);
  }
  // Pause only where something moves.
  $('pause').disabled = !going;
  setText($('pause'), going && m.paused ? 'Resume' : 'Pause');
  map.hold(!up || v.stalled || (v.away && m.position !== null));
  map.showPosition(m.position);
  map.showRoute(m.route, m.segment, m.position, up && m.mode === 'route' && !v.stalled);
  joystick.enable(up && mode === 'joystick' && !v.away && !v.stalled);
  showSpeed(m.speed);
}

// The set-up panel comes up by itself when the phone looks unready: no
// phone attached, usbmuxd out of reach, or a failed connection; it goes
// again once the phone is connected. The first state checks quietly.
function watchReadiness(d, before, download) {
  const unready = (dev) => dev.status === 'error' || dev.phones === null || (Array.isArray(dev.phones) && !dev.phones.length);
  if (unready(d) && (!before || !unready(before))) setup.openByItself();
  else if (!before) setup.check();
  if (d.status === 'connected' && before?.status !== 'connected') setup.settle();
  setup.renderDownload(download ?? null);
}

function renderPresets(presets, speed) {
  const box = $('presets');
  if (box.childElementCount !== Object.keys(presets).length) {
    box.replaceChildren(...Object.entries(presets).map(([name, mps]) => {
      const b = document.createElement('button');
      b.textContent = name;
      b.dataset.speed = mps;
      b.title = `${kmh(mps)} km/h`;
      b.addEventListener('click', () => act(() => api.post('/api/speed', { speed: mps })));
      return b;
    }));
  }
  for (const b of box.children) {
    const on = Math.abs(Number(b.dataset.speed) - speed) < 1e-9;
    b.classList.toggle('active', on);
    b.setAttribute('aria-pressed', String(on));
  }
}

// The box shows the speed in use whenever it changes, but never under the user's typing.
let shownSpeed = null;
function showSpeed(speed) {
  if (speed === shownSpeed || document.activeElement === $('custom-speed')) return;
  shownSpeed = speed;
  $('custom-speed').value = kmh(speed);
}
const MAX_KMH = 1080;
const typedKmh = (typed) => typed.trim().replace(',', '.');
function speedProblem(typed) {
  const text = typedKmh(typed);
  const value = Number(text);
  if (!text || !Number.isFinite(value)) return `Enter the speed as a number of km/h, from 1 to ${MAX_KMH}.`;
  if (value < 1 || value > MAX_KMH) return `${typed.trim()} km/h cannot be used: enter a speed from 1 to ${MAX_KMH} km/h.`;
  return null;
}
function sayAboutSpeed(problem) {
  setText($('speed-message'), problem || '');
  if (problem) $('custom-speed').setAttribute('aria-invalid', 'true');
  else $('custom-speed').removeAttribute('aria-invalid');
}
$('custom-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const typed = $('custom-speed').value;
  const problem = speedProblem(typed);
  sayAboutSpeed(problem);
  if (problem) return;
  shownSpeed = null;
  await act(() => api.post('/api/speed', { speed: Number(typedKmh(typed)) / 3.6 }));
});
$('custom-speed').addEventListener('input', () => sayAboutSpeed(null));

// ---- movement ----
// A movement request: its failure is shown, and the state is read again so
// that the page shows what the server kept, with nothing looking as if it moves.
async function move(fn) {
  showError(null);
  try {
    const answer = await fn();
    failure = null;
    renderMover();
    return answer ?? true;
  } catch (err) {
    showError(err);
    if (err.message !== UNREACHABLE) {
      joystickAsked = null;
      const now = await api.get('/api/state').catch(() => null);
      failure = { message: err.message, key: moverKey((now || state)?.mover ?? {}) };
      if (now) render(now); else renderMover();
    }
    return undefined;
  }
}
async function teleport(lat, lon, label) {
  if (await move(() => api.post('/api/teleport', { lat, lon, label: label || null }))) loadStore();
}
$('pause').addEventListener('click', () => act(() => api.post('/api/pause', { paused: !state?.mover.paused })));
$('stop').addEventListener('click', () => move(() => api.post('/api/stop')));
$('joystick-start').addEventListener('click', async () => {
  if (state && !state.demo && state.device.status !== 'connected') {
    showError(new Error('Not connected to a phone: connect it, then start the joystick.'));
    return;
  }
  const answer = await move(() => api.post('/api/joystick', { speed: state?.mover.speed ?? 1.4 }));
  // The pad comes at once, before the server's state says so.
  if (answer) { joystickAsked = Date.now() / 1000; joystickAskedAt = performance.now(); renderMover(); }
});
$('realism').addEventListener('input', () => { $('realism-value').textContent = `${Number($('realism').value).toFixed(1)} m`; });
$('realism').addEventListener('change', () => act(() => api.post('/api/realism', { realism: Number($('realism').value) })));

// ---- search: on Enter, or after a pause in typing ----
let searchTimer = null;
let searchSeq = 0;
function searchSays(text, failed = false) {
  setText($('search-status'), text);
  $('search-status').classList.toggle('failed', failed);
}
async function search() {
  const q = $('search').value.trim();
  const seq = ++searchSeq;
  // Old results never stand under a new query.
  $('results').replaceChildren();
  if (!q) { searchSays(''); return; }
  searchSays('Searching…');
  const c = state?.mover.position ? { lat: state.mover.position[0], lon: state.mover.position[1] } : map.center();
  let found;
  try {
    found = await api.get(`/api/search?q=${encodeURIComponent(q)}&lat=${c.lat}&lon=${c.lon}`);
  } catch (err) {
    if (seq === searchSeq) searchSays(`The search failed: ${err.message}`, true);
    return;
  }
  if (seq !== searchSeq) return;
  searchSays(found.length ? '' : `Nothing found for “${q}”.`);
  $('results').replaceChildren(...found.map((r) => item(r.label, () => { map.focus(r.lat, r.lon); teleport(r.lat, r.lon, r.label); },
    [['+', 'Add as route stop', () => addStop(r.lat, r.lon, r.label)]])));
}
$('search').addEventListener('input', () => { clearTimeout(searchTimer); searchTimer = setTimeout(search, 600); });
$('search').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { clearTimeout(searchTimer); search(); } });

// A list row: a label button that acts, and small buttons beside it.
function item(label, onClick, buttons = []) {
  const li = document.createElement('li');
  const main = document.createElement('button');
  main.className = 'label';
  main.textContent = label;
  main.title = label;
  main.addEventListener('click', onClick);
  li.append(main);
  for (const [text, title, fn] of buttons) {
    const b = document.createElement('button');
    b.textContent = text;
    b.title = title;
    b.setAttribute('aria-label', `${title}: ${label}`);
    b.addEventListener('click', (ev) => { ev.stopPropagation(); fn(); });
    li.append(b);
  }
  return li;
}

function download(name, text, type = 'application/gpx+xml') {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type }));
  a.download = name;
  a.click();
  // The desktop window asks where to save first: the file must outlive the question.
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// ---- route builder ----
// The route being built outlives a reload.
const DRAFT_KEY = 'wandrel.route-draft';
function saveDraft() {
  try {
    localStorage.setItem(DRAFT_KEY, JSON.stringify({ stops, follow_roads: $('follow-roads').checked,
      loop: $('loop').checked, profile: $('profile').value }));
  } catch { /* a browser that refuses storage keeps the route as long as the page */ }
}
function loadDraft() {
  let draft = null;
  try { draft = JSON.parse(localStorage.getItem(DRAFT_KEY)); } catch { draft = null; }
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

function addStop(lat, lon, label) { stops.push({ lat, lon, label: label || null }); renderStops(); }
function renderStops() {
  saveDraft();
  $('stops').replaceChildren(...stops.map((s, i) => item(s.label || `${fmt(s.lat)}, ${fmt(s.lon)}`, () => map.focus(s.lat, s.lon), [
    ['↑', 'Earlier', () => { if (i > 0) { [stops[i - 1], stops[i]] = [stops[i], stops[i - 1]]; renderStops(); } }],
    ['↓', 'Later', () => { if (i < stops.length - 1) { [stops[i + 1], stops[i]] = [stops[i], stops[i + 1]]; renderStops(); } }],
    ['×', 'Remove', () => { stops.splice(i, 1); renderStops(); }],
  ])));
  map.showStops(stops);
  map.showPreview(null);
  showMapHint();
}
// Until a place is picked, the empty map says how to pick one.
function showMapHint() { $('map-hint').hidden = !state || Boolean(state.mover.position) || stops.length > 0; }
const routeBody = () => ({
  points: stops, speed: state?.mover.speed ?? 1.4, loop: $('loop').checked,
  follow_roads: $('follow-roads').checked, profile: $('profile').value,
  ...routeOptions.members(),
});
// The body, or null while an option needs fixing (the options say which).
function readyBody() { try { return routeBody(); } catch { return null; } }
const TWO_STOPS = 'A route needs at least two stops.';
const enough = () => stops.length >= 2 || routeOptions.track() !== null;
$('route-start').addEventListener('click', async () => {
  if (!enough()) { showError(new Error(TWO_STOPS)); return; }
  const body = readyBody();
  if (!body) return;
  const answer = await move(() => api.post('/api/route', body));
  if (!answer) return;
  map.showPreview(null);
  await loadStore();
});
$('route-preview').addEventListener('click', () => act(async () => {
  if (!enough()) throw new Error(TWO_STOPS);
  const body = readyBody();
  if (!body) return;
  const answer = await api.post('/api/preview_route', body);
  map.showPreview(answer.points);
}));
$('route-clear').addEventListener('click', () => { stops = []; routeOptions.setTrack(null, null); renderStops(); });
$('route-save').addEventListener('click', () => act(async () => {
  if (!enough()) throw new Error(TWO_STOPS);
  const body = readyBody();
  if (!body) return;
  let name = prompt('Name of the route', routeOptions.name() ?? '')?.trim();
  if (!name) return;
  const taken = (store.routes || []).map((r) => r.name);
  if (taken.includes(name)) {
    const choice = await ask(`A route named “${name}” is already saved.`,
      [['both', 'Keep both'], ['replace', 'Replace it'], ['', 'Cancel']]);
    if (!choice) return;
    if (choice === 'both') name = unusedName(name, taken);
  }
  // A saved route keeps how it plays, all but the speed.
  const { speed, ...settings } = body;
  store.routes = await api.post('/api/routes', { name, ...settings });
  routeOptions.setName(name);
  renderPlaces();
}));
// ---- route options and track files ----
const routeOptions = createRouteOptions({ onTrack: (track) => map.showTrack(track?.line ?? null) });
const trackFiles = createTrackFiles({
  api, ask, download, focus: (lat, lon) => map.focus(lat, lon),
  route: { stops: () => stops, setStops(list) { stops = list; renderStops(); }, options: routeOptions },
  // The server replaces a favourite of the same name: each place keeps its own.
  async favourite({ lat, lon, label }) {
    store.favourites = await api.post('/api/favourites', { lat, lon, label: unusedName(label, (store.favourites || []).map((f) => f.label)) });
    renderPlaces();
  },
});
$('gpx-export').addEventListener('click', () => act(async () => {
  const body = readyBody();
  if (body) await trackFiles.exportRoute(body);
}));
$('gpx-open').addEventListener('click', () => $('gpx-import').click());
$('gpx-import').addEventListener('change', async (ev) => {
  const file = ev.target.files[0];
  ev.target.value = '';
  if (!file) return;
  await act(() => trackFiles.importFile(file));
});

// ---- places: favourites, saved routes, history ----
async function loadStore() {
  const doc = await act(() => api.get('/api/store'));
  if (!doc) return;
  store = doc;
  renderPlaces();
}
// A delete names what it expects at its place; when another window changed
// the list meanwhile nothing is deleted, and the list is shown afresh.
async function deleteEntry(list, path) {
  const left = await act(() => api.del(path));
  if (left) { store[list] = left; renderPlaces(); return; }
  await reloadStore();
}
// (Not through act: the failure's message stays in view.)
async function reloadStore() {
  const doc = await api.get('/api/store').catch(() => null);
  if (doc) { store = doc; renderPlaces(); }
}
function renderPlaces() {
  $('favourites').replaceChildren(...(store.favourites || []).map((f, i) => item(f.label, () => { map.focus(f.lat, f.lon); teleport(f.lat, f.lon, f.label); }, [
    ['+', 'Add as route stop', () => addStop(f.lat, f.lon, f.label)],
    ['✎', 'Rename', () => places.rename(f)],
    ['×', 'Delete', () => deleteEntry('favourites', `/api/favourites/${i}?label=${encodeURIComponent(f.label)}`)],
  ])));
  $('saved-routes').replaceChildren(...(store.routes || []).map((r, i) => item(`${r.name} (${r.line ? 'track, ' : ''}${r.points.length} stops)`, () => {
    stops = r.points.map((p) => ({ ...p }));
    // How it plays comes back with it.
    $('loop').checked = r.loop === true;
    $('follow-roads').checked = r.follow_roads === true;
    if (r.profile) $('profile').value = r.profile;
    routeOptions.restore(r);
    renderStops();
    const first = r.line?.[0] ?? (stops.length ? [stops[0].lat, stops[0].lon] : null);
    if (first) map.focus(first[0], first[1]);
  }, [
    ['⤓', 'Export GPX', () => trackFiles.exportSaved(r)],
    ['×', 'Delete', () => deleteEntry('routes', `/api/routes/${i}?name=${encodeURIComponent(r.name)}`)],
  ])));
  map.showFavourites(store.favourites || []);
  $('history').replaceChildren(...(store.history || []).map((h) => item(h.label, () => { map.focus(h.lat, h.lon); teleport(h.lat, h.lon, h.label); },
    [['+', 'Add as route stop', () => addStop(h.lat, h.lon, h.label)]])));
}
$('history-clear').addEventListener('click', () => act(async () => { store.history = await api.del('/api/history'); renderPlaces(); }));

// ---- map menu ----
let menuAt = null;
function openMenu(lat, lon, x, y) {
  menuAt = { lat, lon };
  const menu = $('menu');
  menu.hidden = false;
  // Kept inside the window: opened to the left or above near an edge.
  const { width, height } = menu.getBoundingClientRect();
  const left = x + width > innerWidth ? Math.max(0, x - width) : x;
  const top = y + height > innerHeight ? Math.max(0, y - height) : y;
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  menu.querySelector('button').focus();
}
document.addEventListener('click', (ev) => { if (!$('menu').contains(ev.target) && !ev.target.closest('#map')) $('menu').hidden = true; });
document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') $('menu').hidden = true; });
$('menu').addEventListener('click', async (ev) => {
  const action = ev.target.closest('button')?.dataset.action;
  $('menu').hidden = true;
  if (!menuAt || !action) return;
  const { lat, lon } = menuAt;
  if (action === 'teleport') {
    await teleport(lat, lon, null);
  } else if (action === 'stop') {
    addStop(lat, lon, null);
  } else if (action === 'favourite') {
    await act(async () => {
      const { label } = await api.get(`/api/reverse?lat=${lat}&lon=${lon}`);
      // The server replaces a favourite of the same name: a new place gets a name of its own.
      const named = unusedName(label, (store.favourites || []).map((f) => f.label));
      store.favourites = await api.post('/api/favourites', { lat, lon, label: named });
      renderPlaces();
    });
  }
});

// ---- tiles ----
$('tile-url').value = map.tileUrl();
$('tile-apply').addEventListener('click', () => map.setTiles($('tile-url').value.trim()));

// ---- asking ----
// "Walk", "Walk (2)", "Walk (3)": the first of these not yet taken.
function unusedName(name, taken) {
  if (!taken.includes(name)) return name;
  let n = 2;
  while (taken.includes(`${name} (${n})`)) n += 1;
  return `${name} (${n})`;
}
// A question with its answers, as [value, label]; the empty value, like Esc, cancels.
function ask(text, answers) {
  const dialog = $('ask');
  $('ask-text').textContent = text;
  $('ask-buttons').replaceChildren(...answers.map(([value, label], i) => {
    const b = document.createElement('button');
    b.value = value;
    b.textContent = label;
    if (i) b.className = 'quiet';
    return b;
  }));
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue || null), { once: true });
    dialog.showModal();
  });
}

const places = createPlaces({
  api, act, ask, unusedName, showError,
  favourites: () => store.favourites || [],
  setFavourites: (list) => { store.favourites = list; renderPlaces(); },
  reload: reloadStore,
  position: () => state?.mover.position ?? null,
});
createShortcuts({
  moving: () => ['route', 'joystick'].includes(state?.mover.mode),
  pause: () => { if (!$('pause').disabled) $('pause').click(); },
  stop: () => $('stop').click(),
});

loadDraft();
routeOptions.render();
renderStops();
loadStore();
