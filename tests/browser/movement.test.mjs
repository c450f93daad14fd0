// Movement as the page shows it: only what really moves looks as if it
// moves, the joystick keys steer at once, and a speed is checked before it
// is sent. Against a demo server, a real-mode one without a phone, and
// states the test plays itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, until, checkAxe } from './harness.mjs';

let demo, real, phones, browser, baseline;
const HERE = [48.8566, 2.3522];
const ROUTE = { mode: 'route', position: HERE, speed: 1.4, heading: 90, paused: false, route: [[48.8566, 2.35], [48.8566, 2.36], [48.857, 2.37]],
  route_total: 1450, route_done: 150, segment: 0, eta_s: 929 };

before(async () => {
  [demo, real, phones] = await Promise.all([startServer(), startServer({ demo: false }), startServer({ args: ['--demo-phones', '3'] })]);
  baseline = await demo.get('/api/state');
  browser = await launch();
});

after(async () => {
  await browser?.close();
  demo?.stop();
  real?.stop();
  phones?.stop();
});

// Whether the part of a route still to go is drawn on the map.
const aheadDrawn = async (page) => !['M0 0', null].includes(await page.locator('path.route-ahead').getAttribute('d'));
const steers = (sent) => sent.filter((m) => m.type === 'steer');

for (const order of [['ArrowUp', 'Shift'], ['Shift', 'ArrowUp']]) {
  test(`Shift steers one preset faster and back, and releasing ${order.join(' before ')} leaves nothing walking`, async () => {
    await demo.post('/api/teleport', { lat: HERE[0], lon: HERE[1], label: null });
    await demo.post('/api/speed', { speed: 1.4 });
    const { page, sent, close } = await openPage(browser, demo.base);
    await page.locator('#link.live').waitFor();
    await page.locator('#joystick-start').click();
    await page.locator('#pad').waitFor();
    await page.keyboard.down('ArrowUp');
    await page.keyboard.down('Shift');
    await until(async () => (await demo.get('/api/state')).mover.speed === 2.8, 'the jog speed while Shift is held');
    for (const key of order) await page.keyboard.up(key);
    await until(async () => (await demo.get('/api/state')).mover.speed === 1.4, 'the walking speed again');
    await until(() => steers(sent).at(-1)?.active === false, 'the release of the joystick');
    assert.ok(steers(sent).some((m) => m.active && m.heading === 0 && m.speed === 2.8), 'north, one preset faster');
    await demo.post('/api/stop');
    await close();
  });
}

// The bar's head line as it reads.
const barHead = (page) => page.locator('#playback .playback-head').innerText();
// Whether the whole of `selector` lies in the window and in the panel's visible part.
const inView = (page, selector) => page.locator(selector).evaluate((el) => {
  const r = el.getBoundingClientRect();
  const panel = document.getElementById('panel').getBoundingClientRect();
  return r.height > 0 && r.top >= Math.max(0, panel.top) && r.bottom <= Math.min(window.innerHeight, panel.bottom);
});

