// Wires the page to the server: renders every state message, and turns the
// user's actions into API calls.
import { api } from './api.js';
import { connectLive } from './live.js';
import { createMap } from './map.js';
import { createJoystick } from './joystick.js';
import { toGpx, fromGpx } from './gpx.js';
import { createPhonePanel } from './phone.js';
import { createSetupPanel } from './setup.js';
import { coord as fmt, kmh, duration as formatTime } from './format.js';

const $ = (id) => document.getElementById(id);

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

const map = createMap({ onMenu: openMenu });
const phone = createPhonePanel({
  api,
  act,
  onConnectFailed: () => { if (!state?.demo) setup.openByItself(); },
  onPhonesChanged: () => { if (setup.isOpen()) setup.openByItself(); else setup.check(); },
  onSetupWanted: () => setup.open(),
});
const setup = createSetupPanel({ api, selectedUdid: phone.selectedUdid });
const live = connectLive({
  onState: render,
  onEach: (s) => phone.observe(s.device),
  onLink(up) { $('link').textContent = up ? 'live' : 'disconnected'; $('link').classList.toggle('live', up); },
});
const joystick = createJoystick({
  send: (m) => live.send(m),
  fasterSpeed() {
    const speeds = Object.values(state?.presets || {}).sort((a, b) => a - b);
    return speeds.find((s) => s > (state?.mover.speed ?? 0) + 1e-9) ?? speeds[speeds.length - 1];
  },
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

  // Nothing reaches a phone that is not connected: the last position stands still.
  const away = !s.demo && d.status !== 'connected';
  const m = s.mover;
  const where = m.position ? `${fmt(m.position[0])}, ${fmt(m.position[1])}` : 'no position';
  let text = `${m.mode} · ${where} · ${kmh(m.speed)} km/h`;
  if (m.mode === 'route' || m.mode === 'joystick') text += ` · heading ${Math.round(m.heading)}°`;
  if (m.paused) text += ' · paused';
  if (away && m.position && m.mode !== 'idle') text = `${m.mode} · held at ${where} until the phone is connected`;
  $('mover-status').textContent = text;
  const routing = m.mode === 'route' && m.route_total > 0;
  $('progress-box').hidden = !routing;
  if (routing) {
    $('progress').value = Math.min(1, m.route_done / m.route_total);
    $('progress-text').textContent = `${m.route_done} m of ${m.route_total} m` +
      (away ? ' · held' : m.eta_s !== null ? ` · ${formatTime(m.eta_s)} left` : '');
  }
  $('pause').textContent = m.paused ? 'Resume' : 'Pause';
  map.hold(away && m.position !== null);
  map.showPosition(m.position);
  map.showRoute(m.route, m.segment, m.mode === 'route' ? m.position : null);
  renderPresets(s.presets, m.speed);
  if (document.activeElement !== $('realism')) {
    $('realism').value = m.realism;
    $('realism-value').textContent = `${m.realism.toFixed(1)} m`;
  }
  joystick.enable(m.mode === 'joystick' && !away);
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
  for (const b of box.children) b.classList.toggle('active', Math.abs(Number(b.dataset.speed) - speed) < 1e-9);
}

// ---- movement ----
const teleport = (lat, lon, label) => act(() => api.post('/api/teleport', { lat, lon, label: label || null }));
$('pause').addEventListener('click', () => act(() => api.post('/api/pause', { paused: !state?.mover.paused })));
$('stop').addEventListener('click', () => act(() => api.post('/api/stop')));
$('joystick-start').addEventListener('click', () =>
  act(() => api.post('/api/joystick', { speed: state?.mover.speed ?? 1.4 })));
$('custom-apply').addEventListener('click', () =>
  act(() => api.post('/api/speed', { speed: Number($('custom-speed').value) / 3.6 })));
$('realism').addEventListener('input', () => { $('realism-value').textContent = `${Number($('realism').value).toFixed(1)} m`; });
$('realism').addEventListener('change', () => act(() => api.post('/api/realism', { realism: Number($('realism').value) })));

// ---- search: on Enter, or after a pause in typing ----
let searchTimer = null;
let searchSeq = 0;
async function search() {
  const q = $('search').value.trim();
  const seq = ++searchSeq;
  if (!q) { $('results').replaceChildren(); return; }
  const c = state?.mover.position ? { lat: state.mover.position[0], lon: state.mover.position[1] } : map.center();
  const found = await act(() => api.get(`/api/search?q=${encodeURIComponent(q)}&lat=${c.lat}&lon=${c.lon}`));
  if (!found || seq !== searchSeq) return;
  $('results').replaceChildren(...found.map((r) => item(r.label, () => { map.focus(r.lat, r.lon); teleport(r.lat, r.lon, r.label); },
    [['+', 'Add as route stop', () => addStop(r.lat, r.lon, r.label)]])));
  if (!found.length) $('results').replaceChildren(item('Nothing found', () => {}));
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

function download(name, text) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type: 'application/gpx+xml' }));
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

