// Several phones in the page: a card for each phone in use saying what it
// does, the chosen one driven by the movement panel, Play on all phones and
// a follow choice per phone, each phone's dot on the map, and the phone
// panel connecting one more and disconnecting the current one. Against a
// demo server offering three imaginary phones, every one of them connected,
// and states the test plays itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, checkAxe, until, LAYOUTS } from './harness.mjs';

let server, browser, baseline;
const state = () => server.get('/api/state');
const sessionOf = async (udid) => (await state()).sessions.find((p) => p.udid === udid);
const card = (page, udid) => page.locator(`#phone-cards li[data-udid="${udid}"]`);
const currentCards = async (page) => page.locator('#phone-cards button[aria-current="true"]')
  .evaluateAll((buttons) => buttons.map((b) => b.closest('li').dataset.udid));
const near = (a, b, degrees = 0.001) => a && b && Math.abs(a[0] - b[0]) < degrees && Math.abs(a[1] - b[1]) < degrees;

before(async () => {
  server = await startServer({ args: ['--demo-phones', '3'] });
  browser = await launch();
  await until(async () => (await state()).device.phones?.length > 0, 'the imaginary phones plugged in');
  for (const phone of (await state()).device.phones)
    if (!(await sessionOf(phone.udid))) await server.post('/api/connect', { udid: phone.udid });
  baseline = await until(async () => {
    const s = await state();
    return s.sessions.length >= 3 && s.sessions.every((p) => p.device.status === 'connected') && s;
  }, 'every phone connected');
});

after(async () => {
  await browser?.close();
  server?.stop();
});

// The udids of the phones in use, the current one first (if one is).
async function phonesInUse() {
  const s = await state();
  const current = s.sessions.some((p) => p.udid === s.device.udid) ? [s.device.udid] : [];
  return [...current, ...s.sessions.map((p) => p.udid).filter((u) => u !== s.device.udid)];
}

// A state where each phone in use is as `phones` say; the first is the current one.
function played(phones, more = {}) {
  const [template] = baseline.sessions;
  const sessions = phones.map((p, i) => ({
    ...template, udid: p.udid ?? `phone-${i}`, name: p.name ?? `Phone ${i}`, ios: 'demo', following: p.following ?? null,
    device: { ...template.device, udid: p.udid ?? `phone-${i}`, ...p.device },
    mover: { ...template.mover, ...p.mover },
  }));
  const current = sessions[0];
  return {
    ...more, sessions,
    device: { ...baseline.device, ...(current?.device ?? {}), phones: baseline.device.phones },
    mover: { ...baseline.mover, ...(current?.mover ?? {}), route: [] },
  };
}

const ROUTE = { mode: 'route', position: [48.8566, 2.3522], speed: 1.4, route_total: 1000, route_done: 400 };
const LOST = { status: 'error', error: 'Lost the phone connection: the phone was unplugged.', udid: null, reconnecting: true };

