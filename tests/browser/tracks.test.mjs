// GPX and KML files in and out of the route builder: a track comes in as one
// line with its times, waypoints as stops or favourites as the user says, a
// route being built is replaced only when asked, and a route goes out as the
// line it plays with its stops as waypoints. At both window sizes, against a
// demo server with a fake route service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openPage, until, checkAxe, LAYOUTS, useServices, jumpingSession } from './harness.mjs';

let server, fakes, browser;
const T0 = Date.parse('2024-05-01T07:00:00Z') / 1000;
const STOPS = [{ lat: 48.8566, lon: 2.35, label: 'Start' }, { lat: 48.8566, lon: 2.36, label: null },
  { lat: 48.857, lon: 2.37, label: 'End' }];
// A name that would run if it were ever taken as markup.
const TRAP = '<img src=x onerror="window.injected=1">';

// Two segments of one track, a point without a time, and two waypoints.
const LOOP_GPX = `<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="a watch" xmlns="http://www.topografix.com/GPX/1/1">
  <metadata><name>Sunday loop</name></metadata>
  <wpt lat="48.851" lon="2.351"><name>Bakery</name></wpt>
  <wpt lat="48.853" lon="2.353"><name>${TRAP.replace(/</g, '&lt;').replace(/>/g, '&gt;')}</name></wpt>
  <trk><name>Recorded</name>
    <trkseg>
      <trkpt lat="48.85" lon="2.35"><ele>35</ele><time>2024-05-01T07:00:00Z</time></trkpt>
      <trkpt lat="48.851" lon="2.351"><time>2024-05-01T07:01:00Z</time></trkpt>
      <trkpt lat="48.852" lon="2.352"></trkpt>
    </trkseg>
    <trkseg>
      <trkpt lat="48.853" lon="2.353"><time>2024-05-01T07:03:00Z</time></trkpt>
      <trkpt lat="48.854" lon="2.354"><time>2024-05-01T07:04:00Z</time></trkpt>
    </trkseg>
  </trk>
</gpx>`;
const LOOP_LINE = [[48.85, 2.35], [48.851, 2.351], [48.852, 2.352], [48.853, 2.353], [48.854, 2.354]];
const LOOP_TIMES = [T0, T0 + 60, null, T0 + 180, T0 + 240];
const LOOP_WAYPOINTS = [{ lat: 48.851, lon: 2.351, label: 'Bakery' }, { lat: 48.853, lon: 2.353, label: TRAP }];

const CANAL_KML = `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><name>Canal walk</name>
  <Placemark><name>Lock 3</name><Point><coordinates>2.36,48.86,0</coordinates></Point></Placemark>
  <Placemark><name>Towpath</name><LineString><coordinates>
    2.35,48.85,0 2.355,48.855,0
    2.36,48.86,0
  </coordinates></LineString></Placemark>
</Document></kml>`;

const RIDE_KML = `<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:gx="http://www.google.com/kml/ext/2.2">
  <Placemark><name>Ride</name><gx:Track>
    <when>2024-05-01T07:00:00Z</when><when>2024-05-01T07:00:30Z</when>
    <gx:coord>2.35 48.85 35</gx:coord><gx:coord>2.351 48.851 36</gx:coord>
  </gx:Track></Placemark></kml>`;

const ROUTE_GPX = `<gpx xmlns="http://www.topografix.com/GPX/1/1"><rte><name>Errands</name>
  <rtept lat="48.86" lon="2.34"><name>Post office</name></rtept><rtept lat="48.87" lon="2.33"><name>Market</name></rtept></rte></gpx>`;

useServices((live) => ({ server, fakes, browser } = live));

// A page whose route being built holds `draft`, with every route it starts
// as sent and as the server answered it.
async function builder(viewport, draft = { stops: [] }) {
  const started = [];
  const opened = await openPage(browser, server.base, {
    viewport,
    async before(p) {
      await p.addInitScript((d) => { if (!sessionStorage.seeded) { localStorage.setItem('wandrel.route-draft', JSON.stringify(d)); sessionStorage.seeded = 1; } }, draft);
      await jumpingSession(p);
      await p.route('**/api/route', async (route) => {
        const res = await route.fetch();
        started.push({ body: route.request().postDataJSON(), status: res.status() });
        await route.fulfill({ response: res });
      });
    },
  });
  await opened.page.locator('#link.live').waitFor();
  return { ...opened, started };
}

