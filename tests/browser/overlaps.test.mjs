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