test('the strip lists each phone in use with what it is doing, marks the current one and a lost one, and stays small with one phone', async () => {
  const cases = [
    { name: 'four phones, each doing something else',
      phones: [{ name: 'Sam', mover: { mode: 'teleport', position: [48.8566, 2.3522] } },
        { name: 'Kim', mover: ROUTE },
        { name: 'Lee', following: 'phone-0', mover: { mode: 'teleport', position: [48.8567, 2.3523] } },
        { name: 'Ash', device: LOST, mover: { mode: 'teleport', position: [40, 3] } }],
      doing: ['at 48.86, 2.35', 'walking a route 40 %', 'following Sam', '⚠ lost — will reconnect'],
      lost: ['phone-3'], playAll: true, follows: 4 },
    { name: 'one phone, driving a route, paused',
      phones: [{ name: 'Sam', mover: { ...ROUTE, speed: 13, paused: true } }],
      doing: ['driving a route 40 %, paused'], lost: [], playAll: false, follows: 0 },
    { name: 'one phone not placed yet', phones: [{ name: 'Sam' }], doing: ['not placed yet'], lost: [], playAll: false, follows: 0 },
    { name: 'two phones on the joystick, one steered and one at rest',
      phones: [{ name: 'Sam', mover: { mode: 'joystick', position: [48.8566, 2.3522], steering: true } },
        { name: 'Kim', mover: { mode: 'joystick', position: [48.9, 2.4], steering: false } }],
      doing: ['steered by the joystick', 'joystick at rest'], lost: [], playAll: true, follows: 2 },
  ];
  const { page, play, close } = await openPage(browser, server.base, { socket: baseline });
  const heights = [];
  for (const c of cases) {
    play(played(c.phones));
    await until(async () => JSON.stringify(await page.locator('#phone-cards .doing').allInnerTexts()) === JSON.stringify(c.doing),
      `what the phones do: ${c.name}`).catch(async () =>
      assert.deepEqual(await page.locator('#phone-cards .doing').allInnerTexts(), c.doing, c.name));
    assert.deepEqual(await page.locator('#phone-cards .name').allInnerTexts(), c.phones.map((p) => p.name), c.name);
    assert.deepEqual(await currentCards(page), ['phone-0'], `the current phone: ${c.name}`);
    assert.deepEqual(await page.locator('#phone-cards li.lost').evaluateAll((cards) => cards.map((l) => l.dataset.udid)), c.lost, c.name);
    assert.equal(await page.locator('#play-all').isVisible(), c.playAll, `Play on all phones: ${c.name}`);
    assert.equal(await page.locator('#phone-cards select.follow:visible').count(), c.follows, `follow choices: ${c.name}`);
    // One phone's strip has no heading to read, only one for screen readers.
    assert.equal((await page.locator('#phones-heading').boundingBox()).height > 1, c.phones.length > 1, `the strip's heading: ${c.name}`);
    assert.match(await card(page, 'phone-0').innerText(), /imaginary phone · connected/);
    heights.push((await page.locator('#phones').boundingBox()).height);
  }
  // One phone takes a line or two, not a card.
  assert.ok(heights[2] < heights[0] / 4, `one phone's strip ${heights[2]} px high, four phones' ${heights[0]} px`);

  play(played([]));
  await page.locator('#phones').waitFor({ state: 'hidden' });
  // A lost current phone is no longer named in the device block: the one chosen before stays current.
  play(played([{ name: 'Sam' }, { name: 'Kim' }]));
  await until(async () => (await currentCards(page))[0] === 'phone-0', 'Sam current');
  play(played([{ name: 'Sam', device: LOST }, { name: 'Kim' }]));
  await card(page, 'phone-0').locator('.doing', { hasText: 'lost' }).waitFor();
  assert.deepEqual(await currentCards(page), ['phone-0']);
  await close();
});

test('choosing a card makes its phone the one the movement panel drives: a teleport from the panel goes to it', async () => {
  const [first, other] = await phonesInUse();
  const firstAt = (await sessionOf(first)).mover.position;
  const { page, close } = await openPage(browser, server.base);
  await card(page, other).waitFor();
  await card(page, other).locator('button.choose').click();
  await until(async () => (await state()).device.udid === other, 'the chosen phone current');
  await until(async () => (await currentCards(page))[0] === other, 'its card marked');
  assert.deepEqual(await currentCards(page), [other]);

  await page.fill('#search', '12.5, 45.5');
  await page.press('#search', 'Enter');
  await page.locator('#results li', { hasText: '12.500000, 45.500000' }).click();
  await until(async () => near((await sessionOf(other)).mover.position, [12.5, 45.5], 1e-9), 'the teleport on the chosen phone');
  assert.deepEqual((await sessionOf(first)).mover.position, firstAt, 'the other phone stays where it was');
  await card(page, other).locator('.doing', { hasText: 'at 12.50, 45.50' }).waitFor();

  // From the keyboard, back to the first phone.
  await card(page, first).locator('button.choose').focus();
  await page.keyboard.press('Enter');
  await until(async () => (await state()).device.udid === first, 'the first phone current again');
  await until(async () => (await currentCards(page))[0] === first, 'its card marked again');
  await close();
});

// Where a map dot is drawn on the screen: the middle of its box.
const middle = async (locator) => { const b = await locator.boundingBox(); return [b.x + b.width / 2, b.y + b.height / 2]; };

