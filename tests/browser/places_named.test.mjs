// Places with names: favourites renamed without losing one unasked, the
// current position saved under a chosen name, and the map with the
// favourites' pins and the stops numbered and draggable. Against a demo
// server with a fake place search, in both window sizes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, checkAxe, faintEdges, until, LAYOUTS, useServices } from './harness.mjs';

let server, fakes, browser;
const SIZES = LAYOUTS.map((l, i) => ({ ...l, colorScheme: i ? 'light' : 'dark' }));
const HOME = { lat: 48.1, lon: 2.1, label: 'Home' };
const WORK = { lat: 48.2, lon: 2.2, label: 'Work' };

useServices((live) => ({ server, fakes, browser } = live));

const favourites = async () => (await server.get('/api/store')).favourites;
// The favourites as given, the first most recent.
async function favouritesAre(list) {
  for (let n = (await favourites()).length; n > 0; n -= 1) await fetch(`${server.base}/api/favourites/0`, { method: 'DELETE' });
  for (const f of [...list].reverse()) await server.post('/api/favourites', f);
}
// What the page asked of the favourites endpoints.
function favouriteRequests(page) {
  const asked = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/favourites')) asked.push(`${r.method()} ${url.pathname}${url.search}${r.postData() ? ` ${r.postData()}` : ''}`);
  });
  return asked;
}
const favRow = (page, label) => page.locator('#favourites li').filter({ has: page.locator('button.label', { hasText: new RegExp(`^${label}$`) }) });
const nameDialog = (page) => page.getByRole('dialog').filter({ has: page.locator('#name-input') });

for (const { name, viewport, colorScheme } of SIZES) {
  test(`in ${name} (${colorScheme}) a favourite is renamed, and a name in use is taken only when asked`, async () => {
    const { page, close } = await openPage(browser, server.base, { viewport, colorScheme });
    const asked = favouriteRequests(page);
    for (const c of [
      { to: 'Home sweet home', labels: ['Home sweet home', 'Work'],
        asked: ['POST /api/favourites {"lat":48.1,"lon":2.1,"label":"Home sweet home"}', 'DELETE /api/favourites/2?label=Home'] },
      { to: 'Work', answer: 'Keep both', labels: ['Work (2)', 'Work'],
        asked: ['POST /api/favourites {"lat":48.1,"lon":2.1,"label":"Work (2)"}', 'DELETE /api/favourites/2?label=Home'] },
      { to: 'Work', answer: 'Replace it', labels: ['Work'], lat: 48.1,
        asked: ['POST /api/favourites {"lat":48.1,"lon":2.1,"label":"Work"}', 'DELETE /api/favourites/1?label=Home'] },
      { to: 'Work', answer: 'Cancel', labels: ['Work', 'Home'], asked: [] },
      { to: 'Home', labels: ['Work', 'Home'], asked: [] },
    ]) {
      await favouritesAre([WORK, HOME]);
      await page.reload();
      asked.length = 0;
      await favRow(page, 'Home').getByRole('button', { name: 'Rename: Home' }).click();
      const dialog = nameDialog(page);
      await dialog.waitFor();
      assert.equal(await page.locator('#name-input').inputValue(), 'Home');
      await page.locator('#name-input').fill(c.to);
      await dialog.getByRole('button', { name: 'Save' }).click();
      if (c.answer) {
        const question = page.getByRole('dialog', { name: `A favourite named “${c.to}” is already saved.` });
        await question.getByRole('button', { name: c.answer }).click();
      }
      await until(async () => JSON.stringify((await favourites()).map((f) => f.label)) === JSON.stringify(c.labels),
        `${c.labels} after renaming to ${c.to} ${c.answer ?? ''}`);
      if (c.lat) assert.equal((await favourites())[0].lat, c.lat, 'the renamed place keeps its position');
      await until(async () => JSON.stringify(await page.locator('#favourites button.label').allInnerTexts()) === JSON.stringify(c.labels),
        'the list shown');
      assert.deepEqual(asked, c.asked, `what renaming to ${c.to} ${c.answer ?? ''} asked`);
    }

    // An empty name is refused in the dialog, which stays open.
    await favRow(page, 'Home').getByRole('button', { name: 'Rename: Home' }).click();
    await page.locator('#name-input').fill('  ');
    await nameDialog(page).getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').filter({ hasText: 'Enter a name for the place.' }).waitFor();
    assert.equal(await page.locator('#name-input').getAttribute('aria-invalid'), 'true');
    await checkAxe(page, `the naming dialog in ${name}, ${colorScheme}, with an empty name`);
    assert.deepEqual(await faintEdges(page), [], 'field edges under 3:1');
    await page.keyboard.press('Escape');
    await nameDialog(page).waitFor({ state: 'hidden' });
    assert.deepEqual(asked, []);
    await close();
  });
}