const load = (page, name, text) => page.locator('#gpx-import').setInputFiles({ name, mimeType: 'application/octet-stream', buffer: Buffer.from(text) });
const stopLabels = (page) => page.locator('#stops li button.label').allTextContents();
const favouriteLabels = async () => (await server.get('/api/store')).favourites.map((f) => f.label);

// The route as the page starts it: its line, times and stops.
async function startedWith(page, started) {
  await page.locator('#route-start').click();
  await until(() => started.length, 'the route started');
  const { body, status } = started.shift();
  assert.equal(status, 200);
  await server.post('/api/stop');
  return { line: body.line, times: body.times, points: body.points };
}

// A GPX file as the page reads it back: its name, waypoints and track.
const readGpx = (page, text) => page.evaluate((t) => {
  const doc = new DOMParser().parseFromString(t, 'application/xml');
  const ns = 'http://www.topografix.com/GPX/1/1';
  const name = (el) => [...el.children].find((c) => c.localName === 'name')?.textContent ?? null;
  const at = (el) => [Number(el.getAttribute('lat')), Number(el.getAttribute('lon'))];
  return {
    root: doc.documentElement.namespaceURI === ns && doc.documentElement.localName,
    name: name(doc.getElementsByTagNameNS(ns, 'metadata')[0]),
    track: name(doc.getElementsByTagNameNS(ns, 'trk')[0]),
    waypoints: [...doc.getElementsByTagNameNS(ns, 'wpt')].map((w) => [...at(w), name(w)]),
    line: [...doc.getElementsByTagNameNS(ns, 'trkpt')].map(at),
    times: [...doc.getElementsByTagNameNS(ns, 'trkpt')].map((p) => p.getElementsByTagNameNS(ns, 'time')[0]?.textContent ?? null),
  };
}, text);

async function exported(page) {
  const download = page.waitForEvent('download');
  await page.locator('#gpx-export').click();
  const file = await download;
  return { fileName: file.suggestedFilename(), text: fs.readFileSync(await file.path(), 'utf8') };
}

