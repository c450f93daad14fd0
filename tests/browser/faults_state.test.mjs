// What the page says of the phone and what a key does there: Space pauses
// and never starts over, a place no phone got is not shown as the phone's,
// the server's texts read as plain sentences, a timed track and a stop say
// what they are, the dark page, the header and the buttons tell the truth,
// and a store partly damaged shows what it kept. Against a demo server, a real-mode one without a phone, and states
// the test plays itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, checkAxe, until, LAYOUTS } from './harness.mjs';

let demo, real, browser, baseline, realBaseline;
const HERE = [48.8566, 2.3522];
const ROUTE = { mode: 'route', position: HERE, speed: 1.4, heading: 90, paused: false, route: [[48.8566, 2.35], [48.8566, 2.36], [48.857, 2.37]],
  route_total: 1450, route_done: 150, segment: 0, eta_s: 929 };

before(async () => {
  [demo, real] = await Promise.all([startServer(), startServer({ demo: false })]);
  [baseline, realBaseline] = await Promise.all([demo.get('/api/state'), real.get('/api/state')]);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  demo?.stop();
  real?.stop();
});

// The requests the page made to one endpoint.
function countRequests(page, path) {
  const seen = { count: 0 };
  page.on('request', (r) => { if (new URL(r.url()).pathname === path && r.method() === 'POST') seen.count += 1; });
  return seen;
}
const paused = async () => (await demo.get('/api/state')).mover.paused;

test('Space pauses and resumes whatever has the focus outside a text field, and no key starts the route over or jumps again', async () => {
  await demo.post('/api/teleport', { lat: HERE[0], lon: HERE[1], label: null });
  const draft = { stops: [{ lat: 48.8566, lon: 2.35, label: null }, { lat: 48.8566, lon: 2.36, label: null }] };
  const { page, close } = await openPage(browser, demo.base, {
    before: (p) => p.addInitScript((d) => localStorage.setItem('wandrel.route-draft', d), JSON.stringify(draft)),
  });
  const routes = countRequests(page, '/api/route');
  const jumps = countRequests(page, '/api/teleport');
  await page.locator('#link.live').waitFor();
  await page.locator('#route-start').click();
  await page.locator('#pause:enabled').waitFor();
  assert.equal(routes.count, 1);

  // The focus stays on Start route after the click: Space is still the pause key.
  for (const [where, focus] of [
    ['Start route', () => page.locator('#route-start').focus()],
    ['a speed preset', () => page.locator('#presets button').first().focus()],
    ['the Loop box', () => page.locator('#loop').focus()],
    ['the page itself', () => page.evaluate(() => document.activeElement.blur())],
  ]) {
    await focus();
    await page.keyboard.press(' ');
    await until(paused, `the pause from Space on ${where}`);
    await page.locator('#pause', { hasText: 'Resume' }).waitFor();
    await page.keyboard.press(' ');
    await until(async () => !(await paused()), `the resume from Space on ${where}`);
    await page.locator('#pause', { hasText: 'Pause' }).waitFor();
  }
  assert.equal(await page.locator('#loop').isChecked(), false, 'Space paused instead of ticking the box');

  // Enter on Start route while the route plays does not start it over.
  await page.locator('#route-start').focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press(' ');
  await until(paused, 'the pause after Enter');
  assert.equal(routes.count, 1, 'the route was started over by a key');

  // In a text field Space is a space.
  await page.locator('#search').focus();
  await page.keyboard.press(' ');
  await page.keyboard.type('x');
  assert.equal(await page.locator('#search').inputValue(), ' x');
  assert.equal(await paused(), true, 'Space in the search box changed the pause');

  // Standing still, Space on a place to jump to jumps nowhere; Enter does, once.
  await page.locator('#stop').click();
  await until(async () => (await demo.get('/api/state')).mover.mode === 'teleport', 'the stop');
  await page.locator('#history').evaluate((el) => { el.closest('details').open = true; });
  const place = page.locator('#history button.label').first();
  await place.waitFor();
  await place.focus();
  await page.locator('#history button.label').evaluateAll((rows) => rows.forEach((b) => { b.dataset.old = 'yes'; }));
  const before = jumps.count;
  await page.keyboard.press(' ');
  await page.keyboard.press('Enter');
  await until(() => jumps.count > before, 'the jump from Enter');
  assert.equal(jumps.count, before + 1, 'Space jumped as well as Enter');
  // A held Enter jumps once. The list is drawn again after a jump: the focus goes to its new first row.
  await page.locator('#history li:first-child button.label:not([data-old])').waitFor();
  await page.locator('#history button.label').first().focus();
  for (let i = 0; i < 3; i++) await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  await until(() => jumps.count > before + 1, 'the jump from the held Enter');
  // A round trip to the page: any jump the keys made has been requested by now.
  await page.evaluate(() => null);
  assert.equal(jumps.count, before + 2, 'a held Enter jumped more than once');
  // The route's end, and the one jump made to it, named after the place.
  const history = (await demo.get('/api/store')).history.filter((h) => h.lat === 48.8566 && h.lon === 2.36);
  assert.deepEqual(history.map((h) => h.label), ['48.85660, 2.36000', 'Route to 48.85660, 2.36000'], 'one jump to the route\'s end');
  await close();
});

