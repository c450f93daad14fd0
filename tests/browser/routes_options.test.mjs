// How a route plays beyond its stops: waits, a drifting pace, slower turns
// and timed tracks, as the page sends them, refuses them, keeps them and
// shows them while the route plays. At both window sizes, against a demo
// server with a fake route service, and states the test plays itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, checkAxe, LAYOUTS, useServices, answerName, jumpingSession } from './harness.mjs';

let server, browser, baseline;
const STOPS = [{ lat: 48.8566, lon: 2.35, label: 'Start' }, { lat: 48.8566, lon: 2.36, label: 'Middle' },
  { lat: 48.857, lon: 2.37, label: 'End' }];
const OPTION_MEMBERS = ['wait_s', 'wait_max_s', 'pace_variation', 'slow_turns', 'line', 'times', 'time_scale'];
const T0 = Date.parse('2024-05-01T07:00:00Z') / 1000;
// A recorded run: three points a minute apart, one without a time.
const RUN = `<?xml version="1.0"?>
<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><name>Morning run</name><trkseg>
  <trkpt lat="48.85" lon="2.35"><time>2024-05-01T07:00:00Z</time></trkpt>
  <trkpt lat="48.851" lon="2.351"></trkpt>
  <trkpt lat="48.852" lon="2.352"><time>2024-05-01T07:02:00Z</time></trkpt>
</trkseg></trk></gpx>`;

useServices(async (live) => {
  ({ server, browser } = live);
  baseline = await server.get('/api/state');
});

// A page whose route being built holds `draft`, and every body it posts to
// `path` with the real server's answer.
async function builder(viewport, draft, path = '/api/route') {
  const posted = [];
  const opened = await openPage(browser, server.base, {
    viewport,
    async before(p) {
      await p.addInitScript((d) => { if (!sessionStorage.seeded) { localStorage.setItem('wandrel.route-draft', JSON.stringify(d)); sessionStorage.seeded = 1; } }, draft);
      await jumpingSession(p);
      await p.route(`**${path}`, async (route) => {
        const res = await route.fetch();
        posted.push({ body: route.request().postDataJSON(), status: res.status(), answer: await res.json() });
        await route.fulfill({ response: res });
      });
    },
  });
  await opened.page.locator('#link.live').waitFor();
  await opened.page.locator('#route-options summary').click();
  return { ...opened, posted };
}

// A slider is moved as a hand moves it: its value, then input and change.
const slide = (page, label, value) => page.getByLabel(label).evaluate((el, v) => {
  el.value = v;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}, String(value));

const options = (body) => Object.fromEntries(OPTION_MEMBERS.filter((k) => k in body).map((k) => [k, body[k]]));

