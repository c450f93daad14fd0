// The map frames the work: a previewed, imported or saved route comes into
// view whole, a preview says how long the route is and what it will take,
// a track shows where it starts and ends, the map has a scale, a button that
// brings the phone back, the coordinates under the pointer that a press
// copies, and it takes a track file dropped on it. At both window sizes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, checkAxe, LAYOUTS, useServices, jumpingSession } from './harness.mjs';

let server, browser;
useServices((live) => ({ server, browser } = live));

// Along one meridian, a hundredth of a degree apart: 1.1 km in all.
const NORTHWARD = [{ lat: 48.85, lon: 2.35, label: 'Start' }, { lat: 48.855, lon: 2.35, label: null }, { lat: 48.86, lon: 2.35, label: 'End' }];
// Far from where the page opens, so that only a framing brings it into view.
const FAR = [{ lat: 45.75, lon: 4.83, label: 'Lyon' }, { lat: 45.77, lon: 4.86, label: null }];
const WALK_GPX = `<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><name>Riverside</name><trkseg>
  <trkpt lat="45.76" lon="4.84"><time>2024-05-01T07:00:00Z</time></trkpt>
  <trkpt lat="45.765" lon="4.84"><time>2024-05-01T07:02:00Z</time></trkpt>
  <trkpt lat="45.77" lon="4.84"><time>2024-05-01T07:04:00Z</time></trkpt></trkseg></trk></gpx>`;

async function builder(viewport, draft = { stops: [] }, options = {}, track = null) {
  const opened = await openPage(browser, server.base, {
    viewport,
    async before(p) {
      await p.addInitScript(([d, o, t]) => {
        localStorage.setItem('wandrel.route-draft', JSON.stringify(d));
        localStorage.setItem('wandrel.route-options', JSON.stringify(o));
        localStorage.setItem('wandrel.route-track', JSON.stringify(t));
      }, [draft, options, track]);
      await jumpingSession(p);
    },
  });
  await opened.page.locator('#link.live').waitFor();
  return opened;
}

// The boxes of `css` on the page once the map stands still.
async function boxes(page, css) {
  await until(async () => !(await page.locator('#map .leaflet-zoom-anim').count()), 'the map still');
  await page.waitForTimeout(300);
  return page.locator(css).evaluateAll((els) => els.map((el) => el.getBoundingClientRect().toJSON()));
}

// What keeps the marks of `css` from being framed: each must lie within the
// map and clear of the bar's room, and together they must fill a good part
// of the map, not merely be somewhere in view.
async function unframed(page, css) {
  const map = (await page.locator('#map').boundingBox());
  const bar = await page.locator('#playback').evaluate((el) => el.getBoundingClientRect().bottom);
  const found = await page.locator(css).evaluateAll((els) => els.map((el) => el.getBoundingClientRect().toJSON()));
  if (found.length < 2) return [`${found.length} marks`];
  const problems = found.filter((b) => !(b.left >= map.x && b.right <= map.x + map.width && b.top >= bar && b.bottom <= map.y + map.height))
    .map((b) => `${JSON.stringify(b)} outside ${JSON.stringify(map)} or above ${bar}`);
  const spread = Math.max((Math.max(...found.map((b) => b.right)) - Math.min(...found.map((b) => b.left))) / map.width,
    (Math.max(...found.map((b) => b.bottom)) - Math.min(...found.map((b) => b.top))) / map.height);
  if (spread <= 0.3) problems.push(`the marks span ${spread.toFixed(2)} of the map`);
  return problems;
}
// Once the map has come to rest.
async function framed(page, css, what) {
  let problems = [];
  await until(async () => (problems = await unframed(page, css)).length === 0, what, 5000).catch(() => {});
  assert.deepEqual(problems, [], what);
}

const dropOnMap = (page, name, text) => page.locator('#map').evaluate((map, [n, t]) => {
  const carried = new DataTransfer();
  carried.items.add(new File([t], n));
  for (const type of ['dragenter', 'dragover', 'drop']) {
    map.dispatchEvent(new DragEvent(type, { dataTransfer: carried, bubbles: true, cancelable: true }));
  }
}, [name, text]);

