// What makes the page easy to live with: a hint and notes on first open,
// the suggested wait after a jump with its table in the settings, and the
// keys that work anywhere. Against a demo server and states the test plays
// itself, in both window sizes, each once dark and once light.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, checkAxe, faintEdges, until, LAYOUTS } from './harness.mjs';

let server, browser, baseline;
const SIZES = LAYOUTS.map((l, i) => ({ ...l, colorScheme: i ? 'light' : 'dark' }));
const A = [48, 2];
// Along a meridian one degree is 111.19 km.
const north = (deg, from = A) => [from[0] + deg, from[1]];

before(async () => {
  server = await startServer();
  baseline = await server.get('/api/state');
  browser = await launch();
});

after(async () => {
  await browser?.close();
  server?.stop();
});

// Every announcement of the wait, in order.
const listenToWait = (page) => page.locator('#cooldown-said').evaluate((el) => {
  window.waitSaid = [];
  new MutationObserver(() => window.waitSaid.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
});
const waitSaid = (page) => page.evaluate(() => window.waitSaid);

// First, while the server has nothing saved and the phone is nowhere.
for (const { name, viewport, colorScheme } of SIZES) {
  test(`on first open in ${name} (${colorScheme}) the empty map and the empty lists say what to do`, async () => {
    const { page, play, close } = await openPage(browser, server.base, { viewport, colorScheme, socket: baseline });
    play({ mover: { mode: 'idle', position: null } });
    const hint = page.locator('#map-hint');
    await hint.waitFor();
    assert.equal(await hint.innerText(), 'Click the map or search to pick a place');
    for (const id of ['saved-routes', 'history']) await page.locator(`#${id}`).evaluate((el) => { el.closest('details').open = true; });
    const notes = async () => page.locator('.empty-note:visible').allInnerTexts();
    await until(async () => (await notes()).length === 4, 'a note for each empty list');
    assert.deepEqual((await notes()).map((t) => t.split(':')[0]),
      ['No stops yet', 'No favourites yet', 'No saved routes yet', 'Nothing yet']);
    await checkAxe(page, `the first open in ${name}, ${colorScheme}`);

    // A stop is a place picked: hint and note go, and come back with the stop gone.
    await page.fill('#search', '48.1, 2.1');
    await page.locator('#results li').getByRole('button', { name: /^Add as route stop/ }).click();
    await hint.waitFor({ state: 'hidden' });
    assert.equal((await notes()).length, 3, 'the stops note goes');
    await page.locator('#route-clear').click();
    await hint.waitFor();
    play({ mover: { mode: 'teleport', position: A } });
    await hint.waitFor({ state: 'hidden' });
    await close();
  });
}

for (const { name, viewport, colorScheme } of SIZES) {
  test(`in ${name} (${colorScheme}) a jump shows its distance and counts down the wait its table gives`, async () => {
    // A phone with no place: its first one is no jump.
    await server.post('/api/restore');
    const { page, close } = await openPage(browser, server.base, { viewport, colorScheme,
      before: (p) => p.clock.install() });
    await page.locator('#link.live').waitFor();
    await listenToWait(page);
    const here = async () => (await mover()).position;
    // Each jump is announced before the next is made.
    const announced = (n) => until(async () => (await waitSaid(page)).length === n, `jump ${n} announced`);
    const teleport = ([lat, lon]) => server.post('/api/teleport', { lat, lon, label: null });
    await teleport(A);
    await teleport(north(0.0045));
    await announced(1);
    await teleport(north(0.027, north(0.0045)));
    await announced(2);
    // A route that starts elsewhere jumps there; its steps, a stop and the joystick do not.
    const R = north(1, await here());
    await server.post('/api/route', { points: [R, north(1, R)].map(([lat, lon]) => ({ lat, lon })), speed: 1.4 });
    await announced(3);
    await server.post('/api/stop');
    await server.post('/api/joystick', { speed: 1.4 });
    await server.post('/api/stop');
    await teleport(north(20, await here()));
    const said = ['Jumped 500 m. No wait needed.', 'Jumped 3.0 km. Suggested wait: 2 min.',
      'Jumped 111 km. Suggested wait: 30 min.', 'Jumped 2224 km. Suggested wait: 2 h.'];
    await until(async () => (await waitSaid(page)).length === said.length, 'every jump announced');
    assert.deepEqual(await waitSaid(page), said);
    assert.equal(await page.locator('#cooldown-text').innerText(), 'Jumped 2224 km.');
    assert.match(await page.locator('#cooldown-left').innerText(), /^Suggested wait: (2 h|1 h 59 min) left of 2 h\.$/);
    await checkAxe(page, `the wait after a jump in ${name}, ${colorScheme}`);

    // Nothing waits for the wait, and it runs on across a reload.
    assert.ok(await page.locator('#route-start').isEnabled());
    await page.clock.fastForward('01:00:00');
    await page.locator('#cooldown-left', { hasText: /^Suggested wait: (1 h|59 min( \d+ s)?) left of 2 h\.$/ }).waitFor();
    await page.reload();
    await page.locator('#cooldown-left', { hasText: /left of 2 h\.$/ }).waitFor();
    await listenToWait(page);
    await page.clock.fastForward('01:00:01');
    await page.locator('#cooldown-left', { hasText: 'The suggested wait is over.' }).waitFor();
    await until(async () => (await waitSaid(page)).includes('The suggested wait is over.'), 'the end announced');
    await page.reload();
    // The table is drawn just before the wait: once it is there, the wait would show.
    await page.locator('#cooldown-rows tr').first().waitFor({ state: 'attached' });
    assert.ok(await page.locator('#cooldown').isHidden(), 'a wait that is over is gone after a reload');
    await close();
  });
}

for (const { name, viewport, colorScheme } of SIZES) {
  test(`in ${name} (${colorScheme}) the table of waits is checked, kept in the browser and used for the next jump`, async () => {
    await server.post('/api/restore');
    const { page, close } = await openPage(browser, server.base, { viewport, colorScheme });
    await page.locator('#link.live').waitFor();
    await page.locator('#cooldown-settings summary').click();
    const field = (row, what) => page.getByRole('textbox', { name: `Row ${row}: ${what}` });
    const km = 'jumps up to, in km', min = 'suggested wait, in minutes';
    assert.equal(await field(6, km).inputValue(), '250');
    assert.equal(await field(9, min).inputValue(), '120');
    for (const c of [
      { row: 2, what: km, typed: 'far', says: 'Row 2: enter a distance in km above 0.' },
      { row: 3, what: km, typed: '4', says: 'Row 3: each distance must be larger than the one above.' },
      { row: 4, what: min, typed: '-1', says: 'Row 4: enter a wait from 0 to 1440 minutes.' },
      { row: 9, what: min, typed: '', says: 'Row 9: enter a wait from 0 to 1440 minutes.' },
    ]) {
      const box = field(c.row, c.what);
      const was = await box.inputValue();
      await box.fill(c.typed);
      await page.getByRole('button', { name: 'Save table' }).click();
      await page.locator('#cooldown-message', { hasText: c.says }).waitFor();
      assert.equal(await box.getAttribute('aria-invalid'), 'true');
      assert.ok(await box.evaluate((el) => el === document.activeElement), 'the field to mend has the focus');
      assert.equal(await page.evaluate(() => localStorage.getItem('wandrel.cooldown-table')), null, 'nothing kept');
      await box.fill(was);
    }
    await checkAxe(page, `the table of waits in ${name}, ${colorScheme}, with a refused field`);
    assert.deepEqual(await faintEdges(page), [], 'field edges under 3:1');

    await field(6, min).fill('7,5');
    await page.getByRole('button', { name: 'Save table' }).click();
    await page.locator('#cooldown-message', { hasText: 'Saved' }).waitFor();
    await page.reload();
    await page.locator('#link.live').waitFor();
    await page.locator('#cooldown-settings summary').click();
    assert.equal(await field(6, min).inputValue(), '7.5');

    // The server's own jumps, measured with the table kept.
    await server.post('/api/teleport', { lat: A[0], lon: A[1], label: null });
    await page.locator('#mover-status', { hasText: '48.00000, 2.00000' }).waitFor();
    await server.post('/api/teleport', { lat: A[0] + 1, lon: A[1], label: null });
    await page.locator('#cooldown-text', { hasText: 'Jumped 111 km.' }).waitFor();
    assert.match(await page.locator('#cooldown-left').innerText(), /left of 7 min 30 s\.$/);

    await page.getByRole('button', { name: 'Default table' }).click();
    assert.equal(await field(6, min).inputValue(), '30');
    assert.equal(await page.evaluate(() => localStorage.getItem('wandrel.cooldown-table')), null);
    await close();
  });
}

const ROUTE = { points: [{ lat: 48.85, lon: 2.35 }, { lat: 48.95, lon: 2.45 }], speed: 1.4, loop: false };
const mover = async () => (await server.get('/api/state')).mover;

for (const { name, viewport, colorScheme } of SIZES) {
  test(`in ${name} (${colorScheme}) Space pauses and resumes, Esc closes first and then stops, and ? lists the keys`, async () => {
    await server.post('/api/stop');
    const { page, close } = await openPage(browser, server.base, { viewport, colorScheme });
    const pauses = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/pause')) pauses.push(r.postDataJSON().paused); });
    await page.locator('#link.live').waitFor();
    await page.locator('#movement h2').click();
    await page.keyboard.press(' ');
    await server.post('/api/route', ROUTE);
    await page.locator('#pause:enabled').waitFor();
    assert.deepEqual(pauses, [], 'Space with nothing moving asks nothing');

    const dialog = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    for (const step of [
      { name: 'Space on the page', keys: async () => { await page.locator('#movement h2').click(); await page.keyboard.press(' '); }, paused: true },
      { name: 'Space typed in the search box', keys: async () => { await page.locator('#search').focus(); await page.keyboard.type('a b'); }, paused: true, search: 'a b' },
      { name: 'Space on the map', keys: async () => { await page.locator('#map').focus(); await page.keyboard.press(' '); }, paused: false },
      { name: '? then Esc', keys: async () => {
        await page.locator('#movement h2').click();
        await page.keyboard.press('?');
        await dialog.waitFor();
        await checkAxe(page, `the list of keys in ${name}, ${colorScheme}`);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'hidden' });
      }, paused: false },
      { name: "Esc in the map's menu", keys: async () => {
        const box = await page.locator('#map').boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
        await page.locator('#menu').waitFor();
        await page.keyboard.press('Escape');
        await page.locator('#menu').waitFor({ state: 'hidden' });
      }, paused: false },
    ]) {
      await step.keys();
      await until(async () => (await mover()).paused === step.paused, `paused ${step.paused} after ${step.name}`);
      // The page asks for the opposite of what it shows: the next key waits until it shows this.
      await page.locator('#pause', { hasText: step.paused ? /^Resume$/ : /^Pause$/ }).waitFor();
      assert.equal((await mover()).mode, 'route', `${step.name} leaves the route playing`);
      if (step.search) assert.equal(await page.locator('#search').inputValue(), step.search);
    }
    assert.deepEqual(pauses, [true, false], 'one pause and one resume asked');

    // Esc right after a button was pressed: the focus is still on it.
    await page.locator('#route-preview').click();
    await page.keyboard.press('Escape');
    await until(async () => (await mover()).mode === 'teleport', 'the route stopped by Esc');
    await page.locator('#pause:disabled').waitFor();

    await page.getByRole('button', { name: 'Keyboard shortcuts' }).click();
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Space\s+Pause or resume what moves/);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await close();
  });
}

