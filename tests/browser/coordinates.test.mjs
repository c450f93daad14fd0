// Coordinates as people paste them into the search box, read by the page at
// once and never read otherwise by the server; search results looked at on
// the map without the phone moving until one is chosen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, useServices } from './harness.mjs';

let server, browser;

useServices((live) => ({ server, browser } = live));

const dms = (d, m, s = 0) => d + m / 60 + s / 3600;
const EIFFEL = [48.8584, 2.2945];
const EIFFEL_DMS = [dms(48, 51, 30), dms(2, 17, 40)];
const LAT = 'The latitude must be between −90 and 90.';
const LON = 'The longitude must be between −180 and 180.';
const MINUTES = 'Minutes and seconds must be below 60.';
const LETTERS = 'Give one number north or south (N or S) and the other east or west (E or W).';
const NO_PLACE = 'This link carries no coordinates: copy the coordinates themselves, or search the place by name.';

// What is typed → [lat, lon], the refusal the page says, or null for a name to search.
const ROWS = [
  ['48.8584, 2.2945', EIFFEL],
  ['48.8584,2.2945', EIFFEL],
  ['  48.8584 ,  2.2945  ', EIFFEL],
  ['-33.8688; 151.2093', [-33.8688, 151.2093]],
  ['48,2', [48, 2]],
  ['1e1, 2', [10, 2]],
  ['+5, -3', [5, -3]],
  ['48.8584 2.2945', EIFFEL],
  ['-48.5 -2.5', [-48.5, -2.5]],
  ['−33.8688, 151.2093', [-33.8688, 151.2093]],
  ['48,8584 2,2945', EIFFEL],
  ['48,8584; 2,2945', EIFFEL],
  ['48,8584, 2,2945', EIFFEL],
  ['48.8584 N 2.2945 E', EIFFEL],
  ['48.8584N, 2.2945E', EIFFEL],
  ['48,8584 n 2,2945 e', EIFFEL],
  ['33.8688 S 151.2093 E', [-33.8688, 151.2093]],
  ['40.4461 N 79.9822 W', [40.4461, -79.9822]],
  ['N 48.8584 E 2.2945', EIFFEL],
  ['2.2945 E 48.8584 N', EIFFEL],
  [`48°51'30"N 2°17'40"E`, EIFFEL_DMS],
  ['48° 51′ 30″ N, 2° 17′ 40″ E', EIFFEL_DMS],
  ['48º51’30”N 2º17’40”E', EIFFEL_DMS],
  [`48°51'30''N 2°17'40''E`, EIFFEL_DMS],
  [`33°51'31"S 151°12'51"E`, [-dms(33, 51, 31), dms(151, 12, 51)]],
  [`40°26'46"N 79°58'56"W`, [dms(40, 26, 46), -dms(79, 58, 56)]],
  [`48°51,5'N 2°17,7'E`, [dms(48, 51.5), dms(2, 17.7)]],
  [`-48°51'30" -2°17'40"`, [-EIFFEL_DMS[0], -EIFFEL_DMS[1]]],
  ['48° 2°', [48, 2]],
  ['https://www.google.com/maps/place/Tour+Eiffel/@48.8583701,2.2944813,17z/data=!3m1!4b1', [48.8583701, 2.2944813]],
  ['google.com/maps/@48.8584,2.2945,15z', EIFFEL],
  ['https://maps.google.com/?q=48.8584,2.2945', EIFFEL],
  ['https://maps.google.com/maps?q=48.8584%2C2.2945&z=15', EIFFEL],
  ['https://maps.apple.com/?ll=48.8584,2.2945&q=Tour%20Eiffel', EIFFEL],
  ['https://maps.apple.com/?q=-33.8688,151.2093', [-33.8688, 151.2093]],
  ['https://www.openstreetmap.org/?mlat=48.8584&mlon=2.2945', EIFFEL],
  ['https://www.openstreetmap.org/#map=17/48.8584/2.2945', EIFFEL],
  ['geo:48.8584,2.2945', EIFFEL],
  ['95, 10', LAT],
  ['-90.5 10', LAT],
  ['48, 200', LON],
  ['48; -180.5', LON],
  ['95 N 10 E', LAT],
  ['48 N 190 W', LON],
  [`48°61'N 2°E`, MINUTES],
  [`48°51'60"N 2°E`, MINUTES],
  ['48 N 2 N', LETTERS],
  ['2 E 48 W', LETTERS],
  ['https://maps.google.com/?q=95,10', LAT],
  ['https://www.google.com/maps/place/Tour+Eiffel', NO_PLACE],
  ['https://example.org/some/page', NO_PLACE],
  ['Paris', null],
  ['10 Downing Street', null],
  ['Rue de Rivoli 12', null],
  ['48,8584,2,2945', null],
  ['48.8584', null],
];