test('the joystick says it is at rest when nothing steers, opens its pad in view, stays on over a reload and its button ends it', async () => {
  // The phones' part above the panel's movement part takes room the pad needs.
  const server = phones;
  await server.post('/api/teleport', { lat: HERE[0], lon: HERE[1], label: null });
  await server.post('/api/speed', { speed: 1.4 });
  const { page, close } = await openPage(browser, server.base, { viewport: { width: 1280, height: 800 }, colorScheme: 'light' });
  await page.locator('#link.live').waitFor();
  // The first answer waits until the live state has opened the pad, as on a
  // loaded machine: the pad then opens in the frame that lays the panel out.
  let holding = true;
  await page.route('**/api/joystick', async (route) => {
    if (!holding) return route.continue();
    holding = false;
    const answer = await route.fetch();
    await page.locator('#joystick-start[aria-pressed=true]').waitFor();
    await route.fulfill({ response: answer });
  });
  const button = page.locator('#joystick-start');
  await button.click();
  await page.locator('#pad').waitFor();
  await until(async () => (await barHead(page)) === 'Joystick — at rest', 'the joystick at rest');
  assert.match(await page.locator('#mover-status').innerText(), /^joystick · 48\.85660, 2\.35220 · at rest$/);
  assert.ok(await inView(page, '#pad') && await inView(page, '#joystick-hint'), 'the pad and its hint in view at 1280×800');
  assert.equal(await button.getAttribute('aria-pressed'), 'true');
  await checkAxe(page, 'the joystick at rest');

  await page.keyboard.down('ArrowUp');
  await until(async () => (await barHead(page)) === 'Joystick moving · 5.0 km/h', 'the joystick walking');
  // Reloaded with the key still down: the phone stops walking, and the
  // joystick the server keeps on is shown on, at rest, with its pad.
  await page.reload();
  await page.keyboard.up('ArrowUp');
  await until(async () => (await server.get('/api/state')).mover.steering === false, 'the key released with the page');
  await until(async () => (await barHead(page)) === 'Joystick — at rest', 'the joystick at rest after the reload');
  await page.locator('#pad').waitFor();
  assert.ok(await inView(page, '#pad'), 'the pad in view after the reload');

  await button.click();
  await until(async () => (await server.get('/api/state')).mover.mode === 'teleport', 'the joystick ended by its button');
  await page.locator('#pad').waitFor({ state: 'hidden' });
  await page.locator('#playback').waitFor({ state: 'hidden' });
  assert.equal(await button.getAttribute('aria-pressed'), 'false');

  // From the keyboard alike: Enter starts it, Enter again ends it.
  await button.focus();
  await page.keyboard.press('Enter');
  await until(async () => (await server.get('/api/state')).mover.mode === 'joystick', 'the joystick started by Enter');
  await until(async () => (await button.getAttribute('aria-pressed')) === 'true', 'the button pressed');
  await page.keyboard.press('Enter');
  await until(async () => (await server.get('/api/state')).mover.mode === 'teleport', 'the joystick ended by Enter');
  await close();
});

test('a timed track tells the pace it plays at, not the speed setting', async () => {
  await demo.post('/api/speed', { speed: 1.4 });
  // 0.01° of latitude (1.11 km) recorded over 1000 s, played five times faster: 5.56 m/s.
  const line = [[48.85, 2.35], [48.86, 2.35]];
  const answer = await demo.post('/api/route', { points: [], speed: 1.4, loop: false, line, times: [0, 1000], time_scale: 5 });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const { page, close } = await openPage(browser, demo.base);
  await page.locator('#playback').waitFor();
  await until(async () => (await page.locator('#playback-speed').textContent()) === '20.0 km/h', 'the played pace on the bar');
  assert.match(await page.locator('#mover-status').innerText(), /· 20\.0 km\/h, recorded pace ×5 ·/);
  assert.equal(await page.locator('#custom-speed').inputValue(), '5.0', 'the speed setting stays what it was');
  await demo.post('/api/stop');
  await close();
});

test('the pad comes as soon as the joystick starts, and arrow keys steer the phone, not the map', async () => {
  const { page, sent, play, close } = await openPage(browser, demo.base, {
    socket: baseline,
    // The server's state with the joystick never comes: the answer alone shows the pad.
    before: (p) => p.route('**/api/joystick', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true}' })),
  });
  play({ mover: { mode: 'teleport', position: HERE } });
  await page.locator('#mover-status', { hasText: 'teleport' }).waitFor();
  await page.locator('#joystick-start').click();
  await page.locator('#pad').waitFor();
  await page.locator('#map').evaluate((map) => {
    window.keysOnMap = [];
    map.addEventListener('keydown', (ev) => window.keysOnMap.push(ev.key));
  });
  await page.locator('#map').focus();
  for (const [key, heading] of [['ArrowUp', 0], ['ArrowRight', 90], ['ArrowDown', 180], ['ArrowLeft', 270]]) {
    await page.keyboard.down(key);
    await until(() => steers(sent).some((m) => m.active && m.heading === heading), `the steer of ${key}`);
    await page.keyboard.up(key);
  }
  assert.deepEqual(await page.evaluate(() => window.keysOnMap), [], 'the map saw none of the arrow keys');
  await close();
});

