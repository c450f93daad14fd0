// Tracks in and out: GPX and KML files read into a route (its line, the
// times the line was passed, its stops and waypoints) and a route written
// back as GPX. Files are parsed as XML and only ever read as data.
import { duration } from './format.js';

const GPX_NS = 'http://www.topografix.com/GPX/1/1';
// The server plays lines of at most this many points.
export const MAX_LINE_POINTS = 100000;
// Latest time a point may carry, in seconds since 1970.
const MAX_TIME_S = 1e12;

// Elements by local name, whatever namespace or prefix the file uses.
const all = (el, name) => [...el.getElementsByTagNameNS('*', name)];
const child = (el, name) => [...el.children].find((c) => c.localName === name) || null;
const text = (el) => el?.textContent.trim() || null;

// A decimal number as files write it; anything else (an empty or missing
// value, hex) is no number.
const DECIMAL = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;
const num = (s) => (DECIMAL.test((s ?? '').trim()) ? Number(s) : NaN);

function place(lat, lon) {
  return Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180;
}

// An ISO 8601 time as GPX and KML write it; one without a zone is UTC.
const ISO_TIME = /^\d{4}-\d\d-\d\d(T\d\d:\d\d(:\d\d(\.\d+)?)?(Z|[+-]\d\d:\d\d)?)?$/;

// Seconds since 1970, or null for a time that is missing, unreadable or out of range.
function seconds(when) {
  const iso = ISO_TIME.exec(when || '');
  if (!iso) return null;
  const ms = Date.parse(iso[1] && !iso[4] ? `${when}Z` : when);
  if (!Number.isFinite(ms)) return null;
  const s = ms / 1000;
  return s >= 0 && s <= MAX_TIME_S ? s : null;
}

// A point's time that goes back in time says nothing of the pace: it is dropped.
// Without any time left, the track is untimed.
function timesOrNull(times) {
  let last = -Infinity;
  const kept = times.map((t) => {
    if (t === null || t < last) return null;
    last = t;
    return t;
  });
  return kept.filter((t) => t !== null).length >= 2 ? kept : null;
}

function fromGpx(root) {
  const pointOf = (el) => ({ lat: num(el.getAttribute('lat')), lon: num(el.getAttribute('lon')),
    label: text(child(el, 'name')), time: seconds(text(child(el, 'time'))) });
  const track = all(root, 'trkpt').map(pointOf).filter((p) => place(p.lat, p.lon));
  const named = [child(root, 'metadata'), all(root, 'trk')[0], all(root, 'rte')[0]].map((el) => el && text(child(el, 'name')));
  return {
    name: named.find(Boolean) || null,
    line: track,
    stops: all(root, 'rtept').map(pointOf).filter((p) => place(p.lat, p.lon)),
    waypoints: all(root, 'wpt').map(pointOf).filter((p) => place(p.lat, p.lon)),
  };
}

// KML writes "lon,lat[,alt]" tuples; a gx:Track pairs <when> with "lon lat alt".
function fromKml(root) {
  const tuples = (s, sep) => (s || '').trim().split(/\s+/).filter(Boolean).map((t) => t.split(sep).map(num));
  const line = [];
  const waypoints = [];
  let lineName = null;
  for (const mark of all(root, 'Placemark')) {
    const name = text(child(mark, 'name'));
    for (const point of all(mark, 'Point')) {
      const [lon, lat] = tuples(text(child(point, 'coordinates')), ',')[0] || [];
      if (place(lat, lon)) waypoints.push({ lat, lon, label: name });
    }
    for (const string of all(mark, 'LineString')) {
      for (const [lon, lat] of tuples(text(child(string, 'coordinates')), ',')) {
        if (place(lat, lon)) line.push({ lat, lon, time: null });
      }
      lineName ??= name;
    }
    for (const gx of all(mark, 'Track')) {
      const whens = all(gx, 'when').map((w) => seconds(text(w)));
      all(gx, 'coord').forEach((c, i) => {
        const [lon, lat] = tuples(c.textContent, /\s+/).flat();
        if (place(lat, lon)) line.push({ lat, lon, time: whens[i] ?? null });
      });
      lineName ??= name;
    }
  }
  const doc = all(root, 'Document')[0];
  return { name: (doc && text(child(doc, 'name'))) || lineName, line, stops: [], waypoints };
}

// What a GPX or KML file holds: { name, line, times, stops, waypoints }, where
// line is [[lat, lon], …] or null, times one number or null per point of the
// line (or null), and stops and waypoints are [{ lat, lon, label }].
export function readTrackFile(source) {
  const doc = new DOMParser().parseFromString(source, 'application/xml');
  const root = doc.documentElement;
  if (doc.getElementsByTagName('parsererror').length || !root) throw new Error('That file could not be read: it is not a GPX or KML file.');
  if (doc.doctype) throw new Error('That file declares a document type; Wandrel reads GPX and KML files without one.');
  const read = root.localName === 'gpx' ? fromGpx(root) : root.localName === 'kml' ? fromKml(root) : null;
  if (!read) throw new Error('That file is neither a GPX nor a KML file.');
  if (read.line.length > MAX_LINE_POINTS) {
    throw new Error(`The track has ${read.line.length} points; Wandrel plays tracks of at most ${MAX_LINE_POINTS} points.`);
  }
  const stop = ({ lat, lon, label }) => ({ lat, lon, label: label || null });
  // A track of one point is a place, not a line.
  const stops = read.line.length === 1 ? [stop(read.line[0]), ...read.stops.map(stop)] : read.stops.map(stop);
  const line = read.line.length >= 2 ? read.line.map((p) => [p.lat, p.lon]) : null;
  const times = line && timesOrNull(read.line.map((p) => p.time));
  const waypoints = read.waypoints.map(stop);
  if (!line && !stops.length && !waypoints.length) throw new Error('The file holds no points.');
  return { name: read.name, line, times, stops, waypoints };
}

