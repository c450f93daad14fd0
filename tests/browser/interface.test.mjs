// The web interface in a real browser (Debian's Chromium) against the demo
// server, with fake place-search and route services on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, startServer, startFakeServices, launch, until, checkAxe, answerName } from './harness.mjs';

let server, fakes, browser, page, base;
const consoleErrors = [];
const SHOTS = process.env.WANDREL_SCREENSHOTS || path.join(ROOT, 'build', 'screenshots');

const state = async () => (await fetch(`${base}/api/state`)).json();
const store = async () => (await fetch(`${base}/api/store`)).json();

before(async () => {
  fakes = await startFakeServices();
  server = await startServer({ services: fakes.url });
  base = server.base;
  browser = await launch();
  // The README's pictures show the page as a dark system shows it.
  page = await browser.newPage({ viewport: { width: 1280, height: 820 }, bypassCSP: true, colorScheme: 'dark' });
  page.setDefaultTimeout(10000);
  // Nothing leaves the machine: map tiles fail, as they do offline.
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  page.on('pageerror', (err) => consoleErrors.push(String(err)));
  // Map tiles are refused on purpose, and a 400 is a failure the page shows
  // in its toast; any other console error is a fault.
  page.on('console', (msg) => {
    const text = `${msg.text()} ${msg.location().url}`;
    if (msg.type() === 'error' && !/tile\.openstreetmap|ERR_FAILED|status of 400/.test(text)) consoleErrors.push(msg.text());
  });
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.goto(base);
  await page.locator('#link.live').waitFor();
});

after(async () => {
  await browser?.close();
  server?.stop();
  fakes?.close();
});

test('shows the live demo state, the presets and an offline map', async () => {
  assert.deepEqual(consoleErrors, []);
  await page.locator('#demo').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#presets button').count(), 5);
  await page.locator('#offline').waitFor({ state: 'visible' });
  // The demo reads as demo: no stand-in phone posing as connected, no
  // controls for a phone that is not there, and the way to a real one.
  assert.equal(await page.locator('#device-status').textContent(), 'Demo mode: no phone is used.');
  assert.doesNotMatch(await page.locator('#panel').innerText(), /connected: demo|iOS demo/i);
  assert.match(await page.locator('#demo-phone').innerText(), /without --demo.*make run.*cable.*unlock/s);
  for (const id of ['#connect', '#device-list', '#setup-open', '#setup']) assert.ok(await page.locator(id).isHidden(), id);
});

test('typed coordinates teleport from the search box', async () => {
  await page.fill('#search', '48.8566, 2.3522');
  await page.press('#search', 'Enter');
  await page.locator('#results li', { hasText: '48.856600, 2.352200' }).click();
  await until(async () => (await state()).mover.mode === 'teleport', 'the teleport');
  assert.deepEqual((await state()).mover.position, [48.8566, 2.3522]);
  await until(async () => (await page.locator('#mover-status').textContent()).includes('48.85660, 2.35220'), 'the render');
  await until(async () => (await store()).history[0]?.label === '48.856600, 2.352200', 'the history entry');
});

test('a click on the map teleports there or adds stops, and a route starts', async () => {
  const map = page.locator('#map');
  const box = await map.boundingBox();
  const before = (await store()).history.length;
  await page.mouse.click(box.x + box.width / 2 + 40, box.y + box.height / 2 - 40);
  await page.locator('#menu button[data-action="teleport"]').click();
  await until(async () => (await store()).history.length === before + 1, 'the history entry of the click');
  const clicked = (await state()).mover.position;
  assert.notDeepEqual(clicked, [48.8566, 2.3522], 'the phone moved to the clicked place');
  await until(async () => (await page.locator('#mover-status').textContent()).includes(clicked[0].toFixed(5)), 'the marker');

  await page.mouse.click(box.x + box.width / 2 + 80, box.y + box.height / 2);
  await page.locator('#menu button[data-action="stop"]').click();
  await page.mouse.click(box.x + box.width / 2 - 80, box.y + box.height / 2 + 40);
  await page.locator('#menu button[data-action="stop"]').click();
  assert.equal(await page.locator('#stops li').count(), 2);
  await page.locator('#route-start').click();
  await until(async () => (await state()).mover.mode === 'route', 'the route');
  assert.equal((await state()).mover.route.length, 2);
  await until(async () => (await store()).history[0]?.label.startsWith('Route to '), 'the route in the history');

  // Along roads: the snapped line plays and the progress bar moves on.
  await page.locator('#follow-roads').check();
  await page.locator('#route-preview').click();
  assert.ok(await page.locator('#toast').isHidden(), 'the preview succeeded');
  await page.locator('#route-start').click();
  await until(async () => (await state()).mover.route.length === 3 || (await state()).mover.route[0]?.[0] === 48.85, 'the road route');
  await page.locator('#progress-box').waitFor({ state: 'visible' });
  const first = Number(await page.locator('#progress').getAttribute('value') ?? 0);
  await until(async () => (await page.locator('#progress').evaluate((p) => p.value)) > first, 'the progress bar', 5000);
  await page.screenshot({ path: path.join(SHOTS, 'route.png') });
  await checkAxe(page, 'a playing route');

  await page.locator('#pause').click();
  await until(async () => (await state()).mover.paused === true, 'the pause');
  await page.locator('#stop').click();
  await until(async () => (await state()).mover.mode === 'teleport', 'the stop');
});