test('Pause is offered only while a route or the joystick moves', async () => {
  const { page, play, close } = await openPage(browser, demo.base, { socket: baseline });
  for (const c of [
    { name: 'nothing yet', mover: { mode: 'idle', position: null }, offered: false, label: 'Pause' },
    { name: 'standing after a teleport', mover: { mode: 'teleport', position: HERE }, offered: false, label: 'Pause' },
    { name: 'a pause left over while standing', mover: { mode: 'teleport', position: HERE, paused: true }, offered: false, label: 'Pause' },
    { name: 'a playing route', mover: ROUTE, offered: true, label: 'Pause' },
    { name: 'a paused route', mover: { ...ROUTE, paused: true }, offered: true, label: 'Resume', paused: true },
    { name: 'a paused joystick', mover: { ...ROUTE, mode: 'joystick', paused: true }, offered: true, label: 'Resume', paused: true },
  ]) {
    play({ mover: c.mover });
    await page.locator('#pause', { hasText: c.label }).waitFor();
    await until(async () => (await page.locator('#pause').isEnabled()) === c.offered, `Pause ${c.offered ? '' : 'not '}offered for ${c.name}`);
    assert.equal(/paused/.test(await page.locator('#mover-status').innerText()), Boolean(c.paused), `"paused" for ${c.name}`);
  }
  await close();
});

for (const ending of [
  { name: 'Stop', mover: { mode: 'teleport', eta_s: null } },
  { name: 'the end of the route', mover: { mode: 'teleport', position: ROUTE.route[2], segment: 2, route_done: 1450, eta_s: null } },
  { name: 'Restore', mover: { mode: 'idle', position: null, eta_s: null } },
]) {
  test(`after ${ending.name} the route is no longer drawn as still to go`, async () => {
    const { page, play, close } = await openPage(browser, demo.base, { socket: baseline });
    play({ mover: ROUTE });
    await page.locator('#progress-text', { hasText: 'left' }).waitFor();
    assert.ok(await aheadDrawn(page), 'a playing route is drawn ahead of the phone');
    play({ mover: { ...ROUTE, ...ending.mover } });
    await page.locator('#progress-box').waitFor({ state: 'hidden' });
    assert.equal(await aheadDrawn(page), false);
    await close();
  });
}

test('the custom speed is checked before it is sent, and the box shows the speed in use', async () => {
  const posted = [];
  const { page, play, close } = await openPage(browser, demo.base, {
    socket: baseline,
    before: (p) => p.route('**/api/speed', (route) => {
      posted.push(route.request().postDataJSON().speed);
      return route.fulfill({ contentType: 'application/json', body: '{"ok":true}' });
    }),
  });
  const box = page.getByRole('textbox', { name: 'Speed in km/h' });
  play({ mover: { mode: 'teleport', position: HERE, speed: 13 } });
  await until(async () => (await box.inputValue()) === '46.8', 'the drive speed in the box');

  for (const [typed, says] of [
    ['', 'Enter the speed as a number of km/h, from 1 to 1080.'],
    ['fast', 'Enter the speed as a number of km/h, from 1 to 1080.'],
    ['0', '0 km/h cannot be used: enter a speed from 1 to 1080 km/h.'],
    ['-5', '-5 km/h cannot be used: enter a speed from 1 to 1080 km/h.'],
    ['5000', '5000 km/h cannot be used: enter a speed from 1 to 1080 km/h.'],
  ]) {
    await box.fill(typed);
    await page.getByRole('button', { name: 'Set speed' }).click();
    await page.getByRole('alert').filter({ hasText: says }).waitFor();
    assert.equal(await box.getAttribute('aria-invalid'), 'true', `"${typed}" is marked`);
  }
  assert.deepEqual(posted, [], 'no refused speed was sent');

  await box.fill('7,2');
  await box.press('Enter');
  await until(() => posted.length === 1, 'the speed sent');
  assert.ok(Math.abs(posted[0] - 2) < 1e-9, `7.2 km/h is 2 m/s, not ${posted[0]}`);
  await page.locator('#speed-message').waitFor({ state: 'hidden' });
  play({ mover: { mode: 'teleport', position: HERE, speed: 2 } });
  await page.locator('#custom-speed').blur();
  play({ mover: { mode: 'teleport', position: HERE, speed: 25 } });
  await until(async () => (await box.inputValue()) === '90.0', 'the fast preset in the box');
  await close();
});