test('Play on all phones makes every other phone follow the current one, their dots move with it, and pressed again they stop', async () => {
  const [current, ...others] = await phonesInUse();
  await server.post('/api/teleport', { udid: current, lat: 48.8566, lon: 2.3522 });
  // Within a short walk: they come to it at once (one farther away travels there).
  for (const [i, udid] of others.entries()) await server.post('/api/teleport', { udid, lat: 48.8566, lon: 2.3542 + 0.0015 * i });
  const { page, close } = await openPage(browser, server.base);
  await until(async () => (await page.locator('path.phone-dot').count()) === others.length, 'a dot for each other phone');
  const here = page.locator('path.here');
  const apart = await Promise.all(others.map((u) => middle(page.locator(`path.phone-dot[data-udid="${u}"]`))));

  await page.getByRole('button', { name: 'Play on all phones' }).click();
  await until(async () => (await state()).sessions.every((p) => p.udid === current ? p.following === null : p.following === current),
    'every other phone following the current one');
  await page.getByRole('button', { name: 'Stop following' }).waitFor();
  for (const udid of others) await card(page, udid).locator('.doing', { hasText: 'following' }).waitFor();

  await server.post('/api/teleport', { udid: current, lat: 48.85, lon: 2.34 });
  await until(async () => {
    const s = await state();
    return others.every((u) => near(s.sessions.find((p) => p.udid === u).mover.position, [48.85, 2.34]));
  }, 'the others at the current phone\'s place, give or take their drift');
  await until(async () => {
    const at = await middle(here);
    for (const [i, u] of others.entries()) {
      const dot = await middle(page.locator(`path.phone-dot[data-udid="${u}"]`));
      if (Math.hypot(dot[0] - at[0], dot[1] - at[1]) > 30 || Math.hypot(dot[0] - apart[i][0], dot[1] - apart[i][1]) < 30) return false;
    }
    return true;
  }, 'the dots beside the current phone\'s');

  await page.getByRole('button', { name: 'Stop following' }).click();
  await until(async () => (await state()).sessions.every((p) => p.following === null), 'nobody following');
  await page.getByRole('button', { name: 'Play on all phones' }).waitFor();
  await close();
});

test('a phone\'s follow choice makes it follow another or nobody, and a refused one goes back and says why', async () => {
  const [current, other] = await phonesInUse();
  const { page, close } = await openPage(browser, server.base);
  const names = new Map((await state()).sessions.map((p) => [p.udid, p.name]));
  const choice = (udid) => page.getByRole('combobox', { name: `Which phone ${names.get(udid)} follows` });
  await choice(other).selectOption({ label: `Follows ${names.get(current)}` });
  await until(async () => (await sessionOf(other)).following === current, 'the other phone following');
  await card(page, other).locator('.doing', { hasText: `following ${names.get(current)}` }).waitFor();

  await choice(current).selectOption({ label: `Follows ${names.get(other)}` });
  await page.locator('#toast', { hasText: 'That phone follows another one: follow the one it follows instead.' }).waitFor();
  await until(async () => (await choice(current).inputValue()) === '', 'the refused choice undone');
  assert.equal((await sessionOf(current)).following, null);

  await choice(other).selectOption({ label: 'Follows nobody' });
  await until(async () => (await sessionOf(other)).following === null, 'the other phone following nobody');
  await close();
});

test('each other phone\'s dot has its own colour and its name, and a phone without a position has none', async () => {
  const { page, play, close } = await openPage(browser, server.base, { socket: baseline });
  const dots = () => page.locator('path.phone-dot').evaluateAll((paths) => paths.map((p) => [p.dataset.udid, p.getAttribute('fill')]));
  const labels = () => page.locator('.leaflet-tooltip.phone-label:not(.current)').allInnerTexts();
  const swatch = (udid) => card(page, udid).locator('.swatch').evaluate((s) => getComputedStyle(s).backgroundColor);
  const hex = (rgb) => `#${rgb.match(/\d+/g).slice(0, 3).map((v) => Number(v).toString(16).padStart(2, '0')).join('')}`;
  const at = (lat) => ({ mode: 'teleport', position: [lat, 2.35] });

  play(played([{ name: 'Sam', mover: at(48.85) }, { name: 'Kim', mover: at(48.851) }, { name: 'Lee' }]));
  await until(async () => (await dots()).length === 1, 'one dot');
  assert.deepEqual(await labels(), ['Kim']);
  assert.deepEqual(await page.locator('.leaflet-tooltip.phone-label.current').allInnerTexts(), ['Sam'], 'the current phone\'s own name');
  const [[udid, kim]] = await dots();
  assert.equal(udid, 'phone-1');
  assert.equal(hex(await swatch('phone-1')), kim, 'the dot in its card\'s colour');
  assert.notEqual(kim, '#3d7bff', 'not the current phone\'s blue');
  assert.equal(await page.locator('path.here').count(), 1, 'the current phone\'s dot as it was');

  play(played([{ name: 'Sam', mover: at(48.85) }, { name: 'Kim', mover: at(48.851) }, { name: 'Lee', mover: at(48.852) }]));
  await until(async () => (await dots()).length === 2, 'two dots');
  assert.deepEqual((await labels()).sort(), ['Kim', 'Lee']);
  const colours = new Map(await dots());
  assert.equal(colours.get('phone-1'), kim, 'Kim keeps its colour');
  assert.notEqual(colours.get('phone-2'), kim, 'Lee has a colour of its own');

  play(played([{ name: 'Sam', mover: at(48.85) }, { name: 'Lee', udid: 'phone-2', mover: at(48.852) }]));
  await until(async () => JSON.stringify(await labels()) === '["Lee"]', 'Kim\'s dot gone with Kim');
  assert.deepEqual(await dots(), [['phone-2', colours.get('phone-2')]], 'Lee keeps its colour');
  await close();
});

