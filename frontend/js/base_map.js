// A world map the page carries itself: country outlines, a graticule and
// the names of the places the user looks at, under the tiles. Without
// internet the tiles never come and this is the map; with them they cover it.
import * as L from '/static/vendor/leaflet/leaflet-src.esm.js';
import { worldShapes } from './world_shapes.js';

const COUNTRIES = '/static/vendor/world-atlas/countries-110m.json';
const GRID_STEP = 30;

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
  return {
    label(kind, places) {
      labels.get(kind)?.remove();
      const group = L.layerGroup(places.map((p) => L.marker([p.lat, p.lon], {
        pane: 'base-labels', interactive: false, keyboard: false,
        icon: L.divIcon({ className: 'base-label', html: '', iconSize: null, iconAnchor: [-8, 8] }),
      }).on('add', (ev) => { ev.target.getElement().textContent = p.label; })));
      labels.set(kind, group.addTo(map));
    },
  };
}
