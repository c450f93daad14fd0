// Nothing on the page moves under the pointer or covers another part: the
// buttons just pressed stay put when a route starts and its progress and
// suggested wait appear, and what floats over the map stays clear of the
// rest, at both window sizes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, checkAxe, LAYOUTS, useServices, startServer } from './harness.mjs';

let server, browser;
useServices((live) => ({ server, browser } = live));

// Three stops in Paris, far from a phone in London: starting asks, jumping
// there starts the route, and a suggested wait appears beside its progress.
const STOPS = [{ lat: 48.84, lon: 2.35, label: 'Start' }, { lat: 48.85, lon: 2.352, label: null }, { lat: 48.86, lon: 2.35, label: 'End' }];
const withStops = (p) => p.addInitScript((d) => {
  if (!sessionStorage.seeded) { localStorage.setItem('wandrel.route-draft', JSON.stringify(d)); sessionStorage.seeded = 1; }
}, { stops: STOPS });

const ROUTE_BUTTONS = ['route-start', 'route-preview', 'route-clear', 'route-save', 'gpx-export', 'gpx-open', 'pause', 'stop'];
const places = (page, ids) => page.evaluate((list) => Object.fromEntries(list.map((id) => {
  const r = document.getElementById(id).getBoundingClientRect();
  return [id, [r.left, r.top]];
})), ids);
// The buttons that moved by more than a pixel (scrolling snaps to whole pixels).
const moved = (from, to) => Object.keys(from).filter((id) => from[id].some((v, i) => Math.abs(v - to[id][i]) > 1))
  .map((id) => `${id} from ${from[id].map(Math.round)} to ${to[id].map(Math.round)}`);

for (const layout of LAYOUTS) {
  for (const colorScheme of ['dark', 'light']) {
    test(`in ${layout.name} (${colorScheme}) the route's buttons stay where they were pressed when the route starts`, async () => {
      await server.post('/api/stop', {});
      await server.post('/api/teleport', { lat: 51.5007, lon: -0.1246, label: null });
      const { page, close } = await openPage(browser, server.base, { viewport: layout.viewport, colorScheme, before: withStops });
      await page.locator('#link.live').waitFor();
      await until(async () => (await page.locator('#stops li').count()) === 3, 'the stops');
      await page.locator('#route-start').scrollIntoViewIfNeeded();
      const before = await places(page, ROUTE_BUTTONS);
      await page.locator('#route-start').click();
      await page.getByRole('group', { name: /^The first stop is/ }).getByRole('button', { name: 'Jump there' }).click();
      await page.locator('#progress-box').waitFor();
      await page.locator('#cooldown').waitFor();
      assert.deepEqual(moved(before, await places(page, ROUTE_BUTTONS)), [], 'the buttons once the route plays');
      await checkAxe(page, `a started route in ${layout.name}, ${colorScheme}`);

      // The progress above Stop goes when it is pressed.
      await page.locator('#stop').scrollIntoViewIfNeeded();
      const stop = await places(page, ['stop']);
      await page.locator('#stop').click();
      await page.locator('#progress-box').waitFor({ state: 'hidden' });
      assert.deepEqual(moved(stop, await places(page, ['stop'])), [], 'Stop once the route has gone');
      await close();
    });
  }
}

// Each pair of visible things over the map whose boxes meet: the hint, a
// failure, the offline notice, the playback bar and the map's controls.
const covered = (page) => page.evaluate(() => {
  const map = document.getElementById('map').getBoundingClientRect();
  const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const over = [...document.querySelectorAll('#map-hint, #toast, #offline, #playback, #map .leaflet-control')]
    .filter((el) => el.checkVisibility({ visibilityProperty: true }))
    .map((el) => [el.id || el.className.split(' ').slice(0, 2).join(' '), el.getBoundingClientRect()])
    .filter(([, r]) => meet(r, map));
  return over.flatMap(([a, ra], i) => over.slice(i + 1).filter(([, rb]) => meet(ra, rb)).map(([b]) => `${a} and ${b}`));
});

test('over the map, the first hint, a failure, the notices and the controls never cover one another', async () => {
  // A phone with no place yet, so the map says how to pick one.
  const fresh = await startServer();
  try {
    for (const layout of LAYOUTS) {
      const { page, close } = await openPage(browser, fresh.base, { viewport: layout.viewport });
      await page.locator('#link.live').waitFor();
      await page.locator('#map-hint').waitFor();
      assert.deepEqual(await covered(page), [], `the hint in ${layout.name}`);
      await page.locator('#route-preview').click();
      await page.locator('#toast', { hasText: 'A route needs at least two stops.' }).waitFor();
      assert.deepEqual(await covered(page), [], `a failure in ${layout.name}`);
      await checkAxe(page, `the hint and a failure in ${layout.name}`);
      await close();
    }
  } finally {
    fresh.stop();
  }
});

// The boxes of the visible marks of `css` on the map, with their words.
const marks = (page, css) => page.locator(css).evaluateAll((els) => els
  .filter((el) => el.checkVisibility())
  .map((el) => ({ text: el.textContent.trim(), ...el.getBoundingClientRect().toJSON() })));