// A phone far from its leader is asked about as a far first stop is.
for (const answer of ['Travel there first', 'Jump there', 'Cancel']) {
  test(`a phone far from the one it is to follow is asked about first; ${answer} does what it says`, async () => {
    const [current, far, close_by] = await phonesInUse();
    await server.post('/api/teleport', { udid: current, lat: 48.8566, lon: 2.3522 });
    await server.post('/api/teleport', { udid: far, lat: 48.8566, lon: 2.3822 });  // 2.2 km east
    await server.post('/api/teleport', { udid: close_by, lat: 48.8570, lon: 2.3522 });
    const { page, close } = await openPage(browser, server.base);
    const names = new Map((await state()).sessions.map((p) => [p.udid, p.name]));
    const follows = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/follow')) follows.push(r.postDataJSON()); });
    await page.getByRole('button', { name: 'Play on all phones' }).click();
    const question = page.getByRole('group', { name: `${names.get(far)} is 2.2 km from ${names.get(current)}` });
    await question.waitFor();
    assert.deepEqual(follows, [], 'nobody told to follow before the answer');
    await question.getByRole('button', { name: answer }).click();
    if (answer === 'Cancel') {
      await question.waitFor({ state: 'hidden' });
      await page.getByRole('button', { name: 'Play on all phones' }).waitFor();
      assert.deepEqual(follows, []);
      assert.ok((await state()).sessions.every((p) => p.following === null), 'nobody following');
      await close();
      return;
    }
    await until(async () => (await sessionOf(far)).following === current, 'the far phone following');
    assert.ok(follows.every((f) => f.jump === (answer === 'Jump there')), JSON.stringify(follows));
    const follower = await sessionOf(far);
    if (answer === 'Jump there') {
      assert.notEqual(follower.mover.mode, 'route');
      assert.ok(near(follower.mover.position, [48.8566, 2.3522]), `beside its leader: ${follower.mover.position}`);
    } else {
      assert.equal(follower.mover.mode, 'route', 'on a way of its own');
      assert.ok(!near(follower.mover.position, [48.8566, 2.3522], 0.01), `not at its leader's place: ${follower.mover.position}`);
      await card(page, far).locator('.doing', { hasText: new RegExp(`following ${names.get(current)}, on its way: 2\\.\\d km to go`) }).waitFor();
    }
    await page.getByRole('button', { name: 'Stop following' }).click();
    await until(async () => (await state()).sessions.every((p) => p.following === null), 'nobody following');
    if (answer === 'Travel there first') {
      await until(async () => (await sessionOf(far)).mover.mode === 'teleport', 'the way ended where it got');
      assert.ok(!near((await sessionOf(far)).mover.position, [48.8566, 2.3522], 0.01), 'still far from the leader');
    }
    await close();
  });
}

