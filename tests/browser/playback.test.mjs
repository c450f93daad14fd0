// The playback bar over the map: whenever a route or the joystick moves or
// waits it shows what moves, how far and how long is left, the wait under
// way and the speed, with Pause and Stop, at both window sizes, clear of the
// map's controls and of the route's stops, and reachable from the keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, checkAxe, LAYOUTS, useServices } from './harness.mjs';

let server, browser;
useServices((live) => ({ server, browser } = live));

// From south to north: the northern stop is framed right under the bar.
const STOPS = [{ lat: 48.84, lon: 2.35, label: 'Start' }, { lat: 48.85, lon: 2.352, label: null }, { lat: 48.86, lon: 2.35, label: 'End' }];
const HERE = [48.8566, 2.3522];
const ROUTE = { mode: 'route', position: HERE, speed: 1.4, heading: 90, paused: false, loop: false,
  route: [[48.8566, 2.35], [48.8566, 2.36], [48.857, 2.37]], route_total: 1450, route_done: 150, segment: 0, eta_s: 929 };

const mover = async () => (await server.get('/api/state')).mover;

// What must stay in sight but is off the map, or under the bar or the map's
// notice (tiles are offline here): the map's controls and the stops.
const unseen = (page) => page.evaluate(() => {
  const map = document.getElementById('map').getBoundingClientRect();
  const over = ['playback', 'offline'].map((id) => document.getElementById(id)).filter((el) => el.checkVisibility({ visibilityProperty: true }))
    .map((el) => el.getBoundingClientRect());
  const under = (r) => over.some((o) => r.left < o.right && o.left < r.right && r.top < o.bottom && o.top < r.bottom);
  const off = (r) => r.left < map.left || r.right > map.right || r.top < map.top || r.bottom > map.bottom;
  return [...document.querySelectorAll('#map .leaflet-control, #map .stop-pin')]
    .filter((el) => under(el.getBoundingClientRect()) || off(el.getBoundingClientRect()))
    .map((el) => `${el.className || el.tagName} ${el.textContent}`);
});

for (const layout of LAYOUTS) {
  test(`in ${layout.name} a started route's bar floats over the map clear of its controls and stops, and pauses and stops it`, async () => {
    await server.post('/api/speed', { speed: 1.4 });
    const { page, close } = await openPage(browser, server.base, {
      viewport: layout.viewport,
      before: (p) => p.addInitScript((d) => localStorage.setItem('wandrel.route-draft', JSON.stringify(d)), { stops: STOPS }),
    });
    await page.locator('#link.live').waitFor();
    assert.equal(await page.locator('#playback').isVisible(), false, 'no bar while nothing moves');
    await page.locator('#route-start').click();
    const bar = page.getByRole('region', { name: 'What moves now' });
    await bar.waitFor();
    await bar.locator('#playback-text', { hasText: /^[\d.]+ k?m of [\d.]+ k?m left · .+ to go$/ }).waitFor();
    assert.equal(await page.locator('#playback-mode').textContent(), 'Route');
    assert.equal(await page.locator('#playback-speed').textContent(), '5.0 km/h');

    // Scrolled to the end of the panel, the bar is still in view, over the map.
    await page.locator('#panel').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    const box = await bar.boundingBox();
    const map = await page.locator('#map').boundingBox();
    assert.ok(box.x >= map.x && box.y >= map.y && box.x + box.width <= map.x + map.width && box.y + box.height <= map.y + map.height,
      `the bar ${JSON.stringify(box)} within the map ${JSON.stringify(map)}`);
    await page.locator('.stop-pin').nth(2).waitFor();
    // Once the map has come to rest on the route.
    let missed = [];
    await until(async () => (missed = await unseen(page)).length === 0, 'the route in view', 5000).catch(() => {});
    assert.deepEqual(missed, [], 'what the bar covers or the map leaves out');
    await checkAxe(page, `the playback bar in ${layout.name}`);

    await bar.getByRole('button', { name: 'Pause' }).click();
    await until(async () => (await mover()).paused === true, 'paused from the bar');
    assert.equal(await page.locator('#menu').isVisible(), false, 'a press on the bar is no click on the map');
    await bar.getByRole('button', { name: 'Resume' }).click();
    await until(async () => (await mover()).paused === false, 'resumed from the bar');
    await bar.getByRole('button', { name: 'Stop' }).click();
    await until(async () => (await mover()).mode === 'teleport', 'stopped from the bar');
    await bar.waitFor({ state: 'hidden' });
    await close();
  });
}

