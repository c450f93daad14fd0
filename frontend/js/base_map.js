// A world map the page carries itself: country outlines, a graticule and
// the names of the places the user looks at, under the tiles. Without
// internet the tiles never come and this is the map; with them they cover it.
import * as L from '/static/vendor/leaflet/leaflet-src.esm.js';
import { worldShapes } from './world_shapes.js';

const COUNTRIES = '/static/vendor/world-atlas/countries-110m.json';
const GRID_STEP = 30;
// A name starts this far right of its place, clear of a stop's pin there.
const LABEL_GAP = 16;

function graticule() {
  const lines = [];
  for (let lat = -90 + GRID_STEP; lat < 90; lat += GRID_STEP) lines.push([[lat, -180], [lat, 180]]);
  for (let lon = -180; lon <= 180; lon += GRID_STEP) lines.push([[-85, lon], [85, lon]]);
  return lines;
}

// `map` is a Leaflet map. Returns `label(kind, places)`: the names of one
// kind of place ({ lat, lon, label }), replacing those given before.
export function addBaseMap(map) {
  // Under the tiles (their pane stands at 200), the labels above the land.
  map.createPane('base').style.zIndex = 150;
  map.createPane('base-labels').style.zIndex = 160;
  const grid = L.polyline(graticule(), { pane: 'base', interactive: false, className: 'base-grid', weight: 1 }).addTo(map);
  // The grid steps back as the map shows smaller areas.
  const fade = () => grid.setStyle({ opacity: map.getZoom() >= 6 ? 0.35 : 0.8 });
  map.on('zoomend', fade);
  fade();

  fetch(COUNTRIES)
    .then((answer) => (answer.ok ? answer.json() : Promise.reject(new Error(`status ${answer.status}`))))
    .then((world) => {
      L.geoJSON(worldShapes(world), {
        pane: 'base', interactive: false, style: () => ({ className: 'base-land', weight: 1 }),
      }).addTo(map);
    })
    // The tiles may still come: a page without outlines is not broken.
    .catch(() => {});

  const labels = new Map();
  // Names whose places lie close together at this zoom (or at one place)
  // stack downwards, each clear of the others, rather than one over another.
  function spread() {
    const named = [...labels.values()].flatMap((group) => group.getLayers()).filter((m) => m.getElement());
    const boxes = named.map((m) => {
      const el = m.getElement();
      const at = map.latLngToLayerPoint(m.getLatLng());
      const height = el.offsetHeight;
      return { el, at, left: at.x + LABEL_GAP, right: at.x + LABEL_GAP + el.offsetWidth, top: at.y - height / 2, height };
    }).sort((a, b) => a.top - b.top || a.left - b.left);
    const placed = [];
    for (const box of boxes) {
      for (let over = placed.find((p) => meet(p, box)); over; over = placed.find((p) => meet(p, box))) {
        box.top = over.top + over.height + 2;
      }
      placed.push(box);
      box.el.style.marginTop = `${Math.round(box.top - box.at.y)}px`;
    }
  }
  const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.top + b.height && b.top < a.top + a.height;
  map.on('zoomend viewreset', spread);
  return {
    label(kind, places) {
      labels.get(kind)?.remove();
      const group = L.layerGroup(places.map((p) => L.marker([p.lat, p.lon], {
        pane: 'base-labels', interactive: false, keyboard: false,
        icon: L.divIcon({ className: 'base-label', html: '', iconSize: null, iconAnchor: [-LABEL_GAP, 10] }),
      }).on('add', (ev) => { ev.target.getElement().textContent = p.label; })));
      labels.set(kind, group.addTo(map));
      spread();
    },
  };
}
