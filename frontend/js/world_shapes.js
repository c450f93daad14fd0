// The countries of the world map as GeoJSON, none drawn the long way round:
// a map draws a ring straight across its width wherever the ring steps over
// the date line (Russia's east, Fiji, Antarctica), so such rings are cut
// there and each piece is drawn on its own side.
import { feature } from '/static/vendor/topojson-client/index.js';

const steps = (ring) => ring.some((p, i) => i > 0 && Math.abs(p[0] - ring[i - 1][0]) > 180);

// The ring with its longitudes made continuous, running past ±180 where it
// steps over; one that goes round a pole is closed along that pole.
function unwrap(ring) {
  const out = [ring[0]];
  for (let i = 1; i < ring.length; i++) {
    const [lon, lat] = ring[i];
    out.push([lon + 360 * Math.round((out[i - 1][0] - lon) / 360), lat]);
  }
  const first = out[0];
  const last = out[out.length - 1];
  if (last[0] !== first[0]) {
    const pole = out.reduce((sum, p) => sum + p[1], 0) < 0 ? -90 : 90;
    out.push([last[0], pole], [first[0], pole], first);
  }
  return out;
}

// The part of a closed ring on one side of a meridian (Sutherland–Hodgman):
// one ring, its parts joined along the meridian itself, or none.
function clip(ring, lon, keepEast) {
  const inside = (p) => (keepEast ? p[0] >= lon : p[0] <= lon);
  const out = [];
  for (let i = 0; i + 1 < ring.length; i++) {
    const p = ring[i];
    const q = ring[i + 1];
    if (inside(p)) out.push(p);
    if (inside(p) !== inside(q)) out.push([lon, p[1] + ((q[1] - p[1]) * (lon - p[0])) / (q[0] - p[0])]);
  }
  if (out.length < 3) return null;
  out.push(out[0]);
  return out;
}

const span = (ring) => ring.reduce(([lo, hi], p) => [Math.min(lo, p[0]), Math.max(hi, p[0])], [Infinity, -Infinity]);

// A polygon (outer ring and holes) in pieces no wider than half the world,
// each cut at a multiple of 180° and moved back within ±180.
function cutPolygon(rings) {
  if (!rings.some(steps)) return [rings];
  const outer = unwrap(rings[0]);
  const [lo, hi] = span(outer);
  // A hole starts on whichever side it was written; it belongs with the outer ring.
  const holes = rings.slice(1).map(unwrap).map((hole) => {
    const [a, b] = span(hole);
    const shift = 360 * Math.round((lo + hi - a - b) / 720);
    return hole.map(([lon, lat]) => [lon + shift, lat]);
  });
  const pieces = [];
  for (let west = Math.floor(lo / 180) * 180; west < hi; west += 180) {
    const inStrip = (ring) => {
      const east = clip(ring, west, true);
      return east && clip(east, west + 180, false);
    };
    const shell = inStrip(outer);
    if (!shell) continue;
    const shift = -360 * Math.round((west + 90) / 360);
    const move = (ring) => ring.map(([lon, lat]) => [lon + shift, lat]);
    pieces.push([move(shell), ...holes.map(inStrip).filter(Boolean).map(move)]);
  }
  return pieces;
}

// `world` is world-atlas topology; answers its countries as a GeoJSON FeatureCollection.
export function worldShapes(world) {
  const countries = feature(world, world.objects.countries);
  for (const country of countries.features) {
    const g = country.geometry;
    if (!g) continue;
    const polygons = g.type === 'Polygon' ? [g.coordinates] : g.type === 'MultiPolygon' ? g.coordinates : null;
    if (!polygons || !polygons.some((rings) => rings.some(steps))) continue;
    country.geometry = { type: 'MultiPolygon', coordinates: polygons.flatMap(cutPolygon) };
  }
  return countries;
}
