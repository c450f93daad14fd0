// The server's JSON API. Every failure becomes an Error whose message is
// the page's sentence for the text the server gave, so it can be shown as it stands.
import { sentence } from './sentences.js';

export const UNREACHABLE = 'Wandrel is not reachable: the program may have been closed or stopped. ' +
  'This page reconnects by itself once it runs again.';

// Told whether the last request reached the program at all.
let onReach = () => {};

async function call(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res, text;
  try {
    res = await fetch(path, init);
    text = await res.text();
  } catch {
    // The browser's own words ("Failed to fetch") say nothing to a user.
    onReach(false);
    throw new Error(UNREACHABLE);
  }
  onReach(true);
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = null; }
  if (!res.ok) {
    const detail = data && (data.error || (typeof data.detail === 'string' ? data.detail : null));
    throw new Error(detail ? sentence(detail) : `The request failed (${res.status}).`);
  }
  return data;
}

const get = (path) => call('GET', path);
const post = (path, body) => call('POST', path, body);
const del = (path) => call('DELETE', path);
const q = encodeURIComponent;

// Each request the page makes, by name. Bodies go as the caller gives them:
// a phone left out of one is the current phone.
export const api = {
  watchReach(fn) { onReach = fn; },

  state: () => get('/api/state'),
  devices: () => get('/api/devices'),
  connect: (body) => post('/api/connect', body),
  disconnect: (body) => post('/api/disconnect', body),
  restore: () => post('/api/restore'),
  select: (udid) => post('/api/select', { udid }),
  follow: (body) => post('/api/follow', body),

  teleport: (body) => post('/api/teleport', body),
  startRoute: (body) => post('/api/route', body),
  previewRoute: (body) => post('/api/preview_route', body),
  joystick: (body) => post('/api/joystick', body),
  pause: (body) => post('/api/pause', body),
  stop: (body) => post('/api/stop', body),
  setSpeed: (speed) => post('/api/speed', { speed }),
  setRealism: (realism) => post('/api/realism', { realism }),

  search: (text, { lat, lon }) => get(`/api/search?q=${q(text)}&lat=${lat}&lon=${lon}`),
  placeName: (lat, lon) => get(`/api/reverse?lat=${lat}&lon=${lon}`),

  store: () => get('/api/store'),
  putFavourite: (favourite) => post('/api/favourites', favourite),
  deleteFavourite: (index, label) => del(`/api/favourites/${index}?label=${q(label)}`),
  putFavouriteBack: (index, favourite) => post(`/api/favourites/${index}`, favourite),
  saveRoute: (saved) => post('/api/routes', saved),
  renameRoute: (index, name, newName) => post(`/api/routes/${index}/name`, { name, new_name: newName }),
  deleteRoute: (index, name) => del(`/api/routes/${index}?name=${q(name)}`),
  putRouteBack: (index, saved) => post(`/api/routes/${index}`, saved),
  clearHistory: () => del('/api/history'),
  putHistoryBack: (entries) => post('/api/history', { entries }),

  setup: (udid) => get(`/api/setup${udid ? `?udid=${q(udid)}` : ''}`),
  report: () => get('/api/report'),
  revealDeveloperMode: (body) => post('/api/setup/developer-mode', body),
  downloadImage: (body) => post('/api/setup/disk-image', body),
  cancelDownload: () => post('/api/setup/disk-image/cancel', {}),
};