for (const layout of LAYOUTS) {
  test(`in ${layout.name} a file comes in as one route: a track as its line, waypoints where the user says`, async () => {
    for (const c of [
      { name: 'a GPX track with waypoints as stops', file: 'loop.gpx', text: LOOP_GPX, answer: 'Route stops',
        asked: '“loop.gpx” holds 2 waypoints. Add them as:', info: 'Track “Sunday loop”: 5 points, recorded over 4 min',
        stops: ['Bakery', TRAP], route: { line: LOOP_LINE, times: LOOP_TIMES, points: LOOP_WAYPOINTS } },
      { name: 'a GPX track with waypoints as favourites', file: 'loop.gpx', text: LOOP_GPX, answer: 'Favourites',
        info: 'Track “Sunday loop”: 5 points, recorded over 4 min', favourites: ['Bakery', TRAP],
        stops: [], route: { line: LOOP_LINE, times: LOOP_TIMES, points: [] } },
      { name: 'a GPX track whose question was cancelled', file: 'loop.gpx', text: LOOP_GPX, answer: 'Cancel', stops: [] },
      { name: 'a KML line with a placemark', file: 'canal.kml', text: CANAL_KML, answer: 'Route stops',
        asked: '“canal.kml” holds 1 waypoint. Add it as:', info: 'Track “Canal walk”: 3 points', stops: ['Lock 3'],
        route: { line: [[48.85, 2.35], [48.855, 2.355], [48.86, 2.36]], times: undefined, points: [{ lat: 48.86, lon: 2.36, label: 'Lock 3' }] } },
      { name: 'a timed KML track', file: 'ride.kml', text: RIDE_KML, info: 'Track “Ride”: 2 points, recorded over 30 s', stops: [],
        route: { line: [[48.85, 2.35], [48.851, 2.351]], times: [T0, T0 + 30], points: [] } },
      { name: 'a GPX route', file: 'errands.gpx', text: ROUTE_GPX, stops: ['Post office', 'Market'],
        route: { line: undefined, times: undefined, points: [{ lat: 48.86, lon: 2.34, label: 'Post office' }, { lat: 48.87, lon: 2.33, label: 'Market' }] } },
      { name: 'a web page', file: 'page.gpx', text: '<html><body>GPX</body></html>', error: 'That file is neither a GPX nor a KML file.', stops: [] },
      { name: 'a broken file', file: 'broken.kml', text: '<kml><Placemark>', error: 'That file could not be read: it is not a GPX or KML file.', stops: [] },
      { name: 'a GPX file without points', file: 'empty.gpx', text: '<gpx><trk><trkseg/></trk></gpx>', error: 'The file holds no points.', stops: [] },
    ]) {
      const { page, started, close } = await builder(layout.viewport);
      const favouritesBefore = await favouriteLabels();
      await load(page, c.file, c.text);
      if (c.answer) {
        const dialog = page.getByRole('dialog');
        await dialog.waitFor();
        if (c.asked) assert.equal(await dialog.getByRole('paragraph').textContent(), c.asked, c.name);
        if (c.answer === 'Favourites') await checkAxe(page, `the waypoint question in ${layout.name}`);
        await dialog.getByRole('button', { name: c.answer }).click();
        await dialog.waitFor({ state: 'hidden' });
      }
      if (c.error) await page.locator('#toast', { hasText: c.error }).waitFor();
      if (c.info) await page.locator('#track-text', { hasText: c.info }).waitFor();
      else await until(async () => (await stopLabels(page)).length === c.stops.length, `the stops of ${c.name}`);
      assert.equal(await page.locator('#track-info').isVisible(), Boolean(c.info), c.name);
      assert.deepEqual(await stopLabels(page), c.stops, c.name);
      if (c.favourites) {
        await until(async () => (await favouriteLabels()).length === favouritesBefore.length + c.favourites.length, 'the new favourites');
        const added = (await favouriteLabels()).filter((l) => !favouritesBefore.includes(l)).map((l) => l.replace(/ \(\d+\)$/, ''));
        assert.deepEqual(added.sort(), [...c.favourites].sort(), c.name);
        await page.locator('#favourites li', { hasText: 'Bakery' }).first().waitFor();
      } else {
        assert.deepEqual(await favouriteLabels(), favouritesBefore, `no favourites from ${c.name}`);
      }
      if (c.route) assert.deepEqual(await startedWith(page, started), c.route, c.name);
      assert.equal(await page.evaluate(() => window.injected), undefined, `nothing from ${c.name} ran`);
      assert.equal(await page.locator('#panel img, #favourites img, #stops img').count(), 0);
      if (c.info) await checkAxe(page, `${c.name} in ${layout.name}`);
      await close();
    }
  });

  test(`in ${layout.name} a file replaces the route being built only when the user says so`, async () => {
    for (const c of [
      { answer: 'Cancel', stops: ['Start', '48.85660, 2.36000', 'End'], track: false },
      { answer: 'Escape', stops: ['Start', '48.85660, 2.36000', 'End'], track: false },
      { answer: 'Replace it', stops: [], track: true },
    ]) {
      const { page, close } = await builder(layout.viewport, { stops: STOPS });
      await load(page, 'ride.kml', RIDE_KML);
      const dialog = page.getByRole('dialog', { name: 'Replace the route being built with the one from “ride.kml”?' });
      await dialog.waitFor();
      if (c.answer === 'Escape') await page.keyboard.press('Escape');
      else await dialog.getByRole('button', { name: c.answer }).click();
      await dialog.waitFor({ state: 'hidden' });
      await until(async () => (await page.locator('#track-info').isVisible()) === c.track, `the track after ${c.answer}`);
      assert.deepEqual(await stopLabels(page), c.stops, c.answer);
      await close();
    }
  });

  test(`in ${layout.name} a route goes out as the line it plays with its stops as waypoints, named after it, and comes back the same`, async () => {
    const straight = STOPS.map((s) => [s.lat, s.lon]);
    const waypoints = STOPS.map((s, i) => [s.lat, s.lon, s.label ?? `Stop ${i + 1}`]);
    for (const c of [
      { name: 'straight lines', draft: { stops: STOPS }, file: 'Wandrel route.gpx', line: straight, waypoints },
      // The fake route service draws this road line, whatever the stops.
      { name: 'roads', draft: { stops: STOPS, follow_roads: true }, file: 'Wandrel route.gpx', line: [[48.85, 2.35], [48.86, 2.36]], waypoints },
      { name: 'a recorded track', import: LOOP_GPX, file: 'Sunday loop.gpx', line: LOOP_LINE,
        times: ['2024-05-01T07:00:00.000Z', '2024-05-01T07:01:00.000Z', null, '2024-05-01T07:03:00.000Z', '2024-05-01T07:04:00.000Z'],
        waypoints: LOOP_WAYPOINTS.map((w) => [w.lat, w.lon, w.label]), title: 'Sunday loop' },
    ]) {
      const { page, started, close } = await builder(layout.viewport, c.draft);
      if (c.import) {
        await load(page, 'loop.gpx', c.import);
        await page.getByRole('dialog').getByRole('button', { name: 'Route stops' }).click();
        await page.locator('#track-info').waitFor();
      }
      const before = await startedWith(page, started);
      const { fileName, text } = await exported(page);
      assert.equal(fileName, c.file, c.name);
      const gpx = await readGpx(page, text);
      const title = c.title ?? 'Wandrel route';
      assert.deepEqual(gpx, { root: 'gpx', name: title, track: title, waypoints: c.waypoints, line: c.line,
        times: c.times ?? c.line.map(() => null) }, c.name);

      // Back in, as a track with its waypoints as stops: the same line, times and stops.
      await load(page, fileName, text);
      await page.getByRole('dialog').getByRole('button', { name: 'Route stops' }).click();
      await page.getByRole('dialog', { name: /^Replace the route being built/ }).getByRole('button', { name: 'Replace it' }).click();
      await page.locator('#track-info').waitFor();
      const again = await startedWith(page, started);
      assert.deepEqual(again.line, c.line, c.name);
      assert.deepEqual(again.points.map((p) => [p.lat, p.lon]), before.points.map((p) => [p.lat, p.lon]), c.name);
      if (c.import) assert.deepEqual(again, before, 'a track comes back as it went out');
      await close();
    }
  });
}