const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
// The map at rest: no zoom under way, and what follows one (Leaflet ends a
// zoom a frame after its animation) done.
async function settled(page) {
  for (;;) {
    await until(async () => !(await page.locator('#map .leaflet-zoom-anim').count()), 'the map still');
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    if (!(await page.locator('#map .leaflet-zoom-anim').count())) return;
  }
}
const meeting = (list) => list.flatMap((a, i) => list.slice(i + 1).filter((b) => meet(a, b)).map((b) => `“${a.text}” and “${b.text}”`));

test('the names of favourites at one place, or close by, never cover one another, near or far', async () => {
  const fresh = await startServer();
  try {
    const names = ['Home', 'The office on the corner', 'Gym', 'Café'];
    await fresh.post('/api/favourites', { lat: 48.8584, lon: 2.2945, label: names[0] });
    await fresh.post('/api/favourites', { lat: 48.8584, lon: 2.2945, label: names[1] });
    // A few metres away: one place but at the closest zooms.
    await fresh.post('/api/favourites', { lat: 48.85842, lon: 2.29452, label: names[2] });
    // Apart close up, at one place from afar.
    await fresh.post('/api/favourites', { lat: 48.8572, lon: 2.2945, label: names[3] });
    for (const layout of LAYOUTS) {
      const { page, close } = await openPage(browser, fresh.base, { viewport: layout.viewport });
      await page.locator('#link.live').waitFor();
      await page.locator('#favourites li button.label', { hasText: names[0] }).click();
      const scale = page.locator('.leaflet-control-scale-line');
      await until(async () => / m$/.test(await scale.textContent()), 'the map close up');
      await settled(page);
      const map = await page.locator('#map').boundingBox();
      for (const zoom of ['near', 'far']) {
        // Four steps out, each one seen on the scale.
        for (let i = 0; zoom === 'far' && i < 4; i++) {
          const was = await scale.textContent();
          await page.locator('.leaflet-control-zoom-out').click();
          await until(async () => (await scale.textContent()) !== was, 'a step out');
          await settled(page);
        }
        const shown = await marks(page, '.base-label');
        assert.deepEqual(shown.map((m) => m.text).sort(), [...names].sort(), `the names ${zoom} in ${layout.name}`);
        assert.deepEqual(meeting(shown), [], `the names ${zoom} in ${layout.name}`);
        // Each stays by its place, within the map.
        const pins = await marks(page, '.fav-pin');
        for (const m of shown) {
          assert.ok(m.left >= map.x && m.right <= map.x + map.width && m.bottom <= map.y + map.height, `“${m.text}” in the map`);
          assert.ok(pins.some((p) => Math.abs(m.top - p.bottom) < 80 && Math.abs(m.left - p.right) < 40), `“${m.text}” by its pin`);
        }
      }
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        await checkAxe(page, `the names of favourites in ${layout.name}, ${colorScheme}`);
      }
      await close();
    }
  } finally {
    fresh.stop();
  }
});

// A track that starts at its first stop and ends at its last.
const STOPPING_GPX = `<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><rte>
  <rtept lat="45.76" lon="4.84"><name>Quay</name></rtept><rtept lat="45.77" lon="4.85"><name>Bridge</name></rtept></rte>
  <trk><name>Along the river</name><trkseg><trkpt lat="45.76" lon="4.84"/><trkpt lat="45.765" lon="4.842"/>
  <trkpt lat="45.77" lon="4.85"/></trkseg></trk></gpx>`;

test('a track\'s Start and End flags leave the pins of the stops there in sight and to be pressed', async () => {
  for (const layout of LAYOUTS) {
    const { page, close } = await openPage(browser, server.base, { viewport: layout.viewport });
    await page.locator('#link.live').waitFor();
    await page.locator('#route-clear').click();
    await page.locator('#gpx-import').setInputFiles({ name: 'river.gpx', mimeType: 'application/gpx+xml', buffer: Buffer.from(STOPPING_GPX) });
    await page.locator('#track-text', { hasText: 'Track “Along the river”' }).waitFor();
    await until(async () => (await page.locator('.stop-pin').count()) === 2, 'the stops\' pins');
    await settled(page);
    const flags = await marks(page, '.track-end');
    const pins = await marks(page, '.stop-pin');
    assert.deepEqual(flags.map((f) => f.text), ['Start', 'End']);
    assert.deepEqual([...meeting([...flags, ...pins])], [], `the flags and pins in ${layout.name}`);
    // Each flag stands over its own pin, and a press in the middle of a pin is the pin's.
    for (const [flag, pin] of [[flags[0], pins[0]], [flags[1], pins[1]]]) {
      assert.ok(flag.bottom <= pin.top && pin.top - flag.bottom < 12 && flag.left < pin.right && pin.left < flag.right,
        `${flag.text} ${JSON.stringify(flag)} over ${JSON.stringify(pin)}`);
      const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.leaflet-marker-icon')?.title,
        [(pin.left + pin.right) / 2, (pin.top + pin.bottom) / 2]);
      assert.match(hit ?? '', new RegExp(`^Stop ${pin.text}: `), `a press on stop ${pin.text} in ${layout.name}`);
    }
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await checkAxe(page, `a track's flags over its stops in ${layout.name}, ${colorScheme}`);
    }
    await close();
  }
});