for (const layout of LAYOUTS) {
  test(`in ${layout.name} the options go with the route as the server takes them, and only when set`, async () => {
    const { page, posted, close } = await builder(layout.viewport, { stops: STOPS, follow_roads: false, loop: false, profile: 'foot' });
    const turns = page.getByLabel(/Slower at sharp turns/);
    assert.ok(await turns.isDisabled(), 'turns slow down only along roads or a track');
    await checkAxe(page, `the route options in ${layout.name}`);
    for (const c of [
      { name: 'nothing set', sent: {} },
      { name: 'a fixed wait', wait: '30', sent: { wait_s: 30 } },
      { name: 'a random wait', wait: '10', upTo: '40,5', sent: { wait_s: 10, wait_max_s: 40.5 } },
      { name: 'only a longest wait', upTo: '60', sent: { wait_s: 0, wait_max_s: 60 } },
      { name: 'the same wait twice', wait: '20', upTo: '20', sent: { wait_s: 20 } },
      { name: 'a drifting pace', pace: 15, sent: { pace_variation: 0.15 } },
      { name: 'slower turns along roads', roads: true, turns: true, sent: { slow_turns: true } },
      { name: 'all at once', wait: '5', upTo: '9', pace: 30, roads: true, turns: true,
        sent: { wait_s: 5, wait_max_s: 9, pace_variation: 0.3, slow_turns: true } },
    ]) {
      await page.getByLabel('Wait at each stop, s').fill(c.wait ?? '');
      await page.getByLabel('up to, s').fill(c.upTo ?? '');
      await slide(page, 'Pace variation', c.pace ?? 0);
      await page.getByLabel('Follow roads').setChecked(Boolean(c.roads));
      if (c.turns) await turns.check();
      await page.locator('#route-start').click();
      await until(() => posted.length, `the route with ${c.name}`);
      const { body, status, answer } = posted.shift();
      assert.equal(status, 200, `${c.name}: ${JSON.stringify(answer)}`);
      assert.deepEqual(options(body), c.sent, c.name);
      assert.equal(body.follow_roads, Boolean(c.roads), c.name);
      if (c.turns) await turns.uncheck();
    }
    await server.post('/api/stop');
    await close();
  });

  test(`in ${layout.name} a wait out of range is refused on the page, said where it was typed, and nothing is sent`, async () => {
    const { page, posted, close } = await builder(layout.viewport, { stops: STOPS });
    for (const c of [
      { wait: 'soon', box: 'Wait at each stop, s', says: '“soon” cannot be used: enter a wait from 0 to 3600 seconds.' },
      { wait: '-1', box: 'Wait at each stop, s', says: '“-1” cannot be used: enter a wait from 0 to 3600 seconds.' },
      { upTo: '3601', box: 'up to, s', says: '“3601” cannot be used: enter a wait from 0 to 3600 seconds.' },
      { wait: '30', upTo: '10', box: 'up to, s', says: 'The longest wait must not be shorter than the shortest.' },
    ]) {
      await page.getByLabel('Wait at each stop, s').fill(c.wait ?? '');
      await page.getByLabel('up to, s').fill(c.upTo ?? '');
      await page.locator('#route-start').click();
      await page.getByRole('alert').filter({ hasText: c.says }).waitFor();
      assert.equal(await page.getByLabel(c.box).getAttribute('aria-invalid'), 'true', c.says);
    }
    await checkAxe(page, `a refused wait in ${layout.name}`);
    assert.deepEqual(posted, [], 'nothing was sent');
    await page.getByLabel('up to, s').fill('');
    await page.locator('#options-message').waitFor({ state: 'hidden' });
    await close();
  });

  test(`in ${layout.name} the progress line tells the wait under way and the options the route plays with`, async () => {
    const { page, play, close } = await openPage(browser, server.base, { viewport: layout.viewport, socket: baseline });
    const ROUTE = { mode: 'route', position: [48.8566, 2.35], speed: 1.4, heading: 90, paused: false,
      route: STOPS.map((s) => [s.lat, s.lon]), route_total: 1450, route_done: 150, segment: 0, eta_s: 929 };
    for (const c of [
      { name: 'a plain route', mover: {}, line: '150 m of 1.5 km · 15 min 29 s left', said: 'The route plays.' },
      { name: 'between waits', mover: { waiting: null }, line: '150 m of 1.5 km · 15 min 29 s left', said: 'The route plays.' },
      { name: 'a wait at the second stop', mover: { waiting: { stop: 1, left_s: 25 }, eta_s: 954 },
        line: '150 m of 1.5 km · waiting at stop 2 — 25 s · 15 min 54 s left', said: 'Waiting at stop 2.' },
      { name: 'a wait at the end of a line', mover: { waiting: { stop: null, left_s: 90 }, route_done: 1450, eta_s: 90 },
        line: '1.5 km of 1.5 km · waiting — 1 min 30 s · 1 min 30 s left', said: 'Waiting.' },
      { name: 'a paused wait', mover: { waiting: { stop: 0, left_s: 12 }, paused: true }, line: '150 m of 1.5 km · paused', said: 'Paused.' },
      { name: 'a drifting pace with slower turns', mover: { pace_variation: 0.15, slow_turns: true },
        line: '150 m of 1.5 km · 15 min 29 s left · pace ±15 %, slower turns', said: 'The route plays.' },
      { name: 'a timed track played twice as fast', mover: { time_scale: 2, waiting: { stop: 2, left_s: 5 } },
        line: '150 m of 1.5 km · waiting at stop 3 — 5 s · 15 min 29 s left · recorded pace ×2', said: 'Waiting at stop 3.' },
      { name: 'a timed track at its pace', mover: { time_scale: 1 }, line: '150 m of 1.5 km · 15 min 29 s left · recorded pace',
        said: 'The route plays.' },
    ]) {
      play({ mover: { ...ROUTE, ...c.mover } });
      await until(async () => (await page.locator('#progress-text').innerText()) === c.line, `"${c.line}" for ${c.name}`);
      assert.equal(await page.locator('#mover-said').textContent(), c.said, c.name);
    }
    await checkAxe(page, `a wait in the progress line in ${layout.name}`);
    await close();
  });

  test(`in ${layout.name} a timed track plays at its recorded pace, scaled, or at the chosen speed`, async () => {
    const { page, posted, close } = await builder(layout.viewport, { stops: [] });
    await page.locator('#gpx-import').setInputFiles({ name: 'run.gpx', mimeType: 'application/gpx+xml', buffer: Buffer.from(RUN) });
    await page.locator('#track-text', { hasText: 'Track “Morning run”: 3 points, recorded over 2 min' }).waitFor();
    assert.ok(await page.getByLabel('Follow roads').isDisabled(), 'a track never follows roads');
    assert.ok(await page.getByLabel(/Slower at sharp turns/).isEnabled(), 'turns slow down on a track');
    await checkAxe(page, `a timed track in ${layout.name}`);
    const line = [[48.85, 2.35], [48.851, 2.351], [48.852, 2.352]];
    for (const c of [
      { name: 'at the recorded pace, five times faster', scale: '×5', sent: { line, times: [T0, null, T0 + 120], time_scale: 5 } },
      { name: 'at the chosen speed', recorded: false, sent: { line } },
    ]) {
      await page.getByLabel('Play at the recorded pace').setChecked(c.recorded !== false);
      if (c.scale) await page.getByLabel('Times faster than recorded').selectOption({ label: c.scale });
      await page.locator('#route-start').click();
      await until(() => posted.length, `the track ${c.name}`);
      const { body, status, answer } = posted.shift();
      assert.equal(status, 200, JSON.stringify(answer));
      assert.deepEqual(options(body), c.sent, c.name);
      assert.deepEqual([body.points, body.follow_roads], [[], false], c.name);
      const { mover } = await server.get('/api/state');
      assert.equal(mover.time_scale, c.sent.time_scale, `the state of the track ${c.name}`);
      assert.deepEqual(mover.route, line);
    }
    await page.getByRole('button', { name: 'Remove track' }).click();
    assert.ok(await page.getByLabel('Follow roads').isEnabled());
    await page.locator('#route-start').click();
    await page.locator('#toast', { hasText: 'A route needs at least two stops.' }).waitFor();
    await server.post('/api/stop');
    await close();
  });

  test(`in ${layout.name} the options outlive a reload, are saved with the route and come back with it`, async () => {
    const { page, posted, close } = await builder(layout.viewport, { stops: STOPS, follow_roads: true, loop: true, profile: 'bike' });
    await page.getByLabel('Wait at each stop, s').fill('15');
    await page.getByLabel('up to, s').fill('45');
    await slide(page, 'Pace variation', 10);
    await page.getByLabel(/Slower at sharp turns/).check();
    await page.reload();
    await page.locator('#route-options summary').click();
    assert.deepEqual(await Promise.all(['Wait at each stop, s', 'up to, s', 'Pace variation'].map((l) => page.getByLabel(l).inputValue())),
      ['15', '45', '10'], 'the options after a reload');
    assert.ok(await page.getByLabel(/Slower at sharp turns/).isChecked());
    const SETTINGS = { loop: true, follow_roads: true, profile: 'bike', wait_s: 15, wait_max_s: 45, pace_variation: 0.1, slow_turns: true };
    await page.locator('#route-save').click();
    const name = `Errands ${layout.name}`;
    await answerName(page, name);
    const saved = await until(async () => (await server.get('/api/store')).routes.find((r) => r.name === name), 'the saved route');
    assert.deepEqual(saved, { name, points: STOPS, ...SETTINGS });

    await page.locator('#route-clear').click();
    await page.getByLabel('Wait at each stop, s').fill('');
    await slide(page, 'Pace variation', 0);
    await page.getByLabel('Loop').uncheck();
    await page.locator('#saved-routes').evaluate((el) => { el.closest('details').open = true; });
    await page.locator('#saved-routes li', { hasText: name }).locator('button.label').click();
    await page.locator('#route-start').click();
    await until(() => posted.length, 'the route started from the saved one');
    const { body, status } = posted.shift();
    assert.equal(status, 200);
    const { speed, ...sent } = body;
    assert.deepEqual(sent, { points: STOPS, ...SETTINGS, history_label: 'Route to End' });
    await server.post('/api/stop');
    await close();
  });
}