// ---- route builder ----
function addStop(lat, lon, label) { stops.push({ lat, lon, label: label || null }); renderStops(); }
function renderStops() {
  $('stops').replaceChildren(...stops.map((s, i) => item(s.label || `${fmt(s.lat)}, ${fmt(s.lon)}`, () => map.focus(s.lat, s.lon), [
    ['↑', 'Earlier', () => { if (i > 0) { [stops[i - 1], stops[i]] = [stops[i], stops[i - 1]]; renderStops(); } }],
    ['↓', 'Later', () => { if (i < stops.length - 1) { [stops[i + 1], stops[i]] = [stops[i], stops[i + 1]]; renderStops(); } }],
    ['×', 'Remove', () => { stops.splice(i, 1); renderStops(); }],
  ])));
  map.showStops(stops);
  map.showPreview(null);
}
const routeBody = () => ({
  points: stops, speed: state?.mover.speed ?? 1.4, loop: $('loop').checked,
  follow_roads: $('follow-roads').checked, profile: $('profile').value,
});
$('route-start').addEventListener('click', () => act(async () => {
  const answer = await api.post('/api/route', routeBody());
  map.showPreview(null);
  await loadStore();
  return answer;
}));
$('route-preview').addEventListener('click', () => act(async () => {
  const answer = await api.post('/api/preview_route', routeBody());
  map.showPreview(answer.points);
}));
$('route-clear').addEventListener('click', () => { stops = []; renderStops(); });
$('route-save').addEventListener('click', () => act(async () => {
  if (stops.length < 2) throw new Error('A route needs at least two stops.');
  const name = prompt('Name of the route');
  if (!name) return;
  store.routes = await api.post('/api/routes', { name, points: stops });
  renderPlaces();
}));
$('gpx-export').addEventListener('click', () => act(() => {
  if (!stops.length) throw new Error('Add some stops first.');
  download('wandrel-route.gpx', toGpx('Wandrel route', stops));
}));
$('gpx-import').addEventListener('change', async (ev) => {
  const file = ev.target.files[0];
  ev.target.value = '';
  if (!file) return;
  await act(async () => { stops = fromGpx(await file.text()); renderStops(); map.focus(stops[0].lat, stops[0].lon); });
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
  // (Not through act: the failure's message stays in view.)
  const doc = await api.get('/api/store').catch(() => null);
  if (doc) { store = doc; renderPlaces(); }
}
function renderPlaces() {
  $('favourites').replaceChildren(...(store.favourites || []).map((f, i) => item(f.label, () => { map.focus(f.lat, f.lon); teleport(f.lat, f.lon, f.label); }, [
    ['+', 'Add as route stop', () => addStop(f.lat, f.lon, f.label)],
    ['×', 'Delete', () => deleteEntry('favourites', `/api/favourites/${i}?label=${encodeURIComponent(f.label)}`)],
  ])));
  $('saved-routes').replaceChildren(...(store.routes || []).map((r, i) => item(`${r.name} (${r.points.length} stops)`, () => {
    stops = r.points.map((p) => ({ ...p })); renderStops();
    if (stops.length) map.focus(stops[0].lat, stops[0].lon);
  }, [
    ['⤓', 'Export GPX', () => download(`${r.name}.gpx`, toGpx(r.name, r.points))],
    ['×', 'Delete', () => deleteEntry('routes', `/api/routes/${i}?name=${encodeURIComponent(r.name)}`)],
  ])));
  $('history').replaceChildren(...(store.history || []).map((h) => item(h.label, () => { map.focus(h.lat, h.lon); teleport(h.lat, h.lon, h.label); },
    [['+', 'Add as route stop', () => addStop(h.lat, h.lon, h.label)]])));
}
$('history-clear').addEventListener('click', () => act(async () => { store.history = await api.del('/api/history'); renderPlaces(); }));

// ---- map menu ----
let menuAt = null;
function openMenu(lat, lon, x, y) {
  menuAt = { lat, lon };
  const menu = $('menu');
  menu.style.left = `${x}px`;
  menu.style.top = `${y}px`;
  menu.hidden = false;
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
    loadStore();
  } else if (action === 'stop') {
    addStop(lat, lon, null);
  } else if (action === 'favourite') {
    await act(async () => {
      const { label } = await api.get(`/api/reverse?lat=${lat}&lon=${lon}`);
      store.favourites = await api.post('/api/favourites', { lat, lon, label });
      renderPlaces();
    });
  }
});

// ---- tiles ----
$('tile-url').value = map.tileUrl();
$('tile-apply').addEventListener('click', () => map.setTiles($('tile-url').value.trim()));

loadStore();