test('in real mode without a phone, a place that was never sent is not shown as the phone\'s, after Restore or a reload', async () => {
  const { page, close } = await openPage(browser, real.base);
  await page.locator('#device-status', { hasText: 'Not connected' }).waitFor();
  const map = await page.locator('#map').boundingBox();
  await page.mouse.click(map.x + map.width / 2 + 40, map.y + map.height / 2 - 40);
  await page.locator('#menu button[data-action="teleport"]').click();
  await page.locator('#toast', { hasText: /connect/i }).waitFor();
  assert.notEqual((await real.get('/api/state')).mover.position, null, 'the server keeps the place asked for');

  const untrue = async (when, says = /^Not sent: no phone connected$/) => {
    await until(async () => says.test(await page.locator('#mover-status').innerText()), `what the status says ${when}`);
    assert.doesNotMatch(await page.locator('#mover-status').innerText(), /stopped at|\d+\.\d{5}/, `the status ${when}`);
    assert.equal(await page.locator('#map path.here').count(), 0, `the phone's dot ${when}`);
  };
  await untrue('after the failed teleport');
  await page.locator('#restore').click();
  await page.locator('#restore-said', { hasText: 'not restored' }).waitFor();
  await untrue('after Restore');
  await page.reload();
  await page.locator('#device-status', { hasText: 'Not connected' }).waitFor();
  await untrue('after a reload');
  await page.getByRole('button', { name: 'Save current position' }).click();
  await page.locator('#toast', { hasText: 'There is no current position yet' }).waitFor();
  await close();
});

test('the server\'s texts become plain sentences, never with a kind of failure or a field\'s path', async () => {
  const { page, play, close } = await openPage(browser, demo.base, { socket: realBaseline });
  const cases = [
    ["RuntimeError: Can't reach usbmuxd. On Linux install and start it (sudo apt install usbmuxd), then plug the phone in again and unlock it.",
      "Can't reach usbmuxd. On Linux install and start it (sudo apt install usbmuxd), then plug the phone in again and unlock it."],
    ['DeviceError: usbmuxd: Connection refused', 'usbmuxd: Connection refused'],
    ['RuntimeError: ', 'Something went wrong in Wandrel.'],
    ['body.name: at most 200 characters are allowed', 'A route name can have at most 200 characters.'],
    ['body.label: at most 200 characters are allowed', "A place's name can have at most 200 characters."],
    ['body.points[1].label: at most 200 characters are allowed', "A place's name can have at most 200 characters."],
    ['body.speed: field required', 'Something the request needs is missing.'],
    ['body.lat: a number is required', 'A number is required.'],
    ['cannot find nominatim.openstreetmap.org: Host not found (authoritative)', 'Place search needs the internet; typed coordinates work without it.'],
    ['Search unavailable: cannot connect to 127.0.0.1: Connection refused', 'Place search needs the internet; typed coordinates work without it.'],
    ['cannot find router.project-osrm.org: Host not found (authoritative)', "Wandrel can't reach router.project-osrm.org: check the internet connection."],
    ['looking up example.org took too long', "Wandrel can't reach example.org in time: check the internet connection."],
    ['Not connected to a phone.', 'Not connected to a phone.'],
    ['', ''],
  ];
  const said = await page.evaluate(async (inputs) => {
    const { sentence } = await import('/static/js/sentences.js');
    return inputs.map(sentence);
  }, cases.map(([input]) => input));
  assert.deepEqual(said, cases.map(([, sentence]) => sentence));

  // Where the page shows them: the phone's status, and a toast.
  play({ device: { status: 'error', error: cases[0][0] } });
  await page.locator('#device-status', { hasText: "Not connected: Can't reach usbmuxd" }).waitFor();
  await close();

  const opened = await openPage(browser, real.base);
  await opened.page.locator('#connect').click();
  await opened.page.locator('#toast', { hasText: "Can't reach usbmuxd" }).waitFor();
  await opened.page.locator('#search').fill('Paris');
  await opened.page.locator('#search').press('Enter');
  await opened.page.locator('#search-status', { hasText: 'Place search needs the internet; typed coordinates work without it.' }).waitFor();
  assert.doesNotMatch(await opened.page.locator('body').innerText(), /RuntimeError|DeviceError|cannot connect|body\./);
  await opened.close();
});