test('a second window of the page shows the waits, pace, speed and imported track the first one sets, and the other way round', async () => {
  const { page: first, posted, close } = await builder(LAYOUTS[0].viewport, { stops: STOPS, follow_roads: false, loop: false, profile: 'foot' });
  const second = await first.context().newPage();
  await second.goto(server.base);
  await second.locator('#link.live').waitFor();
  await second.locator('#route-options summary').click();
  // (A speed reads as typed, or as the box writes it: 12 or 12.0.)
  const values = (page) => Promise.all(['Wait at each stop, s', 'up to, s', 'Pace variation', 'Speed in km/h']
    .map(async (l) => Number(await page.getByLabel(l).inputValue())));
  const shows = (page, wanted, what) => until(async () => JSON.stringify(await values(page)) === JSON.stringify(wanted), what)
    .catch(async () => assert.deepEqual(await values(page), wanted, what));

  await first.getByLabel('Wait at each stop, s').fill('20');
  await first.getByLabel('up to, s').fill('60');
  await slide(first, 'Pace variation', 15);
  const speed = first.getByLabel('Speed in km/h');
  await speed.fill('12');
  await speed.press('Enter');
  await shows(second, [20, 60, 15, 12], 'the first window\'s waits, pace and speed in the second');
  assert.equal(await second.locator('#pace-value').textContent(), '±15 %');

  await first.locator('#gpx-import').setInputFiles({ name: 'run.gpx', mimeType: 'application/gpx+xml', buffer: Buffer.from(RUN) });
  const replace = first.getByRole('dialog', { name: 'Replace the route being built with the one from “run.gpx”?' });
  await replace.getByRole('button', { name: 'Replace it' }).click();
  await replace.waitFor({ state: 'hidden' });
  const said = 'Track “Morning run”: 3 points, recorded over 2 min';
  await first.locator('#track-text', { hasText: said }).waitFor();
  await second.locator('#track-text', { hasText: said }).waitFor();
  await until(async () => (await second.locator('.track-end').count()) === 2, 'the track\'s ends on the second window\'s map');
  assert.match(await second.locator('path.route-track').getAttribute('d'), /^M/, 'the track drawn in the second window');
  await second.getByLabel('Times faster than recorded').selectOption('2');
  await until(async () => (await first.getByLabel('Times faster than recorded').inputValue()) === '2', 'the second window\'s pace in the first');

  // What the second window changes is what the first one starts.
  await second.getByLabel('Wait at each stop, s').fill('5');
  await shows(first, [5, 60, 15, 12], 'the second window\'s wait in the first');
  await first.locator('#route-start').click();
  await until(() => posted.length, 'the route started');
  const { body } = posted.shift();
  assert.deepEqual({ ...options(body), speed: body.speed.toFixed(3) }, { wait_s: 5, wait_max_s: 60, pace_variation: 0.15,
    line: [[48.85, 2.35], [48.851, 2.351], [48.852, 2.352]], times: [T0, null, T0 + 120], time_scale: 2, speed: (12 / 3.6).toFixed(3) });
  await server.post('/api/stop');

  await second.locator('#track-remove').click();
  await first.locator('#track-info').waitFor({ state: 'hidden' });
  await until(async () => (await first.locator('.track-end').count()) === 0, 'the track gone from the first window\'s map');
  await checkAxe(second, 'the second window of a route being built');
  await server.post('/api/speed', { speed: baseline.mover.speed });
  await close();
});
