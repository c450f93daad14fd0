// GPX in and out: a route's stops as <rtept> (or a track's points).
const esc = (s) => String(s).replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`);

export function toGpx(name, stops) {
  const points = stops.map((s) =>
    `    <rtept lat="${s.lat}" lon="${s.lon}">${s.label ? `<name>${esc(s.label)}</name>` : ''}</rtept>`).join('\n');
  return `<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="Wandrel" xmlns="http://www.topografix.com/GPX/1/1">
  <rte>
    <name>${esc(name)}</name>
${points}
  </rte>
</gpx>
`;
}

export function fromGpx(text) {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.querySelector('parsererror')) throw new Error('That file is not a GPX file.');
  const nodes = [...doc.querySelectorAll('rtept')];
  const all = nodes.length ? nodes : [...doc.querySelectorAll('trkpt, wpt')];
  const stops = all.map((n) => ({
    lat: Number(n.getAttribute('lat')),
    lon: Number(n.getAttribute('lon')),
    label: n.querySelector('name')?.textContent || null,
  })).filter((s) => Number.isFinite(s.lat) && Number.isFinite(s.lon));
  if (!stops.length) throw new Error('The GPX file holds no points.');
  return stops;
}