// How long a timed line took as recorded, or null.
export function recordedFor(times) {
  const known = (times || []).filter((t) => t !== null);
  return known.length >= 2 ? duration(Math.round(known.at(-1) - known[0])) : null;
}

// A route as GPX 1.1: the stops as waypoints, the line played as a track
// (with each point's time where known), both named after the route.
export function writeGpx({ name, line, times = null, waypoints = [] }) {
  const doc = document.implementation.createDocument(GPX_NS, 'gpx', null);
  const gpx = doc.documentElement;
  gpx.setAttribute('version', '1.1');
  gpx.setAttribute('creator', 'Wandrel');
  const add = (parent, tag, content) => {
    const el = doc.createElementNS(GPX_NS, tag);
    if (content !== undefined) el.textContent = content;
    parent.append(doc.createTextNode('\n'), el);
    return el;
  };
  add(add(gpx, 'metadata'), 'name', name);
  waypoints.forEach((w, i) => {
    const wpt = add(gpx, 'wpt');
    wpt.setAttribute('lat', String(w.lat));
    wpt.setAttribute('lon', String(w.lon));
    // Numbered as the route's list numbers them.
    add(wpt, 'name', w.label || `Stop ${i + 1}`);
  });
  if (line?.length >= 2) {
    const trk = add(gpx, 'trk');
    add(trk, 'name', name);
    const seg = add(trk, 'trkseg');
    line.forEach(([lat, lon], i) => {
      const pt = add(seg, 'trkpt');
      pt.setAttribute('lat', String(lat));
      pt.setAttribute('lon', String(lon));
      if (Number.isFinite(times?.[i])) add(pt, 'time', new Date(times[i] * 1000).toISOString());
    });
  }
  gpx.append(doc.createTextNode('\n'));
  return `<?xml version="1.0" encoding="UTF-8"?>\n${new XMLSerializer().serializeToString(doc)}\n`;
}

// A file name from a route's name: no characters that file systems refuse.
export const gpxFileName = (name) => `${(name || 'Wandrel route').replace(/[\\/:*?"<>|\u0000-\u001f]/g, '-').trim() || 'route'}.gpx`;

// The route builder's file buttons. `route` is the builder: { stops(),
// setStops(list), options } with the options holding the track; `ask` puts a
// question with its answers; `favourite(place)` saves one favourite;
// `frame(points)` brings what came in into view.
export function createTrackFiles({ api, ask, route, favourite, download, frame }) {
  const count = (n, one, many) => (n === 1 ? `1 ${one}` : `${n} ${many}`);

  async function importFile(file) {
    const got = readTrackFile(await file.text());
    let stops = got.stops;
    let favourites = [];
    if (got.waypoints.length) {
      const n = got.waypoints.length;
      const choice = await ask(`“${file.name}” holds ${count(n, 'waypoint', 'waypoints')}. Add ${n === 1 ? 'it' : 'them'} as:`,
        [['stops', 'Route stops'], ['favourites', 'Favourites'], ['', 'Cancel']]);
      if (!choice) return;
      if (choice === 'stops') stops = [...stops, ...got.waypoints];
      else favourites = got.waypoints;
    }
    const replaces = got.line || stops.length;
    if (replaces && (route.stops().length || route.options.track())) {
      const choice = await ask(`Replace the route being built with the one from “${file.name}”?`,
        [['replace', 'Replace it'], ['', 'Cancel']]);
      if (!choice) return;
    }
    const name = got.name || file.name.replace(/\.(gpx|kml)$/i, '');
    if (replaces) {
      route.options.setTrack(got.line ? { line: got.line, times: got.times } : null, name);
      route.setStops(stops);
      frame(got.line ?? stops);
    }
    for (const f of favourites) await favourite({ lat: f.lat, lon: f.lon, label: f.label || name });
  }

  // The line the route plays: its own track, the roads the route service
  // draws through the stops, or the stops in a row.
  async function exportRoute(body) {
    const stops = route.stops();
    const track = route.options.track();
    if (!stops.length && !track) throw new Error('Add some stops first.');
    let line = track?.line ?? null;
    let times = track?.times ?? null;
    if (!track && body.follow_roads && stops.length >= 2) line = (await api.previewRoute(body)).points;
    else if (!track) line = stops.map((s) => [s.lat, s.lon]);
    const name = route.options.name() || 'Wandrel route';
    download(gpxFileName(name), writeGpx({ name, line, times, waypoints: stops }));
  }

  // A saved route written as it was saved: its own line, or its stops.
  const exportSaved = (r) => download(gpxFileName(r.name), writeGpx({ name: r.name,
    line: r.line ?? r.points.map((s) => [s.lat, s.lon]), times: r.line ? r.times ?? null : null, waypoints: r.points }));

  return { importFile, exportRoute, exportSaved };
}
