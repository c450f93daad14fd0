// A route whose first stop is far from the phone: Start route first asks
// whether to travel there at the route's speed, jump there, or cancel, in
// the route panel and from the keyboard; a close first stop starts at once;
// an answer kept for the session is used without asking. At both window
// sizes, against a demo server whose phone the test places itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, checkAxe, LAYOUTS, useServices } from './harness.mjs';

let server, browser;
useServices(async (live) => {
  ({ server, browser } = live);
  await server.post('/api/speed', { speed: 1.4 });
});

const WESTMINSTER = [51.5007, -0.1246];
const STOPS = [{ lat: 48.8566, lon: 2.3522, label: 'Hôtel de Ville' }, { lat: 48.8606, lon: 2.3376, label: 'Louvre' },
  { lat: 48.853, lon: 2.3499, label: 'Notre-Dame' }];
const FIRST = [STOPS[0].lat, STOPS[0].lon];
// A short walk from the first stop: 100 m north of it.
const NEARBY = [48.8575, 2.3522];
// A walk in London, away from Paris.
const WALK_END = [51.5107, -0.1246];

function metres([lat1, lon1], [lat2, lon2]) {
  const rad = Math.PI / 180;
  const a = Math.sin((lat2 - lat1) * rad / 2) ** 2 +
    Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin((lon2 - lon1) * rad / 2) ** 2;
  return 2 * 6371000 * Math.asin(Math.sqrt(a));
}
const near = (a, b) => Array.isArray(a) && metres(a, b) < 50;
const mover = async () => (await server.get('/api/state')).mover;

// A page with the route in Paris being built (as `draft` has it), and every
// body it posts to /api/route.
async function routePage(viewport, draft = { stops: STOPS }) {
  const posted = [];
  const opened = await openPage(browser, server.base, {
    viewport,
    async before(p) {
      await p.addInitScript((d) => localStorage.setItem('wandrel.route-draft', JSON.stringify(d)), draft);
      await p.route('**/api/route', async (route) => {
        // Kept once the server has started it, so the phone can be looked at.
        const response = await route.fetch();
        posted.push(route.request().postDataJSON());
        await route.fulfill({ response });
      });
    },
  });
  await opened.page.locator('#link.live').waitFor();
  return { ...opened, posted };
}

// The phone stands still at `where`, and the page has seen it there.
async function placePhone(page, [lat, lon]) {
  await server.post('/api/stop');
  const from = (await mover()).position;
  // The page hears of a jump from the store, after the state: what it says
  // of it changes the panel above Start route.
  await page.evaluate(() => { document.getElementById('cooldown-said').textContent = ''; });
  await server.post('/api/teleport', { lat, lon });
  const where = `${lat.toFixed(5)}, ${lon.toFixed(5)}`;
  // A jump made elsewhere right after a route reads as the route's stop.
  await until(async () => {
    const said = await page.locator('#mover-status').textContent();
    return /^(teleport · |stopped at )/.test(said) && said.includes(where);
  }, `the phone at ${where}`);
  if (Array.isArray(from) && metres(from, [lat, lon]) >= 1) {
    await until(async () => (await page.locator('#cooldown-said').textContent()).startsWith('Jumped'),
      `the jump to ${where} told`);
  }
}

const question = (page) => page.getByRole('group', { name: /^The first stop is \d+ km away$/ });
const focused = (page) => page.evaluate(() => document.activeElement?.id);

// What the server received and where the phone went, for each way a route begins.
async function startedAs(way, body, since) {
  const m = await mover();
  assert.equal(m.mode, 'route', `${way}: the route plays`);
  if (way === 'travel') {
    assert.deepEqual(body.points, [{ lat: WESTMINSTER[0], lon: WESTMINSTER[1], label: null }, ...STOPS], 'the phone’s place is the first stop');
    assert.deepEqual(m.route[0], WESTMINSTER);
    assert.ok(near(m.position, WESTMINSTER), `travelling, the phone is still by Westminster: ${m.position}`);
  } else {
    assert.deepEqual(body.points, STOPS, 'the route as it was built');
    assert.deepEqual(m.route[0], FIRST);
    assert.ok(near(m.position, FIRST), `jumping, the phone is at the first stop: ${m.position}`);
    // The jump from Westminster is kept, as after any jump.
    await until(async () => Object.values((await server.get('/api/store')).jumps ?? {})
      .some((j) => j.ts >= since && near(j.from, WESTMINSTER) && near(j.to, FIRST)), 'the jump kept with its wait');
  }
  assert.equal(body.history_label, 'Route to Notre-Dame', `${way}: the history names the route’s end`);
}