test('speed presets and the joystick keys steer the phone', async () => {
  await page.locator('#presets button', { hasText: 'drive' }).click();
  await until(async () => (await state()).mover.speed === 13, 'the drive speed');
  await page.locator('#joystick-start').click();
  await until(async () => (await state()).mover.mode === 'joystick', 'the joystick', 5000);
  await page.locator('#pad').waitFor({ state: 'visible' });
  await page.locator('body').click({ position: { x: 5, y: 5 } }).catch(() => {});
  await page.keyboard.down('ArrowRight');
  await until(async () => (await state()).mover.heading === 90, 'heading east');
  await page.keyboard.up('ArrowRight');
  await page.keyboard.down('KeyS');
  await until(async () => (await state()).mover.heading === 180, 'heading south');
  const from = (await state()).mover.position;
  await until(async () => (await state()).mover.position[0] < from[0] - 1e-5, 'the position moving south', 5000);
  await page.keyboard.up('KeyS');
  await page.locator('#stop').click();
});

test('a place on the map is saved as a named favourite and deleted again', async () => {
  const box = await page.locator('#map').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + 120);
  await page.locator('#menu button[data-action="favourite"]').click();
  await page.locator('#favourites li', { hasText: 'Test Place' }).waitFor();
  assert.equal((await store()).favourites[0].label, 'Test Place');
  const fav = (await store()).favourites[0];
  await page.locator('#favourites li', { hasText: 'Test Place' }).locator('button.label').click();
  await until(async () => (await state()).mover.position?.[0] === fav.lat, 'the teleport to the favourite');
  await page.locator('#favourites li', { hasText: 'Test Place' }).locator('button[title="Delete"]').click();
  await until(async () => (await store()).favourites.length === 0, 'the deletion');
});

test('stops are saved as a route, loaded back, exported and imported as GPX', async () => {
  assert.ok(await page.locator('#stops li').count() >= 2);
  await page.locator('#route-save').click();
  await answerName(page, 'Evening walk');
  await until(async () => (await store()).routes[0]?.name === 'Evening walk', 'the saved route');
  const saved = (await store()).routes[0].points;

  await page.locator('#route-clear').click();
  assert.equal(await page.locator('#stops li').count(), 0);
  await page.locator('#saved-routes').evaluate((el) => { el.closest('details').open = true; });
  await page.locator('#saved-routes li', { hasText: 'Evening walk' }).locator('button.label').click();
  assert.equal(await page.locator('#stops li').count(), saved.length);

  const downloaded = page.waitForEvent('download');
  await page.locator('#gpx-export').click();
  const gpx = fs.readFileSync(await (await downloaded).path(), 'utf8');
  assert.equal((gpx.match(/<wpt /g) || []).length, saved.length);

  // A file with names comes back as labelled stops.
  const named = gpx.replace(/(<wpt [^>]*>\s*)<name>[^<]*<\/name>/, '$1<name>Café &amp; bar</name>');
  await page.locator('#route-clear').click();
  await page.locator('#gpx-import').setInputFiles({ name: 'walk.gpx', mimeType: 'application/gpx+xml', buffer: Buffer.from(named) });
  await page.getByRole('dialog').getByRole('button', { name: 'Route stops' }).click();
  await until(async () => (await page.locator('#stops li').count()) === saved.length, 'the imported stops');
  assert.equal(await page.locator('#stops li').first().locator('button.label').textContent(), 'Café & bar');

  await page.locator('#saved-routes li', { hasText: 'Evening walk' }).locator('button[title="Delete"]').click();
  await until(async () => (await store()).routes.length === 0, 'the deleted route');
});

test('a server failure is shown to the user', async () => {
  await page.locator('#restore').click();  // demo mode: fine
  await page.evaluate(() => fetch('/api/disconnect', { method: 'POST' }));
  await until(async () => (await state()).mover.position === null, 'the disconnect');
  await page.locator('#joystick-start').click();
  await page.locator('#toast', { hasText: 'Teleport somewhere first, then use the joystick.' }).waitFor();
  await page.screenshot({ path: path.join(SHOTS, 'error.png') });
  await checkAxe(page, 'a failure in the toast');
  assert.deepEqual(consoleErrors, []);
});

// The README's picture: a drive across France played over the world map the
// page draws itself, since map tiles never load here.
test('a long route plays over the map drawn without internet', async () => {
  for (const [label, lat, lon] of [['Paris', 48.8566, 2.3522], ['Lyon', 45.764, 4.8357], ['Bordeaux', 44.8378, -0.5792],
    ['Brussels', 50.8503, 4.3517], ['Geneva', 46.2044, 6.1432]]) {
    const r = await fetch(`${base}/api/favourites`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ label, lat, lon }) });
    assert.equal(r.status, 200, label);
  }
  await page.locator('#favourites li', { hasText: 'Geneva' }).waitFor();
  await page.locator('#route-clear').click();
  await page.locator('#follow-roads').uncheck();
  for (const stop of ['48.8566, 2.3522', '47.322, 5.0415', '45.764, 4.8357', '43.2965, 5.3698']) {
    await page.fill('#search', stop);
    await page.locator('#results li').first().getByRole('button', { name: 'Add as route stop' }).click();
  }
  assert.equal(await page.locator('#stops li').count(), 4);
  await page.locator('#presets button', { hasText: 'fast' }).click();
  await page.locator('#route-start').click();
  await until(async () => (await state()).mover.mode === 'route', 'the route');
  await page.locator('#playback').waitFor({ state: 'visible' });
  await until(async () => (await page.locator('path.base-land').count()) > 0, 'the countries drawn');
  await until(async () => (await state()).mover.route_done > 100, 'the phone on its way');
  await page.locator('#search').fill('');
  await page.screenshot({ path: path.join(SHOTS, 'map.png') });
  await page.locator('#stop').click();
  await until(async () => (await state()).mover.mode === 'teleport', 'the stop');
  assert.deepEqual(consoleErrors, []);
});
