// When the program goes away the page says so in plain words, shows nothing
// as live or connected, and comes back by itself once the program is there
// again. The test plays the live channel and cuts it or the requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, until } from './harness.mjs';

let server, browser, baseline;
const GONE = 'Wandrel is not reachable: the program may have been closed or stopped. This page reconnects by itself once it runs again.';

before(async () => {
  server = await startServer();
  browser = await launch();
  baseline = await server.get('/api/state');
});

after(async () => {
  await browser?.close();
  server?.stop();
});

for (const cut of [
  { name: 'the live channel closes',
    async go({ channel }) { channel.refuse = true; channel.ws.close(); },
    async back({ channel }) {
      const old = channel.ws;
      channel.refuse = false;
      await until(() => channel.ws !== old, 'the channel opened again');
    } },
  { name: 'a request reaches nothing',
    async go({ page }) {
      await page.route('**/api/speed', (route) => route.abort('connectionrefused'));
      await page.locator('#custom-apply').click();
      await page.locator('#toast', { hasText: GONE }).waitFor();
    },
    async back({ page }) {
      await page.unroute('**/api/speed');
      await page.locator('#custom-apply').click();
    } },
]) {
  test(`when ${cut.name} the page says the program is not reachable, and recovers`, async () => {
    const opened = await openPage(browser, server.base, { socket: baseline });
    const { page, play } = opened;
    play({ mover: { mode: 'teleport', position: [48.8566, 2.3522] } });
    await page.locator('#link.live', { hasText: 'live' }).waitFor();
    await page.locator('#device-status', { hasText: 'Demo mode' }).waitFor();

    await cut.go(opened);
    await page.getByRole('alert').filter({ hasText: GONE }).first().waitFor();
    await page.locator('#link', { hasText: 'not reachable' }).waitFor();
    assert.doesNotMatch(await page.locator('body').innerText(), /Failed to fetch/);
    assert.equal(await page.locator('#device-status').innerText(), 'Unknown while Wandrel is not reachable.');
    assert.equal(await page.locator('#mover-status').innerText(), 'Unknown while Wandrel is not reachable.');
    assert.equal(await page.locator('#map.held').count(), 1, 'the marker greyed');

    await cut.back(opened);
    play({ mover: { mode: 'teleport', position: [48.8566, 2.3522] } });
    await page.locator('#link.live', { hasText: 'live' }).waitFor();
    await page.locator('#device-status', { hasText: 'Demo mode' }).waitFor();
    await page.locator('#unreachable').waitFor({ state: 'hidden' });
    await page.locator('#mover-status', { hasText: 'teleport · 48.85660, 2.35220' }).waitFor();
    await opened.close();
  });
}