// In real mode without a phone every start fails; the Mover may keep a mode
// in which nothing runs, and the page must not make it look alive.
test('after a failed teleport, route start or joystick start nothing looks as if it moves', async () => {
  const { page, close } = await openPage(browser, real.base);
  await page.locator('#device-status', { hasText: 'Not connected' }).waitFor();
  const map = await page.locator('#map').boundingBox();
  const atMap = async (dx, dy, action) => {
    await page.mouse.click(map.x + map.width / 2 + dx, map.y + map.height / 2 + dy);
    await page.locator(`#menu button[data-action="${action}"]`).click();
  };
  for (const step of [
    { name: 'teleport', act: () => atMap(40, -40, 'teleport') },
    { name: 'route start', async act() {
      await atMap(80, 0, 'stop');
      await atMap(-80, 40, 'stop');
      await page.locator('#route-start').click();
    } },
    { name: 'joystick start', act: () => page.locator('#joystick-start').click() },
  ]) {
    await page.locator('#toast').evaluate((t) => { t.hidden = true; });
    await step.act();
    await page.locator('#toast', { hasText: /connect/i }).waitFor();
    // The Mover may have kept the mode it was asked for; the page says it stands.
    const status = await page.locator('#mover-status').innerText();
    assert.doesNotMatch(status, /^(route|joystick) · (?!stopped at)|heading|paused|held/, `the status after the ${step.name}`);
    const progress = page.locator('#progress-box');
    assert.ok(await progress.isHidden() || !/left/.test(await progress.innerText()), `time left after the ${step.name}`);
    assert.ok(await page.locator('#pause').isDisabled(), `Pause offered after the ${step.name}`);
    assert.equal(await aheadDrawn(page), false, `a route to go after the ${step.name}`);
    assert.ok(await page.locator('#pad').isHidden(), `the pad after the ${step.name}`);
    assert.ok(await page.locator('#map.held').count() === 1 || await page.locator('path.here').count() === 0,
      `a marker shown as live after the ${step.name}`);
  }
  await close();
});

// The Mover may keep "route" after a start whose first position failed, and
// a joystick may start and never send a state; later states must not bring
// either back to life.
test('a route the Mover kept after a failed start, and a joystick that never answers, read as stopped', async () => {
  const failed = { ok: false, error: 'The phone did not take the position.' };
  const { page, play, close } = await openPage(browser, demo.base, {
    socket: baseline,
    async before(p) {
      await p.route('**/api/route', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(failed) }));
      await p.route('**/api/state', (route) => route.fulfill({ contentType: 'application/json',
        body: JSON.stringify({ ...baseline, mover: { ...baseline.mover, ...ROUTE, route_done: 0 } }) }));
    },
  });
  play({ mover: { mode: 'teleport', position: HERE } });
  await page.locator('#mover-status', { hasText: 'teleport' }).waitFor();
  await page.evaluate(() => localStorage.clear());
  await page.locator('#search').fill('48.8566, 2.35');
  await page.locator('#search').press('Enter');
  await page.locator('#results li').getByRole('button', { name: /^Add as route stop/ }).click();
  await page.locator('#search').fill('48.8566, 2.36');
  await page.locator('#search').press('Enter');
  await page.locator('#results li', { hasText: '2.360000' }).getByRole('button', { name: /^Add as route stop/ }).click();
  await page.locator('#route-start').click();
  await page.locator('#toast', { hasText: failed.error }).waitFor();
  // The next state from the server, after a speed change say, still holds the kept route.
  play({ mover: { ...ROUTE, route_done: 0 } });
  await page.locator('#mover-status', { hasText: `route · stopped at 48.85660, 2.35220 · ${failed.error}` }).waitFor();
  assert.equal(await page.locator('#progress-text').innerText(), '0 m of 1.5 km · stopped');
  assert.ok(await page.locator('#pause').isDisabled());
  assert.equal(await aheadDrawn(page), false);

  await page.route('**/api/joystick', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true}' }));
  play({ mover: { mode: 'teleport', position: HERE } });
  await page.locator('#joystick-start').click();
  await page.locator('#pad').waitFor();
  await page.locator('#mover-status', { hasText: 'joystick · stopped at 48.85660, 2.35220 · Nothing has moved for a while.' }).waitFor();
  await page.locator('#pad').waitFor({ state: 'hidden' });
  await close();
});