test('a preview says how long the route is and how long it takes at the speed in use, with its waits', async () => {
  await server.post('/api/speed', { speed: 1.4 });
  for (const c of [
    { name: 'two stops', stops: [NORTHWARD[0], NORTHWARD[2]], said: 'The route is 1.1 km: about 13 min 14 s at 5.0 km/h.' },
    { name: 'a wait at the stop between', stops: NORTHWARD, options: { wait_s: '30' },
      said: 'The route is 1.1 km: about 13 min 44 s at 5.0 km/h, with a wait of 30 s.' },
    { name: 'waits within a range', stops: NORTHWARD, options: { wait_s: '30', wait_max_s: '90' },
      said: 'The route is 1.1 km: from 13 min 44 s to 14 min 44 s at 5.0 km/h, with a wait of 30 s to 1 min 30 s.' },
    { name: 'a loop, which also waits where it turns', stops: NORTHWARD, loop: true, options: { wait_s: '30' },
      said: 'The route is 1.1 km each way: about 14 min 14 s each way at 5.0 km/h, with 2 waits of 30 s. '
        + 'A loop goes back and forth until it is stopped.' },
    { name: 'a track played twice as fast as recorded', stops: [NORTHWARD[0]], options: { recorded: true, time_scale: '2' },
      track: { line: [[48.85, 2.35], [48.86, 2.35]], times: [0, 240] },
      said: 'The route is 1.1 km: about 2 min at 2 times the recorded pace.' },
  ]) {
    const { page, close } = await builder(LAYOUTS[0].viewport, { stops: c.stops, loop: c.loop === true }, c.options ?? {}, c.track ?? null);
    await page.locator('#route-preview').click();
    await page.locator('#route-summary', { hasText: /\S/ }).waitFor();
    assert.equal(await page.locator('#route-summary').textContent(), c.said, c.name);
    // A change to how the route plays, or to its stops, leaves no word of the old one.
    await page.locator('#loop').click();
    await until(async () => (await page.locator('#route-summary').textContent()) === '', `the summary of ${c.name} gone with the loop`);
    await page.locator('#route-preview').click();
    await page.locator('#route-summary', { hasText: /\S/ }).waitFor();
    await page.locator('#stops li').first().getByRole('button', { name: /^Remove/ }).click();
    await until(async () => (await page.locator('#route-summary').textContent()) === '', `the summary of ${c.name} gone`);
    await close();
  }
});

for (const layout of LAYOUTS) {
  test(`in ${layout.name} a preview, an imported track and a saved route are framed whole`, async () => {
    const { page, close } = await builder(layout.viewport, { stops: FAR });
    await page.locator('#route-preview').click();
    await framed(page, '.stop-pin', 'the previewed stops');

    await page.locator('#route-clear').click();
    await page.locator('#gpx-import').setInputFiles({ name: 'riverside.gpx', mimeType: 'application/gpx+xml', buffer: Buffer.from(WALK_GPX) });
    await page.locator('#track-text', { hasText: 'Track “Riverside”: 3 points, recorded over 4 min, 1.1 km long' }).waitFor();
    await framed(page, '.track-end', 'the track\'s ends');
    assert.deepEqual(await page.locator('.track-end').allTextContents(), ['Start', 'End']);
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await checkAxe(page, `an imported track on the map in ${layout.name}, ${colorScheme}`);
    }
    await page.locator('#track-remove').click();
    await until(async () => (await page.locator('.track-end').count()) === 0, 'the ends gone with the track');

    const name = `Far away in ${layout.name}`;
    await server.post('/api/routes', { name, points: FAR.map(({ lat, lon }) => ({ lat, lon })) });
    await page.reload();
    await page.locator('#link.live').waitFor();
    await page.locator('#saved-routes').evaluate((el) => { el.closest('details').open = true; });
    await page.locator('#route-clear').click();
    await page.locator('#saved-routes li button.label', { hasText: name }).click();
    await framed(page, '.stop-pin', 'the saved route\'s stops');
    await close();
  });
}

test('a track file dropped on the map comes in as the file button\'s; a file that is no track says so', async () => {
  for (const c of [
    { name: 'riverside.gpx', text: WALK_GPX, info: 'Track “Riverside”: 3 points' },
    { name: 'page.gpx', text: '<html><body>GPX</body></html>', error: 'That file is neither a GPX nor a KML file.' },
    { name: 'notes.txt', text: 'Buy bread', error: 'That file could not be read: it is not a GPX or KML file.' },
  ]) {
    const { page, close } = await builder(LAYOUTS[1].viewport);
    await dropOnMap(page, c.name, c.text);
    if (c.info) await page.locator('#track-text', { hasText: c.info }).waitFor();
    else await page.locator('#toast', { hasText: c.error }).waitFor();
    assert.equal(await page.locator('#track-info').isVisible(), Boolean(c.info), c.name);
    assert.equal(await page.locator('#map').evaluate((el) => el.classList.contains('dropping')), false, `${c.name}: the drop hint gone`);
    await close();
  }
});