// The history records a route where it ends as soon as it starts: its label
// says where the route goes, and a track's says which track it was, never
// the name of a waypoint somewhere along it.
test('a route is in the history as the way to its end, and a track under its own name at the track\'s end', async () => {
  for (const c of [
    { name: 'stops', draft: { stops: STOPS }, label: 'Route to End', at: [48.857, 2.37] },
    { name: 'unnamed last stop', draft: { stops: STOPS.slice(0, 2) }, label: 'Route to 48.85660, 2.36000', at: [48.8566, 2.36] },
    { name: 'a track with its waypoints as stops', draft: { stops: [] }, import: LOOP_GPX, label: 'Sunday loop', at: LOOP_LINE.at(-1) },
  ]) {
    await fetch(`${server.base}/api/history`, { method: 'DELETE' });
    const { page, started, close } = await builder(LAYOUTS[0].viewport, c.draft);
    if (c.import) {
      await load(page, 'loop.gpx', c.import);
      await page.getByRole('dialog').getByRole('button', { name: 'Route stops' }).click();
      await page.locator('#track-info').waitFor();
    }
    await startedWith(page, started);
    const [entry] = (await server.get('/api/store')).history;
    assert.equal(entry.label, c.label, c.name);
    assert.deepEqual([entry.lat, entry.lon], c.at, c.name);
    const shown = page.locator('#history li button.label').first();
    await until(async () => (await shown.textContent())?.startsWith(`${c.label} · `), `"${c.label}" in the history for ${c.name}`);
    await close();
  }
});