test('the search box reads each form of coordinates, and refuses clearly what cannot be a place', async () => {
  const { page, close } = await openPage(browser, server.base);
  const read = await page.evaluate(async (typed) => {
    const { readCoordinates } = await import('/static/js/coordinates.js');
    return typed.map((t) => readCoordinates(t));
  }, ROWS.map(([typed]) => typed));
  ROWS.forEach(([typed, want], i) => {
    const got = read[i];
    if (want === null) assert.equal(got, null, typed);
    else if (typeof want === 'string') assert.deepEqual(got, { problem: want }, typed);
    else {
      assert.ok(got && 'lat' in got, `${typed}: ${JSON.stringify(got)}`);
      assert.ok(Math.abs(got.lat - want[0]) < 1e-9 && Math.abs(got.lon - want[1]) < 1e-9, `${typed}: ${JSON.stringify(got)}`);
    }
  });
  await close();
});

// The server reads some typed coordinates too (for its other clients): on
// every form it reads, the page must land on the same place with the same name.
test('the page and the server agree on each form of coordinates they both read', async () => {
  const { page, close } = await openPage(browser, server.base);
  const read = await page.evaluate(async (typed) => {
    const { readCoordinates, coordinatesLabel } = await import('/static/js/coordinates.js');
    return typed.map((t) => { const r = readCoordinates(t); return r && 'lat' in r ? { ...r, label: coordinatesLabel(r) } : r; });
  }, ROWS.map(([typed]) => typed));
  let both = 0;
  for (const [i, [typed]] of ROWS.entries()) {
    const answer = await server.get(`/api/search?q=${encodeURIComponent(typed)}`);
    if (answer.length !== 1 || answer[0].kind !== 'coords') continue;
    both += 1;
    assert.deepEqual(read[i], { lat: answer[0].lat, lon: answer[0].lon, label: answer[0].label }, typed);
  }
  assert.ok(both >= 6, `the server read only ${both} of the forms`);
  await close();
});

// Requests the page sends to move the phone.
function teleports(page) {
  const sent = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/teleport')) sent.push(r.postDataJSON()); });
  return sent;
}

for (const c of [
  { typed: `48°51'30"N 2°17'40"E`, at: EIFFEL_DMS, label: '48.858333, 2.294444' },
  { typed: 'https://www.google.com/maps/place/Tour+Eiffel/@48.8583701,2.2944813,17z', at: [48.8583701, 2.2944813], label: '48.858370, 2.294481' },
  { typed: '48,8584 2,2945', at: EIFFEL, label: '48.858400, 2.294500' },
]) {
  test(`Enter on “${c.typed}” jumps there at once, without asking the server`, async () => {
    const { page, close } = await openPage(browser, server.base);
    await page.locator('#link.live').waitFor();
    const sent = teleports(page);
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/api/search')) asked.push(r.url()); });
    await page.fill('#search', c.typed);
    await page.press('#search', 'Enter');
    await until(() => sent.length === 1, 'the teleport');
    assert.deepEqual(sent, [{ lat: c.at[0], lon: c.at[1], label: c.label }]);
    await page.locator('#results li', { hasText: c.label }).waitFor();
    await until(async () => JSON.stringify((await server.get('/api/state')).mover.position) === JSON.stringify(c.at), 'the phone there');
    assert.deepEqual(asked, []);
    await close();
  });
}

