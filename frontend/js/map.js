import * as L from '/static/vendor/leaflet/leaflet-src.esm.js';
import { drawStops, drawFavourites, drawResults } from './pins.js';
import { addMapControls } from './map_controls.js';
import { addBaseMap } from './base_map.js';

const DEFAULT_TILES = 'https://tile.openstreetmap.org/{z}/{x}/{y}.png';
const TILE_KEY = 'wandrel.tiles';

// The map: where the phone is, the route being played, the stops being
// planned, and a small menu for a click on the map.
export function createMap({ onMenu, onStopMoved = () => {}, onCopied = () => {}, onCopyFailed = () => {}, onFile = () => {} }) {
  const map = L.map('map', { zoomControl: true, worldCopyJump: true });
  // Until a phone has a place, most of the world, with countries to go by even
  // without tiles: zoomed out as far as shows no more than about 240° of
  // longitude across the map, wide or narrow, so the world never looks small.
  map.setView([35, 10], Math.max(1, Math.ceil(Math.log2((map.getSize().x * 1.5) / 256))));
  let tiles = null;
  const offline = document.getElementById('offline');

  function useTiles(url) {
    if (tiles) tiles.remove();
    offline.hidden = true;
    let failures = 0;
    tiles = L.tileLayer(url, {
      maxZoom: 19,
      attribution: '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors',
    }).addTo(map);
    tiles.on('tileerror', () => { if (++failures >= 2) offline.hidden = false; });
    tiles.on('tileload', () => { failures = 0; offline.hidden = true; });
  }
  useTiles(localStorage.getItem(TILE_KEY) || DEFAULT_TILES);
  const base = addBaseMap(map);

  // Where the phone is stays in sight above the pins, even waiting on a stop's.
  map.createPane('here').style.zIndex = 650;
  const here = L.circleMarker([0, 0], { radius: 9, color: '#fff', weight: 3, fillColor: '#3d7bff', fillOpacity: 1, className: 'here',
    pane: 'here', interactive: false });
  // The other phones in use, each in its own colour with its name, under the current one.
  map.createPane('phones').style.zIndex = 640;
  const phoneDots = new Map();
  const ahead = L.polyline([], { color: '#3d7bff', weight: 4, opacity: 0.9, className: 'route-ahead' }).addTo(map);
  const behind = L.polyline([], { color: '#93a3c0', weight: 4, opacity: 0.5 }).addTo(map);
  // The last positions, fading with age.
  const TRAIL = 20;
  const trail = Array.from({ length: TRAIL }, () =>
    L.circleMarker([0, 0], { radius: 3, stroke: false, fillColor: '#3d7bff', fillOpacity: 0, className: 'trail-dot' }));
  L.layerGroup(trail).addTo(map);
  let trailPoints = [];
  const planned = L.polyline([], { color: '#ffb347', weight: 3, dashArray: '6 8' }).addTo(map);
  const preview = L.polyline([], { color: '#7bd88f', weight: 4, opacity: 0.8 }).addTo(map);
  const stopMarkers = L.layerGroup().addTo(map);
  const track = L.polyline([], { color: '#ffb347', weight: 3, dashArray: '2 6', className: 'route-track' }).addTo(map);
  const favouriteMarkers = L.layerGroup().addTo(map);
  // A favourite's menu opens beside its pin.
  const menuAtPlace = (f) => {
    const p = map.latLngToContainerPoint([f.lat, f.lon]);
    const r = map.getContainer().getBoundingClientRect();
    onMenu(f.lat, f.lon, r.left + p.x, r.top + p.y);
  };
  let followed = false;
  // The current phone's name beside its dot, while other phones are in use.
  let hereName = null;
  function showHereName() {
    if (!hereName || !map.hasLayer(here)) { here.unbindTooltip(); return; }
    if (!here.getTooltip()) here.bindTooltip(hereName, { permanent: true, direction: 'right', offset: [10, 0], className: 'phone-label current' });
    else if (here.getTooltip().getContent() !== hereName) here.setTooltipContent(hereName);
    labelled(here, '#3d7bff', null);
  }
  // Each label is edged in its dot's colour, so that stacked dots each keep their own name.
  function labelled(dot, colour, udid) {
    const el = dot.getTooltip()?.getElement();
    if (!el) return;
    el.style.borderLeft = `4px solid ${colour}`;
    if (udid) el.dataset.udid = udid; else delete el.dataset.udid;
  }
  // Dots that overlap on the screen have their names one under the other, the
  // current phone's first, instead of on top of each other.
  function spreadLabels() {
    const dots = [...(here.getTooltip() && map.hasLayer(here) ? [here] : []), ...phoneDots.values()];
    const groups = [];
    for (const dot of dots) {
      const at = map.latLngToContainerPoint(dot.getLatLng());
      const group = groups.find((g) => g.at.distanceTo(at) < 16);
      if (group) group.dots.push(dot); else groups.push({ at, dots: [dot] });
    }
    for (const { dots: stacked } of groups) {
      const step = Math.max(...stacked.map((d) => d.getTooltip().getElement()?.offsetHeight ?? 0), 18) + 4;
      stacked.forEach((dot, i) => {
        const tip = dot.getTooltip();
        tip.options.offset = L.point(10, (i - (stacked.length - 1) / 2) * step);
        tip.update();
      });
    }
  }
  map.on('zoomend', spreadLabels);
  const controls = addMapControls(map, { phone: () => (map.hasLayer(here) ? here.getLatLng() : null), onCopied, onCopyFailed, onFile });
  const trackEnds = L.layerGroup().addTo(map);
  // What floats over the map keeps its clicks, drags and wheel: none of them is the map's.
  for (const el of map.getContainer().querySelectorAll(':scope > .over-map')) {
    L.DomEvent.disableClickPropagation(el);
    L.DomEvent.disableScrollPropagation(el);
  }

  // How far down the map what floats over its top reaches, measured even
  // while hidden: a route's bar comes as the route starts.
  function covered() {
    const box = map.getContainer().getBoundingClientRect();
    let top = 0;
    for (const el of map.getContainer().querySelectorAll(':scope > .over-map')) {
      top = Math.max(top, el.getBoundingClientRect().bottom - box.top);
    }
    return top;
  }
  // The phone is not followed away from a framing on its way.
  const FRAMING_MS = 1000;
  let framedAt = -Infinity;
  // How far the marks at places within `bounds` reach beyond their place, in
  // pixels: a pin, a track's flag, a name beside a place.
  function marksWithin(bounds) {
    const box = map.getContainer().getBoundingClientRect();
    const found = [];
    map.eachLayer((layer) => {
      const el = layer instanceof L.Marker && layer.getElement();
      if (!el || !bounds.contains(layer.getLatLng())) return;
      const at = map.latLngToContainerPoint(layer.getLatLng());
      const r = el.getBoundingClientRect();
      if (!r.width && !r.height) return;
      found.push({ at: layer.getLatLng(), left: r.left - box.left - at.x, right: r.right - box.left - at.x,
        top: r.top - box.top - at.y, bottom: r.bottom - box.top - at.y });
    });
    return found;
  }
  // The closest zoom (up to 17) that shows all of `at` with every mark there
  // inside the map, clear of its controls and of what floats over its top.
  function fitWhole(at) {
    const bounds = L.latLngBounds(at);
    const spots = [...at.map((p) => ({ at: L.latLng(p), left: 0, right: 0, top: 0, bottom: 0 })), ...marksWithin(bounds)];
    const size = map.getSize();
    const open = { left: 52, top: covered() + 8, right: 10, bottom: 64 };
    const room = { x: size.x - open.left - open.right, y: size.y - open.top - open.bottom };
    let zoom = Math.min(17, map.getMaxZoom());
    let reach;
    for (;; zoom--) {
      reach = { left: Infinity, right: -Infinity, top: Infinity, bottom: -Infinity };
      for (const s of spots) {
        const p = map.project(s.at, zoom);
        reach.left = Math.min(reach.left, p.x + s.left);
        reach.right = Math.max(reach.right, p.x + s.right);
        reach.top = Math.min(reach.top, p.y + s.top);
        reach.bottom = Math.max(reach.bottom, p.y + s.bottom);
      }
      if ((reach.right - reach.left <= room.x && reach.bottom - reach.top <= room.y) || zoom <= map.getMinZoom()) break;
    }
    // The middle of what is shown goes to the middle of the open area.
    const middle = L.point((reach.left + reach.right - open.left + open.right) / 2, (reach.top + reach.bottom - open.top + open.bottom) / 2);
    map.setView(map.unproject(middle, zoom), zoom);
  }
  // The whole of `points` in view, with their marks.
  function frameOn(points) {
    const at = (points || []).map((p) => (Array.isArray(p) ? p : [p.lat, p.lon]));
    if (!at.length) return;
    followed = true;
    framedAt = performance.now();
    const fit = () => {
      if (at.length === 1) map.setView(at[0], Math.max(map.getZoom(), 15));
      else fitWhole(at);
    };
    // Leaflet drops a change of zoom asked for while it animates one (and
    // says so only in a member of its own).
    if (map._animatingZoom) map.once('zoomend', fit); else fit();
  }
  // Whether the phone stands where it is seen, within what frameOn leaves open.
  function inOpenArea(position) {
    const p = map.latLngToContainerPoint(position);
    const size = map.getSize();
    return p.x >= 20 && p.x <= size.x - 20 && p.y >= covered() + 10 && p.y <= size.y - 20;
  }
  // A track's first and last points, marked as where it starts and ends: a
  // flag pointing down at the place from above a stop's pin there, and under
  // the pins, which stay in sight to be dragged.
  function markTrackEnds(line) {
    trackEnds.clearLayers();
    if (!line?.length) return;
    const end = (p, className, text) => L.marker(p, { interactive: false, keyboard: false, zIndexOffset: -300,
      icon: L.divIcon({ className: 'track-flag', html: `<span class="${className}">${text}</span>`, iconSize: [60, 24], iconAnchor: [30, 43] }) });
    end(line[0], 'track-end start', 'Start').addTo(trackEnds);
    end(line[line.length - 1], 'track-end finish', 'End').addTo(trackEnds);
  }
  const resultMarkers = L.layerGroup().addTo(map);

  const openMenu = (ev) => {
    ev.originalEvent.preventDefault();
    onMenu(ev.latlng.lat, ev.latlng.lng, ev.originalEvent.clientX, ev.originalEvent.clientY);
  };
  map.on('click', openMenu);
  map.on('contextmenu', openMenu);
  // From the keyboard: Enter on the focused map opens the menu at its centre.
  map.getContainer().addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || ev.target !== map.getContainer()) return;
    // Else the same key press would press the menu's first button.
    ev.preventDefault();
    const c = map.getCenter();
    const r = map.getContainer().getBoundingClientRect();
    onMenu(c.lat, c.lng, r.left + r.width / 2, r.top + r.height / 2);
  });

  return {
    tileUrl: () => localStorage.getItem(TILE_KEY) || DEFAULT_TILES,
    setTiles(url) {
      if (url) localStorage.setItem(TILE_KEY, url); else localStorage.removeItem(TILE_KEY);
      useTiles(url || DEFAULT_TILES);
    },
    showPosition(position) {
      if (!position) { here.remove(); controls.phoneShown(false); trailPoints = []; trail.forEach((t) => t.setStyle({ fillOpacity: 0 })); return; }
      const last = trailPoints[trailPoints.length - 1];
      if (!last || last[0] !== position[0] || last[1] !== position[1]) {
        trailPoints = [...trailPoints.slice(-(TRAIL - 1)), position];
        trailPoints.forEach((p, i) => trail[i].setLatLng(p).setStyle({ fillOpacity: 0.6 * (i + 1) / trailPoints.length }));
      }
      here.setLatLng(position).addTo(map);
      showHereName();
      spreadLabels();
      controls.phoneShown(true);
      if (!followed) { map.setView(position, Math.max(map.getZoom(), 15)); followed = true; }
      else if (performance.now() - framedAt > FRAMING_MS && !inOpenArea(position)) map.panTo(position);
    },
    // [{ udid, name, position, colour }]: a dot for each, none for the phones not listed; `current`
    // ({ name } or null) labels the current phone's own dot.
    showPhones(phones, current = null) {
      const wanted = new Set(phones.map((p) => p.udid));
      for (const [udid, dot] of phoneDots) if (!wanted.has(udid)) { dot.remove(); phoneDots.delete(udid); }
      for (const p of phones) {
        let dot = phoneDots.get(p.udid);
        if (!dot) {
          dot = L.circleMarker(p.position, { radius: 8, color: '#fff', weight: 3, fillOpacity: 1, className: 'phone-dot',
            pane: 'phones', interactive: false });
          dot.bindTooltip(p.name, { permanent: true, direction: 'right', offset: [10, 0], className: 'phone-label' });
          dot.addTo(map);
          phoneDots.set(p.udid, dot);
        }
        dot.setLatLng(p.position).setStyle({ fillColor: p.colour });
        if (dot.getTooltip().getContent() !== p.name) dot.setTooltipContent(p.name);
        dot.getElement()?.setAttribute('data-udid', p.udid);
        labelled(dot, p.colour, p.udid);
      }
      hereName = current?.name ?? null;
      showHereName();
      spreadLabels();
    },
    // A playing route split where the phone is: done behind, to go ahead.
    // One that stopped or ended is no longer drawn: nothing is to go.
    showRoute(route, segment, position, playing) {
      if (!playing || !position || !route.length) {
        behind.setLatLngs([]);
        ahead.setLatLngs([]);
        return;
      }
      behind.setLatLngs([...route.slice(0, segment + 1), position]);
      ahead.setLatLngs([position, ...route.slice(segment + 1)]);
    },
    showStops(stops) {
      stopMarkers.clearLayers();
      drawStops(stopMarkers, stops, onStopMoved);
      planned.setLatLngs(stops.map((s) => [s.lat, s.lon]));
    },
    showFavourites(favourites) { drawFavourites(favouriteMarkers, favourites, menuAtPlace); base.label('favourites', favourites); },
    showPreview(points) { preview.setLatLngs(points || []); },
    // A route's own line (a track) is drawn instead of straight lines between its stops.
    showTrack(line) {
      track.setLatLngs(line || []);
      markTrackEnds(line);
      planned.setStyle({ opacity: line ? 0 : 1 });
    },
    // While the phone is away the marker stands greyed and without its trail.
    hold(held) { map.getContainer().classList.toggle('held', held); },
    frameOn,
    focus(lat, lon) { map.setView([lat, lon], Math.max(map.getZoom(), 15)); },
    center() { const c = map.getCenter(); return { lat: c.lat, lon: c.lng }; },
    // Search results: a pin and a name each, all in view; a pin opens the map's menu.
    showResults(results) {
      drawResults(resultMarkers, results, menuAtPlace);
      base.label('results', results);
      frameOn(results.map((r) => [r.lat, r.lon]));
    },
    // The result looked at stands out above the other results (stops and favourites stay on top,
    // to be dragged and opened), and comes into view if it was not.
    lookAt(result) {
      resultMarkers.eachLayer((m) => {
        m.getElement()?.classList.toggle('looked', m.result === result);
        m.setZIndexOffset(m.result === result ? -100 : -200);
      });
      if (result && !map.getBounds().contains([result.lat, result.lon])) map.panTo([result.lat, result.lon]);
    },
  };
}