test('while a leader\'s route plays, another card chosen keeps the bar, Space, Esc and Play on all phones on that route', async () => {
  const [, first, leader] = await phonesInUse();
  await server.post('/api/teleport', { udid: leader, lat: 48.8566, lon: 2.3522 });
  for (const udid of [first, (await phonesInUse()).find((u) => u !== first && u !== leader)])
    await server.post('/api/teleport', { udid, lat: 48.8567, lon: 2.3523 });
  await server.post('/api/route', { udid: leader, points: [{ lat: 48.8566, lon: 2.3522 }, { lat: 48.87, lon: 2.36 }], speed: 1.4 });
  const { page, close } = await openPage(browser, server.base);
  const names = new Map((await state()).sessions.map((p) => [p.udid, p.name]));
  await card(page, leader).locator('button.choose').click();
  await until(async () => (await state()).device.udid === leader, 'the leader current');
  await page.getByRole('button', { name: 'Play on all phones' }).click();
  await page.getByRole('button', { name: 'Stop following' }).waitFor();

  const bar = page.locator('#playback');
  const led = async () => (await sessionOf(leader)).mover;
  for (const [i, udid] of [first, leader, first].entries()) {
    await card(page, udid).locator('button.choose').click();
    await until(async () => (await currentCards(page))[0] === udid, `card ${i} chosen`);
    await bar.locator('#playback-mode', { hasText: `Route of ${names.get(leader)}` }).waitFor();
    assert.equal(await page.locator('#play-all').innerText(), 'Stop following', `nothing offered as if nothing played: card ${i}`);
    // The keys act on the route that plays, whichever card is chosen.
    await page.locator('#phone-cards').click({ position: { x: 2, y: 2 } });
    await page.keyboard.press(' ');
    await until(async () => (await led()).paused === true, `Space paused the leader's route: card ${i}`);
    await bar.getByRole('button', { name: 'Resume' }).waitFor();
    await bar.getByRole('button', { name: 'Resume' }).click();
    await until(async () => (await led()).paused === false, `the bar resumed it: card ${i}`);
  }

  // Let go and played again from another card, the leader stays the leader.
  await page.getByRole('button', { name: 'Stop following' }).click();
  await until(async () => (await state()).sessions.every((p) => p.following === null), 'nobody following');
  await bar.locator('#playback-mode', { hasText: `Route of ${names.get(leader)}` }).waitFor();
  await page.getByRole('button', { name: 'Play on all phones' }).click();
  await until(async () => (await state()).sessions.every((p) => p.udid === leader ? p.following === null : p.following === leader),
    'every other phone following the leader again');
  assert.equal((await led()).mode, 'route', 'the leader\'s route never ended');

  await page.keyboard.press('Escape');
  await until(async () => (await led()).mode === 'teleport', 'Esc stopped the leader\'s route');
  await bar.waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: 'Stop following' }).click();
  await until(async () => (await state()).sessions.every((p) => p.following === null), 'nobody following at the end');
  await close();
});

// The boxes of the phones' names on the map, with the colour each is edged in.
const phoneLabels = (page) => page.locator('.leaflet-tooltip.phone-label').evaluateAll((tips) => tips.map((t) => {
  const r = t.getBoundingClientRect();
  return { name: t.innerText, udid: t.dataset.udid ?? null, edge: getComputedStyle(t).borderLeftColor, box: [r.left, r.top, r.right, r.bottom] };
}));
const overlap = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
const rgb = (hex) => `rgb(${hex.match(/[0-9a-f]{2}/gi).map((h) => parseInt(h, 16)).join(', ')})`;

test('stacked on one place, each phone\'s dot carries its own name, none on top of another, the current one\'s too', async () => {
  const { page, play, close } = await openPage(browser, server.base, { socket: baseline });
  const here = { mode: 'teleport', position: [48.85, 2.35] };
  const beside = { mode: 'teleport', position: [48.85003, 2.35005] };
  play(played([{ name: 'Sam', mover: here }, { name: 'Kim', following: 'phone-0', mover: beside },
    { name: 'Lee', following: 'phone-0', mover: here }]));
  await until(async () => (await phoneLabels(page)).length === 3, 'three names on the map');
  const labels = await phoneLabels(page);
  assert.deepEqual(labels.map((l) => l.name).sort(), ['Kim', 'Lee', 'Sam']);
  for (const [i, a] of labels.entries()) for (const b of labels.slice(i + 1))
    assert.ok(!overlap(a.box, b.box), `${a.name} and ${b.name} apart: ${a.box} ${b.box}`);
  const fills = new Map(await page.locator('path.phone-dot').evaluateAll((paths) => paths.map((p) => [p.dataset.udid, p.getAttribute('fill')])));
  for (const l of labels) {
    const fill = l.name === 'Sam' ? '#3d7bff' : fills.get(l.udid);
    assert.equal(l.edge, rgb(fill), `${l.name}'s name edged in its own dot's colour`);
  }
  // One phone alone needs no name on the map.
  play(played([{ name: 'Sam', mover: here }]));
  await until(async () => (await phoneLabels(page)).length === 0, 'no names with one phone');
  await close();
});

