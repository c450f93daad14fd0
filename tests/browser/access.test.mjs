// The page for people who use a keyboard, a screen reader or a finger:
// axe-core finds nothing serious in either layout, the speed controls say
// what they are and which is chosen, status lines are announced, and list
// buttons are big enough to touch. Against a demo server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, checkAxe, faintEdges, seeThroughWords, until, LAYOUTS } from './harness.mjs';

let server, browser;

before(async () => {
  server = await startServer();
  browser = await launch();
  // Something in every list: a favourite, a saved route, history.
  await server.post('/api/favourites', { lat: 48.85, lon: 2.35, label: 'Café de la Paix' });
  await server.post('/api/routes', { name: 'Morning loop', points: [{ lat: 48.85, lon: 2.35 }, { lat: 48.86, lon: 2.36 }] });
  await server.post('/api/teleport', { lat: 48.8566, lon: 2.3522, label: 'Hôtel de Ville' });
});

after(async () => {
  await browser?.close();
  server?.stop();
});


// The page follows the system's colour scheme, light or dark, with the same contrast in both.
for (const colorScheme of ['dark', 'light']) for (const { name, viewport } of LAYOUTS) {
  test(`in ${name} with a ${colorScheme} system axe-core finds nothing serious, every list button is big enough to touch, and words over the map stand on their own colour`, async () => {
    const { page, close } = await openPage(browser, server.base, { viewport, colorScheme });
    await page.locator('#link.live').waitFor();
    const panelLight = await page.locator('#panel').evaluate((el) => getComputedStyle(el).backgroundColor === 'rgb(255, 255, 255)');
    assert.equal(panelLight, colorScheme === 'light', `the panel's colour in a ${colorScheme} system`);
    for (const coords of ['48.85, 2.35', '48.8566, 2.3522']) {
      await page.fill('#search', coords);
      await page.press('#search', 'Enter');
      await page.locator('#results li', { hasText: coords.split(', ')[1] }).locator('button').last().click();
    }
    await page.locator('#stops li').nth(1).waitFor();
    await page.locator('#favourites li').waitFor();
    for (const id of ['saved-routes', 'history']) await page.locator(`#${id}`).evaluate((el) => { el.closest('details').open = true; });
    await page.locator('#history li').first().waitFor();
    await checkAxe(page, `the page in ${name}, ${colorScheme}`);

    const small = await page.locator('.list li button').evaluateAll((buttons) => buttons
      .map((b) => ({ name: b.getAttribute('aria-label') || b.textContent, box: b.getBoundingClientRect() }))
      .filter(({ box }) => box.width < 32 || box.height < 32)
      .map(({ name, box }) => `${name}: ${box.width}×${box.height}`));
    assert.deepEqual(small, [], 'list buttons under 32×32 px');

    assert.deepEqual(await faintEdges(page), [], 'field edges under 3:1');
    assert.deepEqual(await seeThroughWords(page), [], 'words over the map that the map shows through');

    await page.getByRole('textbox', { name: 'Speed in km/h' }).fill('0');
    await page.getByRole('button', { name: 'Set speed' }).click();
    await page.locator('#speed-message').waitFor();
    const map = await page.locator('#map').boundingBox();
    await page.mouse.click(map.x + map.width / 2, map.y + map.height / 2, { button: 'right' });
    await page.locator('#menu').waitFor();
    await checkAxe(page, `the page in ${name}, ${colorScheme}, with the map's menu open and a refused speed`);
    await close();
  });
}

test('the presets say which is chosen and show the focus ring when chosen; the speed box has its own name', async () => {
  await server.post('/api/speed', { speed: 1.4 });
  const { page, close } = await openPage(browser, server.base);
  const presets = page.locator('#presets button');
  await until(async () => (await presets.count()) === 5, 'the presets');
  const pressed = async () => page.locator('#presets button[aria-pressed="true"]').allInnerTexts();
  await until(async () => JSON.stringify(await pressed()) === '["walk"]', 'walk pressed');
  assert.equal(await page.locator('#presets button[aria-pressed="false"]').count(), 4);

  const drive = presets.filter({ hasText: 'drive' });
  await drive.click();
  await until(async () => JSON.stringify(await pressed()) === '["drive"]', 'drive pressed');
  const ring = () => drive.evaluate((b) => { const s = getComputedStyle(b); return `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`; });
  await presets.filter({ hasText: 'cycle' }).focus();
  const unfocused = await ring();
  // From the keyboard, so that the ring shows as it does for a keyboard user.
  await page.keyboard.press('Tab');
  assert.equal(await drive.evaluate((b) => b === document.activeElement), true, 'drive has the focus');
  const focused = await ring();
  assert.notEqual(focused, unfocused, 'the focus ring differs from the chosen look');
  assert.match(focused, /^solid 2px rgb\(255, 179, 71\)$/);

  assert.equal(await page.getByRole('textbox', { name: 'Speed in km/h', exact: true }).count(), 1);
  await close();
});

test('status lines are announced as they change', async () => {
  const { page, close } = await openPage(browser, server.base);
  await page.locator('#link.live').waitFor();
  const live = page.locator('[aria-live="polite"], [role="status"], [role="alert"]');
  await server.post('/api/route', { points: [{ lat: 48.85, lon: 2.35 }, { lat: 48.86, lon: 2.36 }], speed: 1.4, loop: false });
  await live.filter({ hasText: 'The route plays.' }).waitFor({ state: 'attached' });
  await server.post('/api/pause', { paused: true });
  await live.filter({ hasText: 'Paused.' }).waitFor({ state: 'attached' });
  await server.post('/api/stop');
  await page.fill('#search', 'x');
  await page.route('**/api/search?**', () => {});
  await page.press('#search', 'Enter');
  await live.filter({ hasText: 'Searching…' }).waitFor();
  await close();
});

test('a field reached with Tab or Shift+Tab is never hidden under the panel\'s header', async () => {
  const { page, close } = await openPage(browser, server.base);
  await page.locator('#link.live').waitFor();
  for (const id of ['route-options', 'cooldown-settings']) await page.locator(`#${id}`).evaluate((el) => { el.open = true; });
  await page.locator('#history').evaluate((el) => { el.closest('details').open = true; });
  const hidden = () => page.evaluate(() => {
    const el = document.activeElement;
    const header = document.querySelector('#panel header');
    if (!el?.closest('#panel') || header.contains(el)) return null;
    const top = el.getBoundingClientRect().top;
    return top < header.getBoundingClientRect().bottom ? `${el.id || el.getAttribute('aria-label') || el.textContent.trim()} at ${top}` : null;
  });
  const seen = [];
  await page.locator('#panel header .keys').focus();
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < 150; i++) {
      await page.keyboard.press(key);
      const found = await hidden();
      if (found) seen.push(`${key}: ${found}`);
    }
  }
  assert.ok(await page.locator('#panel').evaluate((el) => el.scrollHeight > el.clientHeight), 'the panel scrolls');
  assert.deepEqual(seen, []);
  await close();
});
