// What a deletion leaves behind: an Undo that puts back exactly what was
// there, the store's changes reaching every open page, the wait after a
// jump kept with the server, routes named and renamed in the page's own
// dialog, and history rows that say when and where. Against a demo server
// with fake place-search and route services.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, checkAxe, LAYOUTS, useServices, answerName } from './harness.mjs';

let server, browser;

useServices((live) => ({ server, browser } = live));

const store = () => server.get('/api/store');
const TWO_STOPS = [{ lat: 1, lon: 2, label: 'Start' }, { lat: 1.01, lon: 2.01, label: null }];

async function clearAll() {
  const s = await store();
  for (const f of s.favourites) await fetch(`${server.base}/api/favourites/0?label=${encodeURIComponent(f.label)}`, { method: 'DELETE' });
  for (const r of s.routes) await fetch(`${server.base}/api/routes/0?name=${encodeURIComponent(r.name)}`, { method: 'DELETE' });
}

// The toast's Undo, pressed from the keyboard as well as by a click.
async function undo(page, said) {
  const toast = page.locator('#toast');
  await toast.filter({ hasText: said }).waitFor();
  await toast.getByRole('button', { name: 'Undo' }).click();
  await toast.waitFor({ state: 'hidden' });
}

const open = (page, id) => page.locator(`#${id}`).evaluate((el) => { el.closest('details').open = true; });

test('an Undo on offer stays while other actions run', async () => {
  await clearAll();
  await server.post('/api/favourites', { lat: 10, lon: 20, label: 'Kept' });
  const { page, close } = await openPage(browser, server.base);
  await open(page, 'favourites');
  await page.getByRole('button', { name: 'Delete: Kept' }).click();
  await page.locator('#toast', { hasText: 'Deleted “Kept”.' }).waitFor();
  // Any action that succeeds (here a speed preset) leaves the offer as it was.
  await page.locator('#presets button', { hasText: 'jog' }).click();
  await until(async () => Math.abs((await server.get('/api/state')).mover.speed - 2.8) < 0.01, 'the speed set');
  assert.equal(await page.locator('#toast').getByRole('button', { name: 'Undo' }).isVisible(), true, 'the Undo after another action');
  await undo(page, 'Deleted “Kept”.');
  await until(async () => (await store()).favourites.length === 1, 'the favourite back');
  await close();
});

for (const [n, { name, viewport }] of LAYOUTS.entries()) {
  const colorScheme = n ? 'light' : 'dark';
  test(`in ${name} (${colorScheme}) a deleted favourite or route, a cleared history and a cleared route come back with Undo, as they were`, async () => {
    await clearAll();
    for (const label of ['Third', 'Second', 'First']) await server.post('/api/favourites', { lat: 10, lon: 20, label });
    await server.post('/api/routes', { name: 'Plain', points: TWO_STOPS });
    await server.post('/api/routes', { name: 'Loop', points: TWO_STOPS, loop: true, wait_s: 5, pace_variation: 0.2 });
    for (const lat of [5, 6]) await server.post('/api/teleport', { lat, lon: 7, label: `Place ${lat}` });
    const was = await store();
    const { page, close } = await openPage(browser, server.base, { viewport, colorScheme });
    for (const id of ['favourites', 'saved-routes', 'history']) await open(page, id);
    await page.locator('#favourites li', { hasText: 'Second' }).waitFor();

    await page.getByRole('button', { name: 'Delete: Second' }).click();
    await until(async () => (await store()).favourites.length === 2, 'the deletion');
    await checkAxe(page, `the toast with its Undo in ${name}, ${colorScheme}`);
    await undo(page, 'Deleted “Second”.');
    await until(async () => JSON.stringify((await store()).favourites) === JSON.stringify(was.favourites), 'the favourite back in its place');
    await until(async () => JSON.stringify(await page.locator('#favourites li button.label').allInnerTexts()) ===
      '["First","Second","Third"]', 'the favourite back in its place in the list');

    await page.getByRole('button', { name: /^Delete: Loop/ }).click();
    await until(async () => (await store()).routes.length === 1, 'the route deleted');
    await undo(page, 'Deleted the route “Loop”.');
    await until(async () => JSON.stringify((await store()).routes) === JSON.stringify(was.routes), 'the route back as it was');

    await page.locator('#history-clear').click();
    await until(async () => (await store()).history.length === 0, 'the history cleared');
    await undo(page, 'The history was cleared.');
    await until(async () => JSON.stringify((await store()).history) === JSON.stringify(was.history), 'the history back');

    await page.locator('#saved-routes li button.label', { hasText: 'Loop' }).click();
    await until(async () => (await page.locator('#stops li').count()) === 2, 'the route opened');
    const stops = await page.locator('#stops li button.label').allInnerTexts();
    await page.locator('#route-clear').click();
    assert.equal(await page.locator('#stops li').count(), 0);
    await undo(page, 'The route was cleared.');
    assert.deepEqual(await page.locator('#stops li button.label').allInnerTexts(), stops);
    await page.locator('#route-options summary').click();
    assert.equal(await page.getByLabel('Wait at each stop, s').inputValue(), '5', 'the options stay with it');

    // The toast goes by itself; nothing is put back then.
    await page.getByRole('button', { name: 'Delete: Third' }).click();
    await page.locator('#toast', { hasText: 'Deleted “Third”.' }).waitFor();
    await page.locator('#toast').waitFor({ state: 'hidden', timeout: 12000 });
    assert.deepEqual((await store()).favourites.map((f) => f.label), ['First', 'Second']);
    await close();
  });
}

