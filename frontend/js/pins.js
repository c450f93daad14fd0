// What the map marks besides the phone: the route's stops, numbered and
// draggable, and the favourites.
import * as L from '/static/vendor/leaflet/leaflet-src.esm.js';

const pin = (className, text, size) => L.divIcon({ className: '', html: `<span class="${className}" aria-hidden="true">${text}</span>`,
  iconSize: [size, size], iconAnchor: [size / 2, size / 2] });

// A dragged stop ends where it is dropped; `moved(i, lat, lon)` is told.
export function drawStops(layer, stops, moved) {
  layer.clearLayers();
  stops.forEach((s, i) => {
    const marker = L.marker([s.lat, s.lon], { icon: pin('stop-pin', String(i + 1), 26), draggable: true,
      title: `Stop ${i + 1}${s.label ? `: ${s.label}` : ''} (drag to move)`, riseOnHover: true }).addTo(layer);
    marker.on('dragend', () => { const p = marker.getLatLng(); moved(i, p.lat, p.lng); });
  });
}

// A favourite's pin opens the map's menu at its place, from the mouse or the keyboard.
export function drawFavourites(layer, favourites, picked) {
  layer.clearLayers();
  for (const f of favourites) {
    L.marker([f.lat, f.lon], { icon: pin('fav-pin', '★', 24), title: `Favourite: ${f.label}`, zIndexOffset: -100 })
      .on('click', () => picked(f)).addTo(layer);
  }
}

// Search results, numbered as listed; a pin opens the map's menu at its place.
// Each marker keeps its result, so the one looked at can be found.
export function drawResults(layer, results, picked) {
  layer.clearLayers();
  results.forEach((r, i) => {
    const marker = L.marker([r.lat, r.lon], { icon: pin('result-pin', String(i + 1), 24), title: `Result ${i + 1}: ${r.label}`,
      riseOnHover: true, zIndexOffset: -200 }).on('click', () => picked(r)).addTo(layer);
    marker.result = r;
  });
}
