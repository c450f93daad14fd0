// Picking places and building routes: the map's menu, favourites and saved
// routes that never replace one another unasked, the history, search, GPX
// import from the keyboard and the route being built across a reload.
// Against a demo server with fake place-search and route services.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, LAYOUTS, useServices, answerName } from './harness.mjs';

let server, fakes, browser;

useServices((live) => ({ server, fakes, browser } = live));

const store = () => server.get('/api/store');

// The map's menu at a point given from the map's bottom-right corner.
async function menuAt(page, fromRight, fromBottom) {
  const map = await page.locator('#map').boundingBox();
  await page.mouse.click(map.x + map.width - fromRight, map.y + map.height - fromBottom, { button: 'right' });
  await page.locator('#menu').waitFor();
}

// Typed coordinates come back as one result: a teleport, or a stop with its +.
async function found(page, coords) {
  await page.fill('#search', coords);
  await page.press('#search', 'Enter');
  return page.locator('#results li', { hasText: coords.split(', ').map((n) => Number(n).toFixed(6)).join(', ') });
}

test('Enter on the focused map opens its menu and does nothing more', async () => {
  await server.post('/api/teleport', { lat: 1, lon: 2, label: null });
  const history = (await store()).history.length;
  const { page, close } = await openPage(browser, server.base);
  await page.locator('#link.live').waitFor();
  await page.locator('#map').focus();
  await page.keyboard.press('Enter');
  await page.locator('#menu').waitFor();
  await page.waitForFunction(() => document.activeElement?.dataset.action === 'teleport');
  assert.deepEqual((await server.get('/api/state')).mover.position, [1, 2], 'the phone stayed');
  assert.equal((await store()).history.length, history);
  await page.keyboard.press('Escape');
  await page.locator('#menu').waitFor({ state: 'hidden' });
  await close();
});

for (const { name, viewport } of LAYOUTS) {
  test(`in ${name} the map's menu stays inside the window near its edges, and a long phone name stays in the panel`, async () => {
    const state = await server.get('/api/state');
    const phone = { udid: '00008110-000A1B2C3D4E5F60', ios: '16.7', model: 'iPhone14,5', connection: 'USB',
      name: "Alexandra Konstantinopoulou-Wetherington's second iPhone used for testing" };
    const { page, play, close } = await openPage(browser, server.base, { viewport, socket: state });
    for (const [fromRight, fromBottom] of [[8, 40], [8, 200], [200, 40]]) {
      await menuAt(page, fromRight, fromBottom);
      const box = await page.locator('#menu').boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height,
        `the menu at ${fromRight}, ${fromBottom} from the corner lies at ${JSON.stringify(box)}`);
      await page.keyboard.press('Escape');
    }

    play({ demo: false, device: { status: 'idle', phones: [phone] } });
    await page.locator('#device-list option', { hasText: 'Alexandra' }).waitFor({ state: 'attached' });
    const panel = await page.locator('#panel').boundingBox();
    const select = await page.locator('#device-list').boundingBox();
    assert.ok(select.x + select.width <= panel.x + panel.width, `the selector ends at ${select.x + select.width}, the panel at ${panel.x + panel.width}`);
    assert.ok(await page.getByRole('button', { name: 'List phones' }).isVisible());
    await close();
  });
}

test('a second favourite with the same looked-up name is kept beside the first', async () => {
  const { page, close } = await openPage(browser, server.base);
  await page.locator('#link.live').waitFor();
  for (const [i, fromBottom] of [300, 250].entries()) {
    await menuAt(page, 300, fromBottom);
    await page.locator('#menu button[data-action="favourite"]').click();
    await until(async () => (await store()).favourites.length === i + 1, `favourite ${i + 1}`);
  }
  assert.deepEqual((await store()).favourites.map((f) => f.label), ['Test Place (2)', 'Test Place']);
  await page.locator('#favourites li', { hasText: 'Test Place (2)' }).waitFor();
  await close();
});

for (const c of [
  { answer: 'Keep both', names: (n) => [`${n} (2)`, n], points: [3, 2] },
  { answer: 'Replace it', names: (n) => [n], points: [3] },
  { answer: 'Cancel', names: (n) => [n], points: [2] },
]) {
  test(`saving a route under a name already saved asks first; "${c.answer}" is heard`, async () => {
    const name = `Walk to ${c.answer}`;
    const { page, close } = await openPage(browser, server.base);
    await page.locator('#link.live').waitFor();
    await page.locator('#route-clear').click();
    for (const coords of ['1.5, 2.5', '1.6, 2.6', '1.7, 2.7']) {
      await (await found(page, coords)).getByRole('button', { name: /^Add as route stop/ }).click();
      if (coords === '1.6, 2.6') {
        await page.locator('#route-save').click();
        await answerName(page, name);
        await until(async () => (await store()).routes.some((r) => r.name === name), 'the first save');
      }
    }
    await page.locator('#route-save').click();
    await answerName(page, name);
    const dialog = page.getByRole('dialog', { name: `A route named “${name}” is already saved.` });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: c.answer }).click();
    await dialog.waitFor({ state: 'hidden' });
    await until(async () => {
      const mine = (await store()).routes.filter((r) => r.name.startsWith(name));
      return JSON.stringify(mine.map((r) => r.name)) === JSON.stringify(c.names(name)) &&
        JSON.stringify(mine.map((r) => r.points.length)) === JSON.stringify(c.points);
    }, `the routes after "${c.answer}"`);
    await close();
  });
}