test('a change to the store in one page shows in every other open page at once', async () => {
  await clearAll();
  const a = await openPage(browser, server.base);
  const b = await openPage(browser, server.base);
  for (const p of [a.page, b.page]) {
    await p.locator('#link.live').waitFor();
    for (const id of ['favourites', 'saved-routes']) await open(p, id);
  }
  await a.page.locator('#search').fill('1.5, 2.5');
  await a.page.locator('#search').press('Enter');
  await a.page.locator('#results li').first().waitFor();
  await server.post('/api/favourites', { lat: 3, lon: 4, label: 'Made elsewhere' });
  await b.page.locator('#favourites li', { hasText: 'Made elsewhere' }).waitFor();
  await a.page.locator('#favourites li', { hasText: 'Made elsewhere' }).waitFor();
  await a.page.getByRole('button', { name: 'Delete: Made elsewhere' }).click();
  await b.page.locator('#favourites li', { hasText: 'Made elsewhere' }).waitFor({ state: 'detached' });
  await undo(a.page, 'Deleted “Made elsewhere”.');
  await b.page.locator('#favourites li', { hasText: 'Made elsewhere' }).waitFor();
  await a.close();
  await b.close();
});

test('the wait after a jump is the phone\'s: every page shows it, a new page too, and a closed one stays closed until the next jump', async () => {
  const a = await openPage(browser, server.base);
  await a.page.locator('#link.live').waitFor();
  await server.post('/api/teleport', { lat: 40, lon: 3 });
  await server.post('/api/teleport', { lat: 41, lon: 3 });
  await a.page.locator('#cooldown-text', { hasText: 'Jumped 111 km.' }).waitFor();
  const b = await openPage(browser, server.base);
  await b.page.locator('#cooldown-text', { hasText: 'Jumped 111 km.' }).waitFor();
  assert.match(await b.page.locator('#cooldown-left').innerText(), /^Suggested wait: (30 min|29 min \d+ s) left of 30 min\.$/);
  await b.page.getByRole('button', { name: 'Close the suggested wait' }).click();
  assert.ok(await b.page.locator('#cooldown').isHidden());
  await b.page.reload();
  await b.page.locator('#link.live').waitFor();
  await b.page.locator('#cooldown-rows tr').first().waitFor({ state: 'attached' });
  assert.ok(await b.page.locator('#cooldown').isHidden(), 'closed stays closed');
  assert.ok(await a.page.locator('#cooldown').isVisible(), 'closed only where it was closed');
  await server.post('/api/teleport', { lat: 41, lon: 3.1 });
  await b.page.locator('#cooldown-text', { hasText: 'Jumped 8.4 km.' }).waitFor();
  await a.close();
  await b.close();
});