test('a timed track shows its recorded pace and lights no preset, and a route that stopped says so', async () => {
  const { page, play, close } = await openPage(browser, demo.base, { socket: baseline });
  const status = page.locator('#mover-status');
  // The state's speed is the pace played on a timed stretch.
  for (const [scale, says] of [[1, '5.0 km/h, recorded pace ×1'], [2, '10.1 km/h, recorded pace ×2']]) {
    play({ mover: { ...ROUTE, speed: 1.4 * scale, chosen_speed: 1.4, time_scale: scale } });
    await status.filter({ hasText: says }).waitFor();
    assert.equal(await page.locator('#presets button.active').count(), 0, `a preset lit at ×${scale}`);
  }
  play({ mover: ROUTE });
  await status.filter({ hasText: '5.0 km/h' }).waitFor();
  assert.equal(await page.locator('#presets button.active').count(), 1, 'the walk preset lit for an untimed route');

  // Stop (or the route's end) leaves the Mover in teleport mode where it stood.
  play({ mover: { ...ROUTE, mode: 'teleport', eta_s: null } });
  await status.filter({ hasText: 'stopped at 48.85660, 2.35220' }).waitFor();
  assert.doesNotMatch(await status.innerText(), /teleport/);
  play({ mover: { mode: 'teleport', position: [10, 20] } });
  await status.filter({ hasText: 'teleport · 10.00000, 20.00000' }).waitFor();

  // A jump made from the page while a route plays is a jump, not a stop.
  await page.route('**/api/teleport', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true}' }));
  play({ mover: ROUTE });
  await status.filter({ hasText: 'heading' }).waitFor();
  await page.locator('#search').fill('10.5, 20.25');
  await page.locator('#search').press('Enter');
  await page.locator('#results button.label').first().click();
  play({ mover: { ...ROUTE, mode: 'teleport', position: [10.5, 20.25], eta_s: null } });
  await status.filter({ hasText: 'teleport · 10.50000, 20.25000' }).waitFor();
  await close();
});

test('Stop and Disconnect are offered only where they do something', async () => {
  const { page, play, close } = await openPage(browser, demo.base, { socket: realBaseline });
  for (const c of [
    { name: 'no phone, standing', device: { status: 'idle' }, mover: { mode: 'teleport', position: HERE }, stop: false, disconnect: false },
    { name: 'a failed connect', device: { status: 'error', error: 'No iPhone found.' }, mover: { mode: 'idle', position: null }, stop: false, disconnect: false },
    { name: 'a connection under way', device: { status: 'opening tunnel' }, mover: { mode: 'idle', position: null }, stop: false, disconnect: true },
    { name: 'a phone, standing', device: { status: 'connected', udid: 'A', ios: '17.4' }, mover: { mode: 'teleport', position: HERE }, stop: false, disconnect: true },
    { name: 'a phone, on a route', device: { status: 'connected', udid: 'A', ios: '17.4' }, mover: ROUTE, stop: true, disconnect: true },
    { name: 'a phone, on the joystick', device: { status: 'connected', udid: 'A', ios: '17.4' }, mover: { ...ROUTE, mode: 'joystick' }, stop: true, disconnect: true },
  ]) {
    play({ device: c.device, mover: c.mover });
    await until(async () => (await page.locator('#stop').isEnabled()) === c.stop, `Stop ${c.stop ? '' : 'not '}offered with ${c.name}`);
    await until(async () => (await page.locator('#disconnect').isEnabled()) === c.disconnect,
      `Disconnect ${c.disconnect ? '' : 'not '}offered with ${c.name}`);
  }
  await close();
});