test('jumps in quick succession: the newest stays on show, whatever the reads of the store were answered with', async () => {
  await server.post('/api/restore');
  const B = north(0.0045);
  const C = north(20, B);
  const to = (doc) => doc?.jumps?.[baseline.device.udid]?.to;
  // How many store notices of jumps the page has heard.
  let jumpNotices = 0;
  const { page, close } = await openPage(browser, server.base, { before: (p) => p.on('websocket', (ws) =>
    ws.on('framereceived', (f) => { if (JSON.parse(f.payload).changed === 'jumps') jumpNotices++; })) });
  // The first read that finds the jump to B is answered only after the jump
  // to C was made and told: its answer is older than the last change.
  let held = null;
  await page.route('**/api/store', async (route) => {
    const answer = await route.fetch();
    if (!held && JSON.stringify(to(await answer.json())) === JSON.stringify(B)) { held = { route, answer }; return; }
    await route.fulfill({ response: answer });
  });
  await page.locator('#link.live').waitFor();
  await listenToWait(page);
  await server.post('/api/teleport', { lat: A[0], lon: A[1], label: null });
  await server.post('/api/teleport', { lat: B[0], lon: B[1], label: null });
  await until(() => held, 'the read after the first jump');
  await server.post('/api/teleport', { lat: C[0], lon: C[1], label: null });
  await until(() => jumpNotices === 2, 'both jumps told');
  await held.route.fulfill({ response: held.answer });
  await until(async () => (await waitSaid(page)).length === 2, 'both jumps announced');

  const kept = (await server.get('/api/store')).jumps[baseline.device.udid];
  assert.deepEqual([kept.from, kept.to], [B, C], 'the server keeps the newest jump');
  assert.deepEqual(await waitSaid(page), ['Jumped 500 m. No wait needed.', 'Jumped 2224 km. Suggested wait: 2 h.']);
  assert.equal(await page.locator('#cooldown-text').innerText(), 'Jumped 2224 km.');
  assert.match(await page.locator('#cooldown-left').innerText(), /^Suggested wait: (2 h|1 h 59 min( \d+ s)?) left of 2 h\.$/);
  await close();
});