test('a rename that meets a change from another window keeps both, shows the list afresh and says so', async () => {
  await favouritesAre([WORK, HOME]);
  const { page, close } = await openPage(browser, server.base, {
    // Another window adds a place between the page's add and its delete.
    before: (p) => p.route('**/api/favourites/*', async (route) => {
      if (route.request().method() === 'DELETE') await server.post('/api/favourites', { lat: 1, lon: 1, label: 'Elsewhere' });
      await route.continue();
    }),
  });
  await favRow(page, 'Home').getByRole('button', { name: 'Rename: Home' }).click();
  await page.locator('#name-input').fill('Home sweet home');
  await page.locator('#name-input').press('Enter');
  await page.locator('#toast', { hasText: '“Home sweet home” was saved, but “Home” is still there: That entry has changed meanwhile' }).waitFor();
  const labels = ['Elsewhere', 'Home sweet home', 'Work', 'Home'];
  assert.deepEqual((await favourites()).map((f) => f.label), labels);
  await until(async () => JSON.stringify(await page.locator('#favourites button.label').allInnerTexts()) === JSON.stringify(labels), 'the list afresh');
  await close();
});

for (const { name, viewport, colorScheme } of SIZES) {
  test(`in ${name} (${colorScheme}) the current position is saved under a chosen name and the map shows favourites and numbered stops`, async () => {
    await favouritesAre([]);
    await server.post('/api/restore');
    const { page, close } = await openPage(browser, server.base, { viewport, colorScheme });
    await page.locator('#link.live').waitFor();
    await page.getByRole('button', { name: 'Save current position' }).click();
    await page.locator('#toast', { hasText: 'There is no current position yet' }).waitFor();

    await server.post('/api/teleport', { lat: 10.5, lon: 20.5, label: null });
    await page.locator('#mover-status', { hasText: '10.50000, 20.50000' }).waitFor();
    await page.getByRole('button', { name: 'Save current position' }).click();
    await nameDialog(page).waitFor();
    assert.equal(await page.locator('#name-input').inputValue(), 'Test Place', 'the looked-up name to start from');
    await checkAxe(page, `the naming dialog in ${name}, ${colorScheme}`);
    await page.locator('#name-input').fill('Café du coin');
    await page.locator('#name-input').press('Enter');
    await until(async () => JSON.stringify(await favourites()) === JSON.stringify([{ lat: 10.5, lon: 20.5, label: 'Café du coin' }]), 'the saved place');
    const pin = page.locator('.leaflet-marker-icon[title="Favourite: Café du coin"]');
    await pin.waitFor();
    await pin.click();
    await page.locator('#menu').waitFor();
    await page.keyboard.press('Escape');

    // Stops: numbered pins in order, and a dragged one moves the stop being built.
    await page.locator('#route-clear').click();
    for (const coords of ['10.502, 20.498', '10.502, 20.502']) {
      await page.fill('#search', coords);
      await page.press('#search', 'Enter');
      await page.locator('#results li', { hasText: coords.split(', ')[1] }).getByRole('button', { name: /^Add as route stop/ }).click();
    }
    const pins = page.locator('.stop-pin');
    await until(async () => (await pins.count()) === 2, 'two stop pins');
    assert.deepEqual(await pins.allInnerTexts(), ['1', '2']);
    await checkAxe(page, `the map's pins in ${name}, ${colorScheme}`);
    const box = await pins.nth(1).boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let step = 1; step <= 5; step += 1) await page.mouse.move(x - 6 * step, y + 8 * step);
    await page.mouse.up();
    await until(async () => !(await page.locator('#stops li').nth(1).innerText()).includes('20.502000'), 'the dragged stop in the list');
    const draft = await page.evaluate(() => JSON.parse(localStorage.getItem('wandrel.route-draft')).stops);
    assert.equal(draft[0].lon, 20.498, 'the first stop stays');
    assert.ok(draft[1].lat < 10.502 && draft[1].lon < 20.502, `the second stop moved south-west: ${JSON.stringify(draft[1])}`);
    assert.equal(draft[1].label, null, 'the moved stop no longer carries the old place name');
    assert.ok(await page.locator('#menu').isHidden(), 'a drag opens no menu');
    await close();
  });
}