test('the map has a scale, brings the phone back into view, and copies the coordinates of the pointer and of a click', async () => {
  await server.post('/api/teleport', { lat: 48.8566, lon: 2.3522, label: null });
  const { page, close } = await builder(LAYOUTS[0].viewport, { stops: FAR });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  assert.match(await page.locator('.leaflet-control-scale-line').textContent(), /^\d+ k?m$/);

  await page.locator('#route-preview').click();
  await framed(page, '.stop-pin', 'the previewed stops');
  const map = await page.locator('#map').boundingBox();
  const away = (await boxes(page, 'path.here'))[0];
  // Leaflet draws nothing of a mark far outside the view.
  assert.ok(away.width === 0 || away.right < map.x || away.left > map.x + map.width || away.bottom < map.y || away.top > map.y + map.height,
    `the phone ${JSON.stringify(away)} out of view`);
  await page.getByRole('button', { name: 'Centre the map on the phone' }).click();
  const [here] = await boxes(page, 'path.here');
  assert.ok(Math.abs((here.left + here.right) / 2 - (map.x + map.width / 2)) < 2
    && Math.abs((here.top + here.bottom) / 2 - (map.y + map.height / 2)) < 2, `the phone ${JSON.stringify(here)} in the middle of ${JSON.stringify(map)}`);

  // The pointer's place follows it; a click's stays after it has left.
  const readout = page.locator('#pointer-coords');
  await page.mouse.move(map.x + 300, map.y + 300);
  const pointed = await readout.textContent();
  assert.match(pointed, /^-?\d+\.\d{5}, -?\d+\.\d{5}$/);
  await page.mouse.move(map.x + 600, map.y + 500);
  await until(async () => (await readout.textContent()) !== pointed, 'the pointer followed');
  await page.mouse.click(map.x + 500, map.y + 400);
  await page.locator('#menu button[data-action="teleport"]').click();
  await until(async () => (await server.get('/api/state')).mover.position[0] !== 48.8566, 'the teleport to the click');
  const [lat, lon] = (await server.get('/api/state')).mover.position;
  const clicked = `${lat.toFixed(5)}, ${lon.toFixed(5)}`;
  assert.equal(await readout.textContent(), clicked);
  await readout.click();
  await page.locator('#toast', { hasText: `Copied ${clicked}` }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), clicked);
  assert.equal(await page.locator('#menu').isVisible(), false, 'a press on the coordinates is no click on the map');
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await checkAxe(page, `the map's controls and the note that the coordinates were copied, ${colorScheme}`);
  }
  await close();
});

// What covers a mark of `css` or leaves it out: a mark outside the map,
// above the bottom of the bar's room, or under one of the map's controls.
async function hidden(page, css) {
  return page.evaluate((selector) => {
    const map = document.getElementById('map').getBoundingClientRect();
    const bar = document.getElementById('playback').getBoundingClientRect().bottom;
    const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const controls = [...document.querySelectorAll('#map .leaflet-control')].filter((el) => el.checkVisibility())
      .map((el) => el.getBoundingClientRect());
    return [...document.querySelectorAll(selector)].flatMap((el) => {
      const b = el.getBoundingClientRect();
      const what = `“${el.textContent.trim()}” at ${[b.left, b.top, b.right, b.bottom].map(Math.round)}`;
      if (!(b.left >= map.left && b.right <= map.right && b.top >= bar && b.bottom <= map.bottom)) return [`${what} cut`];
      return controls.filter((c) => meet(b, c)).map((c) => `${what} under a control at ${[c.left, c.top, c.right, c.bottom].map(Math.round)}`);
    });
  }, css);
}

// Eastward, ending at a favourite whose long name reaches far to the right
// of its place; northward as a track, whose End flag stands above it.
const EASTWARD = [{ lat: 45.76, lon: 4.8, label: null }, { lat: 45.77, lon: 4.83, label: null },
  { lat: 45.765, lon: 4.86, label: 'Part-Dieu station, the far end' }];
const NORTHWARD_GPX = `<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><rte>
  <rtept lat="45.70" lon="4.9"/><rtept lat="45.73" lon="4.9"/></rte><trk><name>Northward</name><trkseg>
  <trkpt lat="45.70" lon="4.9"/><trkpt lat="45.715" lon="4.901"/><trkpt lat="45.73" lon="4.9"/></trkseg></trk></gpx>`;

test('a framed route keeps every mark at its stops in view: the pins, the names beside them and a track\'s flags', async () => {
  await server.post('/api/favourites', { lat: EASTWARD[2].lat, lon: EASTWARD[2].lon, label: EASTWARD[2].label });
  for (const layout of LAYOUTS) {
    const { page, close } = await builder(layout.viewport, { stops: EASTWARD });
    await page.locator('.base-label', { hasText: EASTWARD[2].label }).waitFor();
    await page.locator('#route-preview').click();
    await framed(page, '.stop-pin, .base-label', 'the previewed stops with the name');
    assert.deepEqual(await hidden(page, '.stop-pin, .base-label'), [], `the stops and the last one's name in ${layout.name}`);

    await page.locator('#route-clear').click();
    await page.locator('#gpx-import').setInputFiles({ name: 'north.gpx', mimeType: 'application/gpx+xml', buffer: Buffer.from(NORTHWARD_GPX) });
    await page.locator('#track-text', { hasText: 'Track “Northward”' }).waitFor();
    await framed(page, '.track-end', 'the track\'s ends');
    assert.deepEqual(await hidden(page, '.stop-pin, .track-end'), [], `the track's stops and flags in ${layout.name}`);

    // As the route starts, with the bar over the map.
    await page.locator('#route-start').click();
    await page.locator('#playback').waitFor();
    await framed(page, '.track-end', 'the started track\'s ends');
    assert.deepEqual(await hidden(page, '.stop-pin, .track-end'), [], `the started track's stops and flags in ${layout.name}`);
    await page.locator('#stop').click();
    await close();
  }
});