for (const colorScheme of ['dark', 'light']) for (const { name, viewport } of LAYOUTS) {
  test(`in ${name} with a ${colorScheme} system the map's controls and bars are the page's, the badges stay on one line and say whose link they show`, async () => {
    const { page, play, channel, close } = await openPage(browser, demo.base, { viewport, colorScheme, socket: baseline });
    play({ mover: ROUTE });
    await page.locator('#progress-box').waitFor();
    const link = page.locator('#link');
    await link.filter({ hasText: 'Wandrel live' }).waitFor();
    assert.match(await link.getAttribute('title'), /connected to the Wandrel program/);

    const looks = await page.evaluate(() => {
      const bg = (el) => getComputedStyle(el).backgroundColor;
      return { zoom: bg(document.querySelector('.leaflet-control-zoom-in')), panel: bg(document.getElementById('panel')),
               progress: getComputedStyle(document.getElementById('progress')).appearance };
    });
    assert.equal(looks.zoom, looks.panel, 'the zoom buttons in the panel\'s colour');
    assert.equal(looks.progress, 'none', 'the progress bar drawn by the page, not the browser');

    // A search that failed reads red, with enough contrast.
    await page.route('**/api/search*', (route) => route.fulfill({ status: 502, contentType: 'application/json',
      body: JSON.stringify({ detail: 'Search unavailable: cannot find nominatim.openstreetmap.org: Host not found (authoritative)' }) }));
    await page.locator('#search').fill('Paris');
    await page.locator('#search').press('Enter');
    const failed = page.locator('#search-status.failed');
    await failed.waitFor();
    const [r, g, b] = (await failed.evaluate((el) => getComputedStyle(el).color)).match(/\d+/g).map(Number);
    assert.ok(r > g + 60 && r > b + 60, `the search's failure in red, not rgb(${r}, ${g}, ${b})`);
    await checkAxe(page, `a failed search in ${name}, ${colorScheme}`);

    // The program gone: each badge on one line, its words whole.
    channel.refuse = true;
    channel.ws.close();
    await link.filter({ hasText: 'Wandrel not reachable' }).waitFor();
    const badges = await page.locator('header .badge:visible').evaluateAll((els) => els.map((el) => {
      const line = parseFloat(getComputedStyle(el).lineHeight);
      return { text: el.textContent, lines: el.getBoundingClientRect().height > 1.8 * line ? 2 : 1, cut: el.scrollWidth > el.clientWidth };
    }));
    assert.equal(badges.length, 2, 'the link and demo badges');
    for (const badge of badges) assert.deepEqual(badge, { ...badge, lines: 1, cut: false }, `"${badge.text}" on one line`);
    channel.refuse = false;
    await close();
  });
}

test('a favourite where the phone stands stays in sight beside the phone\'s dot', async () => {
  await demo.post('/api/teleport', { lat: 10.5, lon: 20.5, label: null });
  await demo.post('/api/favourites', { lat: 10.5, lon: 20.5, label: 'Here' });
  const { page, close } = await openPage(browser, demo.base);
  const pin = page.locator('.fav-pin');
  await pin.waitFor();
  await page.locator('#map path.here').waitFor();
  const [star, dot] = await Promise.all([pin.boundingBox(), page.locator('#map path.here').boundingBox()]);
  const overlap = Math.max(0, Math.min(star.x + star.width, dot.x + dot.width) - Math.max(star.x, dot.x)) *
    Math.max(0, Math.min(star.y + star.height, dot.y + dot.height) - Math.max(star.y, dot.y));
  assert.ok(overlap < 0.1 * star.width * star.height, `the favourite's pin under the dot (${Math.round(overlap)} px² covered)`);
  await close();
});

test('a store that is only partly damaged shows what it kept and says which parts were set aside', async () => {
  const server = await startServer({ store: JSON.stringify({
    favourites: [{ lat: 48.8584, lon: 2.2945, label: 'Tour Eiffel' }, { lat: 'north', lon: 2, label: 'Nowhere' }],
    history: [], routes: [], settings: 5,
  }) });
  try {
    const { page, close } = await openPage(browser, server.base);
    await page.locator('#favourites li', { hasText: 'Tour Eiffel' }).waitFor();
    const alert = page.locator('#storage-alert');
    await alert.filter({ hasText: '(favourites[1], settings)' }).waitFor();
    const said = await alert.textContent();
    assert.match(said, /The old file was kept as store\.json\.unreadable-[^ ]+ in Wandrel's data folder\./);
    assert.doesNotMatch(said, /started with an empty one/);
    assert.equal(await page.locator('#favourites li').count(), 1);
    await close();
  } finally {
    server.stop();
  }
});