for (const layout of LAYOUTS) {
  test(`in ${layout.name} a first stop far from the phone asks how to get there, each answer does what it says, and a close one starts at once`, async () => {
    const { page, posted, close } = await routePage(layout.viewport);
    const start = page.locator('#route-start');

    await placePhone(page, NEARBY);
    await start.click();
    await until(() => posted.length, 'the route from close by');
    assert.deepEqual(posted.shift().points, STOPS, 'a close first stop starts the route as it stands');
    assert.equal(await question(page).isVisible(), false, 'nothing asked for a short walk');
    assert.ok(near((await mover()).position, FIRST));

    for (const c of [
      { name: 'Esc', keys: ['Escape'], way: null },
      { name: 'Esc while a walk plays', walking: true, keys: ['Escape'], way: null },
      { name: 'Cancel', keys: ['Tab', 'Tab', 'Enter'], way: null },
      { name: 'Travel there first', keys: ['Enter'], way: 'travel' },
      { name: 'Jump there', keys: ['Tab', 'Enter'], way: 'jump' },
    ]) {
      await placePhone(page, WESTMINSTER);
      if (c.walking) {
        await server.post('/api/route', { points: [WESTMINSTER, WALK_END].map(([lat, lon]) => ({ lat, lon })), speed: 1.4 });
        await until(async () => (await page.locator('#mover-status').textContent()).startsWith('route · '), 'the walk');
      }
      const since = Date.now() / 1000 - 1;
      const startAt = (await start.boundingBox()).y;
      await start.click();
      await question(page).waitFor();
      if (!c.walking) {
        assert.equal(await page.locator('#first-stop-text').textContent(),
          'Travelling there at 5.0 km/h takes about 68 h 1 min; jumping there moves the phone at once and suggests a wait.');
      }
      assert.equal(await focused(page), 'first-stop-travel', `${c.name}: the focus goes to the question`);
      const box = await question(page).boundingBox();
      // Scrolling snaps to whole pixels.
      assert.ok(box.y >= 0 && box.y + box.height <= layout.viewport.height + 1, `the whole question in view: ${JSON.stringify(box)}`);
      if (c.way === 'jump') {
        await checkAxe(page, `the question in ${layout.name}, dark`);
        await page.emulateMedia({ colorScheme: 'light' });
        await checkAxe(page, `the question in ${layout.name}, light`);
        await page.emulateMedia({ colorScheme: 'dark' });
      }
      assert.deepEqual(posted, [], `${c.name}: nothing is sent before the answer`);
      for (const key of c.keys) await page.keyboard.press(key);
      await question(page).waitFor({ state: 'hidden' });
      assert.equal(await focused(page), 'route-start', `${c.name}: the focus is back on Start route`);
      if (c.walking) {
        // Esc answered the question: it did not stop the walk as well.
        const { route_done: done } = await mover();
        await until(async () => { const m = await mover(); return m.mode === 'route' && m.route_done > done; }, 'the walk going on');
        continue;
      }
      if (!c.way) {
        assert.ok(Math.abs((await start.boundingBox()).y - startAt) <= 1, `${c.name}: Start route is where it was pressed`);
        // A later start is the next thing the server hears: this one sent nothing.
        const m = await mover();
        assert.deepEqual([m.mode, m.position], ['teleport', WESTMINSTER], `${c.name}: the phone stays`);
        continue;
      }
      await until(() => posted.length, `the route after ${c.name}`);
      await startedAs(c.way, posted.shift(), since);
      if (c.way === 'jump') {
        await page.locator('#cooldown-text', { hasText: 'Jumped 343 km.' }).waitFor();
        await page.locator('#cooldown-left', { hasText: /^Suggested wait: / }).waitFor();
      }
    }
    assert.deepEqual(posted, []);
    await server.post('/api/stop');
    await close();
  });
}