for (const from of [
  { name: 'a search result', label: '3.500000, 4.500000', pick: async (page) => (await found(page, '3.5, 4.5')).locator('button.label').click() },
  { name: 'a favourite', label: 'Fav spot', pick: (page) => page.locator('#favourites li', { hasText: 'Fav spot' }).locator('button.label').click() },
  { name: 'an older history entry', label: 'Old place', pick: (page) => page.locator('#history li', { hasText: 'Old place' }).first().locator('button.label').click() },
]) {
  test(`a teleport from ${from.name} shows at the top of the history at once`, async () => {
    await server.post('/api/favourites', { lat: 5, lon: 6, label: 'Fav spot' });
    await server.post('/api/teleport', { lat: 7, lon: 8, label: 'Old place' });
    await server.post('/api/teleport', { lat: 9, lon: 10, label: 'Recent place' });
    const { page, close } = await openPage(browser, server.base);
    await page.locator('#history').evaluate((el) => { el.closest('details').open = true; });
    await page.locator('#history li').first().filter({ hasText: 'Recent place' }).waitFor();
    await from.pick(page);
    await page.locator('#history li').first().filter({ hasText: from.label }).waitFor();
    await close();
  });
}

test('Import GPX is reached and opened with the keyboard', async () => {
  const { page, close } = await openPage(browser, server.base);
  // Listened for well before the key press: the browser takes a moment to hand file choosers to the test.
  const chosen = page.waitForEvent('filechooser');
  await page.locator('#route-clear').click();
  await page.locator('#gpx-export').focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Import GPX or KML', 'Tab reaches Import GPX or KML');
  await page.keyboard.press('Enter');
  const chooser = await chosen;
  await chooser.setFiles({ name: 'walk.gpx', mimeType: 'application/gpx+xml', buffer: Buffer.from(
    '<gpx xmlns="http://www.topografix.com/GPX/1/1"><rte><rtept lat="1" lon="2"/><rtept lat="3" lon="4"/></rte></gpx>') });
  await until(async () => (await page.locator('#stops li').count()) === 2, 'the imported stops');
  await close();
});

for (const c of [
  { name: 'slow', answer: null, says: 'Searching…' },
  { name: 'failing', answer: { status: 502, body: { ok: false, error: 'The place search did not answer.' } },
    says: 'The search failed: The place search did not answer.' },
]) {
  test(`a ${c.name} search says so and never shows the old results under the new query`, async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    const { page, close } = await openPage(browser, server.base);
    await page.fill('#search', 'Fakeville');
    await page.press('#search', 'Enter');
    await page.locator('#results li', { hasText: 'Fakeville' }).waitFor();
    await page.route('**/api/search?**', async (route) => {
      if (!c.answer) { await held; return route.continue(); }
      return route.fulfill({ status: c.answer.status, contentType: 'application/json', body: JSON.stringify(c.answer.body) });
    });
    await page.fill('#search', 'Othertown');
    await page.press('#search', 'Enter');
    await page.getByRole('status').filter({ hasText: c.says }).waitFor();
    assert.equal(await page.locator('#results li').count(), 0, 'old results under the new query');
    release();
    if (!c.answer) {
      await page.locator('#results li', { hasText: 'Fakeville' }).waitFor();
      await page.locator('#search-status').waitFor({ state: 'hidden' });
    }
    await close();
  });
}

test('the route being built survives a reload, and a preview of one stop says why not', async () => {
  const { page, close } = await openPage(browser, server.base);
  await page.locator('#route-clear').click();
  for (const coords of ['11.5, 12.5', '11.6, 12.6']) await (await found(page, coords)).getByRole('button', { name: /^Add as route stop/ }).click();
  await page.locator('#follow-roads').check();
  await page.locator('#loop').check();
  await page.selectOption('#profile', 'bike');
  await page.reload();
  await until(async () => (await page.locator('#stops li').allInnerTexts()).join('|').includes('11.60000'), 'the stops again');
  assert.equal(await page.locator('#stops li').count(), 2);
  assert.ok(await page.locator('#follow-roads').isChecked());
  assert.ok(await page.locator('#loop').isChecked());
  assert.equal(await page.locator('#profile').inputValue(), 'bike');

  await page.locator('#stops li').first().getByRole('button', { name: /^Remove/ }).click();
  await page.locator('#route-preview').click();
  await page.locator('#toast', { hasText: 'A route needs at least two stops.' }).waitFor();
  await page.reload();
  await until(async () => (await page.locator('#stops li').count()) === 1, 'one stop after the reload');
  await close();
});

test('two windows building one route keep each other\'s stops, and a cleared route stays cleared', async () => {
  const { page: first, close } = await openPage(browser, server.base);
  await first.locator('#route-clear').click();
  const stopsIn = (page) => page.locator('#stops li').allInnerTexts();
  const shows = (page, count, what) => until(async () => (await stopsIn(page)).length === count, what);
  const add = async (page, coords) => (await found(page, coords)).getByRole('button', { name: /^Add as route stop/ }).click();
  await add(first, '11.5, 12.5');
  const second = await first.context().newPage();
  await second.goto(server.base);
  await shows(second, 1, 'the stop in the second window');

  await add(first, '11.6, 12.6');
  await shows(second, 2, 'the first window\'s stop in the second');
  await add(second, '11.7, 12.7');
  await shows(first, 3, 'the second window\'s stop in the first');
  for (const page of [first, second]) {
    await page.reload();
    await shows(page, 3, 'all three stops after a reload');
    assert.deepEqual((await stopsIn(page)).map((t) => t.split(',')[0].trim().slice(0, 7)), ['11.5000', '11.6000', '11.7000']);
  }

  await second.locator('#route-clear').click();
  await shows(first, 0, 'the route cleared in the first window too');
  await first.reload();
  await first.locator('#link.live').waitFor();
  assert.equal((await stopsIn(first)).length, 0, 'the cleared route stays cleared');
  await close();
});