for (const [typed, says] of [['95, 10', LAT], ['48 N 190 W', LON]]) {
  test(`“${typed}” is refused in words, and nothing moves`, async () => {
    const { page, close } = await openPage(browser, server.base);
    await page.locator('#link.live').waitFor();
    const sent = teleports(page);
    await page.fill('#search', typed);
    await page.press('#search', 'Enter');
    await page.locator('#search-status.failed', { hasText: says }).waitFor();
    assert.equal(await page.locator('#results li').count(), 0);
    assert.deepEqual(sent, []);
    await close();
  });
}

const TOWNS = [
  { label: 'Northtown', lat: 10, lon: 20, kind: 'town' },
  { label: 'Middletown', lat: 10.2, lon: 20.3, kind: 'town' },
  { label: 'Southtown', lat: 9.7, lon: 20.1, kind: 'town' },
];

async function withTowns(page) {
  await page.route('**/api/search?**', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(TOWNS) }));
}

test('results stand on the map, all in view, and looking at them by mouse or keys never moves the phone', async () => {
  const { page, close } = await openPage(browser, server.base, { before: withTowns });
  await page.locator('#link.live').waitFor();
  const sent = teleports(page);
  // Typing alone searches after a pause.
  await page.fill('#search', 'town');
  const pins = page.locator('.result-pin');
  await until(async () => (await pins.count()) === 3, 'a pin for each result');
  assert.deepEqual(await pins.allInnerTexts(), ['1', '2', '3']);
  const map = await page.locator('#map').boundingBox();
  await until(async () => {
    const boxes = await Promise.all((await pins.all()).map((p) => p.boundingBox()));
    return boxes.every((b) => b.x >= map.x && b.y >= map.y && b.x + b.width <= map.x + map.width && b.y + b.height <= map.y + map.height);
  }, 'the map framing the results');

  const looked = () => page.locator('.looked .result-pin').allInnerTexts();
  await page.locator('#results li', { hasText: 'Middletown' }).hover();
  await until(async () => JSON.stringify(await looked()) === '["2"]', 'the hovered result\'s pin standing out');

  await page.locator('#search').focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Northtown');
  await until(async () => JSON.stringify(await looked()) === '["1"]', 'the first pin standing out');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Southtown');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Middletown');
  await until(async () => JSON.stringify(await looked()) === '["2"]', 'the second pin standing out');
  // A pin opens the map's menu: looking still, until a button there is pressed.
  await page.locator('.leaflet-marker-icon[title="Result 3: Southtown"]').click();
  await page.locator('#menu').waitFor();
  await page.keyboard.press('Escape');
  await page.waitForTimeout(300);
  assert.deepEqual(sent, [], 'looking sent a teleport');

  await page.locator('#results li', { hasText: 'Middletown' }).locator('button.label').focus();
  await page.keyboard.press('Enter');
  await until(() => sent.length === 1, 'the chosen result\'s teleport');
  assert.deepEqual(sent, [{ lat: 10.2, lon: 20.3, label: 'Middletown' }]);
  await close();
});

test('Enter in the search box takes the first result', async () => {
  const { page, close } = await openPage(browser, server.base, { before: withTowns });
  await page.locator('#link.live').waitFor();
  const sent = teleports(page);
  await page.fill('#search', 'town');
  await page.press('#search', 'Enter');
  await until(() => sent.length === 1, 'the teleport');
  assert.deepEqual(sent, [{ lat: 10, lon: 20, label: 'Northtown' }]);
  // Once listed, Enter again takes the first again without a new search.
  await page.press('#search', 'Enter');
  await until(() => sent.length === 2, 'the second teleport');
  assert.deepEqual(sent[1], sent[0]);
  await close();
});