test('the bar says what moves, how far and how long is left, the wait under way and the speed', async () => {
  const base = await server.get('/api/state');
  const { page, play, close } = await openPage(browser, server.base, { socket: base });
  for (const c of [
    { name: 'a playing route', mover: ROUTE, mode: 'Route', state: 'moving', text: '1.3 km of 1.5 km left · 15 min 29 s to go', wait: '' },
    { name: 'a loop', mover: { ...ROUTE, loop: true }, mode: 'Route, looping', state: 'moving', text: '1.3 km of 1.5 km left · 15 min 29 s to go' },
    { name: 'a wait at a stop', mover: { ...ROUTE, waiting: { stop: 1, left_s: 25 } }, mode: 'Route', state: 'waiting',
      text: '1.3 km of 1.5 km left · 15 min 29 s to go', wait: 'waiting at stop 2 — 25 s' },
    { name: 'a paused route', mover: { ...ROUTE, paused: true, waiting: { stop: 1, left_s: 25 } }, mode: 'Route', state: 'paused',
      text: '1.3 km of 1.5 km left', wait: '', pause: 'Resume' },
    { name: 'the joystick', mover: { mode: 'joystick', position: HERE, speed: 2.8, heading: 270, paused: false, route: [], route_total: 0,
      route_done: 0, eta_s: null, steering: true }, mode: 'Joystick', state: 'moving', speed: '10.1 km/h', text: 'heading 270°',
      progress: false, head: 'Joystick moving · 10.1 km/h' },
    { name: 'the joystick that nothing steers', mover: { mode: 'joystick', position: HERE, speed: 2.8, heading: 270, paused: false, route: [],
      route_total: 0, route_done: 0, eta_s: null, steering: false }, mode: 'Joystick', state: '— at rest', speed: '10.1 km/h', text: '',
      progress: false, head: 'Joystick — at rest' },
    { name: 'standing after a teleport', mover: { mode: 'teleport', position: HERE, route: [], route_total: 0 }, shown: false },
    { name: 'nothing yet', mover: { mode: 'idle', position: null }, shown: false },
  ]) {
    play({ mover: c.mover });
    if (c.shown === false) {
      await page.locator('#playback').waitFor({ state: 'hidden' });
      continue;
    }
    await page.locator('#playback-mode', { hasText: new RegExp(`^${c.mode}$`) }).waitFor();
    await page.locator('#playback-state', { hasText: new RegExp(`^${c.state}$`) }).waitFor();
    assert.equal(await page.locator('#playback-text').textContent(), c.text, c.name);
    assert.equal(await page.locator('#playback-wait').textContent(), c.wait ?? '', c.name);
    assert.equal(await page.locator('#playback-speed').textContent(), c.speed ?? '5.0 km/h', c.name);
    assert.equal(await page.locator('#playback-progress').isVisible(), c.progress ?? true, c.name);
    assert.equal(await page.locator('#playback-pause').textContent(), c.pause ?? 'Pause', c.name);
    if (c.head) assert.equal(await page.locator('#playback .playback-head').innerText(), c.head, c.name);
  }
  await close();
});

test('the bar\'s buttons are reached with Tab, and Space on them pauses', async () => {
  await server.post('/api/route', { points: STOPS, speed: 1.4, loop: false });
  const { page, close } = await openPage(browser, server.base);
  await page.locator('#playback').waitFor();
  await page.locator('#search').focus();
  const reached = await until(async () => {
    await page.keyboard.press('Tab');
    return page.evaluate(() => document.activeElement?.id === 'playback-pause');
  }, 'the bar\'s Pause by Tab', 20000);
  assert.ok(reached);
  await page.keyboard.press('Space');
  await until(async () => (await mover()).paused === true, 'paused by Space on the bar\'s button');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'playback-stop');
  await page.keyboard.press('Enter');
  await until(async () => (await mover()).mode === 'teleport', 'stopped by the bar\'s Stop');
  await close();
});

for (const colorScheme of ['dark', 'light']) for (const layout of LAYOUTS) {
  test(`in ${layout.name} with a ${colorScheme} system the bar with a wait under way is clean for axe-core`, async () => {
    const base = await server.get('/api/state');
    const { page, play, close } = await openPage(browser, server.base, { socket: base, viewport: layout.viewport, colorScheme });
    play({ mover: { ...ROUTE, waiting: { stop: 1, left_s: 25 }, pace_variation: 0.1 } });
    await page.locator('#playback-wait', { hasText: 'waiting at stop 2 — 25 s' }).waitFor();
    await checkAxe(page, `the bar in ${layout.name}, ${colorScheme}`);
    await close();
  });
}