test('an answer remembered for the session starts later far routes without asking, also after a reload, but not in a new session; a cancel is not remembered', async () => {
  for (const c of [{ answer: 'Travel there first', way: 'travel' }, { answer: 'Jump there', way: 'jump' }]) {
    const { page, posted, close } = await routePage(LAYOUTS[0].viewport);
    const start = page.locator('#route-start');
    await placePhone(page, WESTMINSTER);

    await start.click();
    await question(page).getByLabel('Remember for this session').check();
    await question(page).getByRole('button', { name: 'Cancel' }).click();
    await start.click();
    await question(page).waitFor();
    assert.equal(await question(page).getByLabel('Remember for this session').isChecked(), false, 'asked afresh after a cancel');
    await question(page).getByLabel('Remember for this session').check();
    await question(page).getByRole('button', { name: c.answer }).click();
    await until(() => posted.length, `the route after ${c.answer}`);
    await startedAs(c.way, posted.shift(), Date.now() / 1000 - 5);

    // Again, and after a reload: the session goes on.
    for (const where of ['again', 'after a reload']) {
      if (where === 'after a reload') {
        await page.reload();
        await page.locator('#link.live').waitFor();
      }
      await placePhone(page, WESTMINSTER);
      const since = Date.now() / 1000 - 1;
      await start.click();
      await until(() => posted.length, `the route started ${where}`);
      assert.equal(await question(page).isVisible(), false, `${c.answer} ${where}: nothing asked`);
      await startedAs(c.way, posted.shift(), since);
    }
    await close();

    // A new session asks again.
    const fresh = await routePage(LAYOUTS[0].viewport);
    await placePhone(fresh.page, WESTMINSTER);
    await fresh.page.locator('#route-start').click();
    await question(fresh.page).waitFor();
    await fresh.page.keyboard.press('Escape');
    await question(fresh.page).waitFor({ state: 'hidden' });
    assert.deepEqual(fresh.posted, []);
    await fresh.close();
  }
  await server.post('/api/stop');
});

// A run recorded in Paris, a minute between its points.
const RUN = `<?xml version="1.0"?>
<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><name>Morning run</name><trkseg>
  <trkpt lat="48.85" lon="2.35"><time>2024-05-01T07:00:00Z</time></trkpt>
  <trkpt lat="48.851" lon="2.351"><time>2024-05-01T07:01:00Z</time></trkpt>
  <trkpt lat="48.852" lon="2.352"><time>2024-05-01T07:02:00Z</time></trkpt>
</trkseg></trk></gpx>`;

test('a timed track far from the phone is travelled to at the chosen speed, then played at its recorded pace', async () => {
  const { page, posted, close } = await routePage(LAYOUTS[0].viewport);
  await placePhone(page, WESTMINSTER);
  await page.locator('#route-clear').click();
  await page.locator('#gpx-import').setInputFiles({ name: 'run.gpx', mimeType: 'application/gpx+xml', buffer: Buffer.from(RUN) });
  await page.locator('#track-text', { hasText: 'Track “Morning run”' }).waitFor();
  await page.locator('#route-start').click();
  await question(page).getByRole('button', { name: 'Travel there first' }).click();
  await until(() => posted.length, 'the track');
  const body = posted.shift();
  const T0 = Date.parse('2024-05-01T07:00:00Z') / 1000;
  assert.deepEqual(body.line, [WESTMINSTER, [48.85, 2.35], [48.851, 2.351], [48.852, 2.352]]);
  assert.deepEqual(body.times, [null, T0, T0 + 60, T0 + 120], 'the way there has no time of its own');
  const m = await mover();
  assert.deepEqual([m.mode, m.route[0]], ['route', WESTMINSTER]);
  assert.ok(near(m.position, WESTMINSTER), `the phone sets out from Westminster: ${m.position}`);
  assert.equal(m.speed, 1.4, 'the way there goes at the chosen speed');
  assert.equal(body.history_label, 'Morning run');
  await server.post('/api/stop');
  await close();
});

test('a looping route travelled to says it comes back to the phone\'s place, and loops through it', async () => {
  const { page, posted, close } = await routePage(LAYOUTS[1].viewport, { stops: STOPS, loop: true });
  await placePhone(page, WESTMINSTER);
  await page.locator('#route-start').click();
  await question(page).waitFor();
  assert.equal(await page.locator('#first-stop-text').textContent(), 'Travelling there at 5.0 km/h takes about 68 h 1 min, '
    + 'and the loop then comes back here each time; jumping there moves the phone at once and suggests a wait.');
  await question(page).getByRole('button', { name: 'Travel there first' }).click();
  await until(() => posted.length, 'the loop');
  const body = posted.shift();
  assert.equal(body.loop, true);
  assert.deepEqual(body.points[0], { lat: WESTMINSTER[0], lon: WESTMINSTER[1], label: null });
  assert.deepEqual((await mover()).route[0], WESTMINSTER);
  await server.post('/api/stop');
  await close();
});