for (const colorScheme of ['dark', 'light']) for (const { name, viewport } of LAYOUTS) {
  test(`in ${name} with a ${colorScheme} system axe-core finds nothing serious in stacked names and another phone's route in the bar`, async () => {
    const { page, play, close } = await openPage(browser, server.base, { viewport, colorScheme, socket: baseline });
    const here = { mode: 'teleport', position: [48.85, 2.35] };
    play(played([{ name: 'Sam', following: 'phone-1', mover: here }, { name: 'Kim', mover: { ...ROUTE, position: [48.85, 2.35] } },
      { name: 'Lee', following: 'phone-1', mover: here }]));
    await page.locator('#playback-mode', { hasText: 'Route of Kim' }).waitFor();
    await until(async () => (await phoneLabels(page)).length === 3, 'three names on the map');
    await checkAxe(page, `stacked names and Kim's route in ${name}, ${colorScheme}`);
    await close();
  });
}

for (const colorScheme of ['dark', 'light']) for (const { name, viewport } of LAYOUTS) {
  test(`in ${name} with a ${colorScheme} system axe-core finds nothing serious in the strip, one phone following and one lost`, async () => {
    const { page, play, close } = await openPage(browser, server.base, { viewport, colorScheme, socket: baseline });
    play(played([{ name: 'Sam', mover: { mode: 'teleport', position: [48.85, 2.35] } }, { name: 'Kim', following: 'phone-0', mover: ROUTE },
      { name: 'Lee', device: LOST, mover: { mode: 'teleport', position: [48.86, 2.35] } }]));
    await card(page, 'phone-2').locator('.doing', { hasText: 'lost' }).waitFor();
    await page.locator('#phones').scrollIntoViewIfNeeded();
    await checkAxe(page, `the strip in ${name}, ${colorScheme}`);
    play(played([{ name: 'Sam', mover: { mode: 'teleport', position: [48.85, 2.35] } }]));
    await until(async () => (await page.locator('#phone-cards li').count()) === 1, 'one phone');
    await checkAxe(page, `the strip of one phone in ${name}, ${colorScheme}`);
    await close();
  });
}

// Last: it takes a phone away and brings it back.
test('the phone panel connects one more phone and leaves the others in use, and Disconnect acts on the current phone', async () => {
  const before = await phonesInUse();
  // The demo's own phone stays connected whatever is pressed: another one goes.
  const gone = before.find((u) => u !== 'demo' && u !== before[0]) ?? before.find((u) => u !== 'demo');
  const { page, close } = await openPage(browser, server.base);
  await card(page, gone).locator('button.choose').click();
  await until(async () => (await state()).device.udid === gone, 'the phone to disconnect current');
  await until(async () => (await currentCards(page))[0] === gone, 'its card marked');
  await page.locator('#device-list').locator(`option[value="${gone}"]`, { hasText: 'in use' }).waitFor({ state: 'attached' });
  await page.getByRole('button', { name: 'Disconnect' }).click();
  await until(async () => !(await sessionOf(gone)), 'the current phone disconnected');
  assert.deepEqual((await phonesInUse()).sort(), before.filter((u) => u !== gone).sort(), 'the others still in use');
  await card(page, gone).waitFor({ state: 'detached' });
  await until(async () => !(await page.locator(`#device-list option[value="${gone}"]`).textContent()).includes('in use'), 'its option no longer in use');

  await page.locator('#device-list').selectOption(gone);
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await until(async () => (await sessionOf(gone))?.device.status === 'connected', 'the phone connected again');
  assert.deepEqual((await phonesInUse()).sort(), [...before].sort(), 'every phone in use again');
  assert.equal((await state()).device.udid, gone, 'the phone connected last is the current one');
  await until(async () => (await currentCards(page))[0] === gone, 'its card marked current');
  await close();
});