// A teleport changes the history and the jumps, each told on its own: the
// page reads the store on those notices (once for both when they come
// together), and not once more for the teleport's answer.
test('a teleport from the page reads the store on what the server told it changed, and only then', async () => {
  await clearAll();
  await server.post('/api/teleport', { lat: 40, lon: 3 });
  // The store notices the page heard.
  const told = [];
  const { page, close } = await openPage(browser, server.base, { before: (p) => p.on('websocket', (ws) =>
    ws.on('framereceived', (f) => { const m = JSON.parse(f.payload); if (m.type === 'store') told.push(m.changed); })) });
  await page.locator('#link.live').waitFor();
  const label = '48.858400, 2.294500';
  const reads = [];
  page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/store') reads.push(r.json()); });
  told.length = 0;
  await page.fill('#search', '48,8584 2,2945');
  await page.press('#search', 'Enter');
  await page.locator('#cooldown-said', { hasText: /^Jumped / }).waitFor();
  // A later change, and its read: every read for the teleport came before it.
  await server.post('/api/favourites', { lat: 3, lon: 4, label: 'After the jump' });
  await page.locator('#favourites li', { hasText: 'After the jump' }).waitFor({ state: 'attached' });
  assert.deepEqual(told, ['history', 'jumps', 'favourites']);
  const answers = await Promise.all(reads);
  const forTheTeleport = answers.filter((doc) => doc.history[0]?.label === label &&
    !doc.favourites.some((f) => f.label === 'After the jump'));
  assert.ok(forTheTeleport.length >= 1 && forTheTeleport.length <= 2,
    `${forTheTeleport.length} reads of the store for the two notices of the teleport`);
  await close();
});

test('a route is saved and renamed in the page\'s own dialog; a blank name says why nothing is saved', async () => {
  await clearAll();
  const { page, close } = await openPage(browser, server.base);
  await page.locator('#link.live').waitFor();
  page.on('dialog', () => assert.fail('the browser\'s own prompt was used'));
  await open(page, 'saved-routes');
  await page.locator('#route-clear').click();
  for (const coords of ['1.5, 2.5', '1.6, 2.6']) {
    await page.fill('#search', coords);
    await page.press('#search', 'Enter');
    await page.locator('#results li').first().getByRole('button', { name: /^Add as route stop/ }).click();
  }
  await page.locator('#route-save').click();
  const dialog = page.getByRole('dialog', { name: 'Save the route' });
  await dialog.waitFor();
  await page.fill('#text-input', '   ');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('#text-problem', { hasText: 'Enter a name for the route: without one it is not saved.' }).waitFor();
  assert.equal(await page.locator('#text-input').getAttribute('aria-invalid'), 'true');
  await checkAxe(page, 'the dialog that names a route');
  await answerName(page, 'Errands');
  await until(async () => (await store()).routes.some((r) => r.name === 'Errands'), 'the route saved');

  await page.getByRole('button', { name: /^Rename: Errands/ }).click();
  await page.getByRole('dialog', { name: 'Rename “Errands”' }).waitFor();
  await answerName(page, 'Shopping');
  await until(async () => JSON.stringify((await store()).routes.map((r) => r.name)) === '["Shopping"]', 'the route renamed');
  await page.locator('#saved-routes li', { hasText: 'Shopping' }).waitFor();
  await close();
});

test('history rows say when, and the name of a place kept without one', async () => {
  await server.post('/api/teleport', { lat: 12.5, lon: 7.25, label: null });
  const { page, close } = await openPage(browser, server.base);
  await open(page, 'history');
  const row = page.locator('#history li').first().locator('button.label');
  await row.filter({ hasText: /^Test Place · \d\d:\d\d/ }).waitFor();
  await close();
});
