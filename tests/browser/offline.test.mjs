// The map without its tiles: the page's own world map of countries, a
// graticule and the names of favourites and search results, readable in
// both colour schemes; tiles that do load lie over it. And the tile form
// says what its address is for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { openPage, until, useServices, checkAxe, freePort, LAYOUTS } from './harness.mjs';

let server, browser;

useServices(async (live) => {
  ({ server, browser } = live);
  await server.post('/api/favourites', { lat: 48.86, lon: 2.34, label: 'Offline spot' });
});

// A grey square for every tile.
const TILE = '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256"><rect width="256" height="256" fill="#888"/></svg>';

// A tile server on loopback answering every tile with `status`.
async function tileServer(status) {
  const tiles = http.createServer((req, res) => {
    res.statusCode = status;
    if (status === 200) res.setHeader('Content-Type', 'image/svg+xml');
    res.end(status === 200 ? TILE : 'no tiles here');
  });
  await new Promise((r) => tiles.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${tiles.address().port}/{z}/{x}/{y}.svg`, close: () => { tiles.close(); tiles.closeAllConnections(); } };
}

const useTiles = (url) => (page) => page.addInitScript((u) => localStorage.setItem('wandrel.tiles', u), url);

// The part of each of `selector`'s elements inside the map, in square pixels.
const areaOnMap = (page, selector) => page.evaluate((sel) => {
  const m = document.getElementById('map').getBoundingClientRect();
  return [...document.querySelectorAll(sel)].map((el) => {
    const r = el.getBoundingClientRect();
    const w = Math.min(r.right, m.right) - Math.max(r.left, m.left);
    const h = Math.min(r.bottom, m.bottom) - Math.max(r.top, m.top);
    return w > 0 && h > 0 ? w * h : 0;
  }).reduce((a, b) => a + b, 0);
}, selector);

// Contrast between two colours as CSS writes them.
const contrast = (page, a, b) => page.evaluate(([x, y]) => {
  const lum = (c) => c.match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255)
    .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
    .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const [l1, l2] = [lum(x), lum(y)];
  return (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
}, [a, b]);

for (const colorScheme of ['dark', 'light']) for (const tiles of ['a closed port', 'a server answering errors']) {
  test(`with tiles from ${tiles}, a ${colorScheme} page still shows countries, a grid and the places' names`, async (t) => {
    const broken = tiles === 'a closed port' ? { url: `http://127.0.0.1:${await freePort()}/{z}/{x}/{y}.png`, close() {} } : await tileServer(503);
    t.after(() => broken.close());
    const { page, close } = await openPage(browser, server.base, { colorScheme, before: useTiles(broken.url) });
    await page.locator('#offline').waitFor();
    await until(async () => (await page.locator('path.base-land').count()) > 100, 'the countries drawn');
    assert.ok(await areaOnMap(page, 'path.base-land') > 10000, 'the land has no area on the map');
    assert.ok(await page.locator('path.base-grid').count() >= 1, 'the grid');
    await page.locator('.base-label', { hasText: 'Offline spot' }).waitFor();
    assert.ok(await areaOnMap(page, '.base-label') > 100, 'the names have no area on the map');

    // Search results are named on the map too.
    await page.fill('#search', 'Fakeville');
    await page.locator('.base-label', { hasText: 'Fakeville' }).waitFor();

    const colours = await page.evaluate(() => {
      const style = (sel) => getComputedStyle(document.querySelector(sel));
      return { land: style('path.base-land').fill, edge: style('path.base-land').stroke, sea: style('#map').backgroundColor,
        label: style('.base-label').color, behind: style('.base-label').backgroundColor };
    });
    assert.ok(await contrast(page, colours.land, colours.sea) >= 1.3, `land ${colours.land} on sea ${colours.sea}`);
    assert.ok(await contrast(page, colours.edge, colours.land) >= 1.5, `borders ${colours.edge} on land ${colours.land}`);
    assert.ok(await contrast(page, colours.label, colours.behind) >= 4.5, `names ${colours.label} on ${colours.behind}`);
    await checkAxe(page, `the offline map, ${colorScheme}`);
    await close();
  });
}

// Land where the countries that cross the date line lie, on both sides of it,
// and open sea where they were once drawn straight across the world.
const DATE_LINE_PLACES = [
  { place: 'Chukotka east of the date line', at: [66, -172], countries: 1 },
  { place: 'Chukotka west of it', at: [67, 175], countries: 1 },
  { place: 'Wrangel Island east', at: [71.2, -179], countries: 1 },
  { place: 'Wrangel Island west', at: [71.2, 179.5], countries: 1 },
  { place: 'Taveuni, Fiji, east', at: [-16.4, -179.9], countries: 1 },
  { place: 'Vanua Levu, Fiji, west', at: [-16.5, 179], countries: 1 },
  { place: 'Antarctica west of Greenwich', at: [-80, -0.5], countries: 1 },
  { place: 'Antarctica east of Greenwich', at: [-80, 0.5], countries: 1 },
  { place: 'Antarctica by the Ross Sea', at: [-80, 160], countries: 1 },
  { place: 'Canada, drawn once', at: [66, -100], countries: 1 },
  { place: 'the Norwegian Sea', at: [67, -10], countries: 0 },
  { place: 'the Denmark Strait', at: [66.5, -30], countries: 0 },
  { place: 'the Chukchi Sea', at: [71.2, -165], countries: 0 },
  { place: 'the South Pacific', at: [-16.5, -100], countries: 0 },
  { place: 'the Indian Ocean', at: [-16.3, 100], countries: 0 },
];

test('the countries that cross the date line are cut there: no ring wider than half the world, no land lost', async () => {
  const { page, close } = await openPage(browser, server.base);
  const found = await page.evaluate(async (places) => {
    const { worldShapes } = await import('/static/js/world_shapes.js');
    const world = await (await fetch('/static/vendor/world-atlas/countries-110m.json')).json();
    // Each country as the page draws it: one path of all its rings, filled even-odd.
    const countries = worldShapes(world).features.map((f) => ({
      name: f.properties.name,
      rings: (f.geometry.type === 'Polygon' ? [f.geometry.coordinates] : f.geometry.coordinates).flat(),
    }));
    const inside = (rings, [lat, lon]) => rings.reduce((odd, r) => {
      for (let i = 0, j = r.length - 1; i < r.length; j = i++) {
        const [x1, y1] = r[i];
        const [x2, y2] = r[j];
        if ((y1 > lat) !== (y2 > lat) && lon < x1 + ((lat - y1) * (x2 - x1)) / (y2 - y1)) odd = !odd;
      }
      return odd;
    }, false);
    const wide = countries.flatMap((c) => c.rings.map((r) => r.map((p) => p[0]))
      .filter((lons) => Math.max(...lons) - Math.min(...lons) > 180 || Math.min(...lons) < -180 || Math.max(...lons) > 180)
      .map((lons) => `${c.name}: ${Math.min(...lons)} to ${Math.max(...lons)}`));
    return { wide, places: places.map((p) => ({ ...p, countries: countries.filter((c) => inside(c.rings, p.at)).length })) };
  }, DATE_LINE_PLACES);
  assert.deepEqual(found.wide, [], 'rings wider than half the world');
  assert.deepEqual(found.places, DATE_LINE_PLACES);
  await close();
});

// Without a phone's place the map opens on the world: several countries'
// outlines and some sea in view, not the inside of one country.
for (const layout of [{ name: 'a 1280×800 window', viewport: { width: 1280, height: 800 } }, ...LAYOUTS]) {
  test(`without a phone's place, ${layout.name} opens on countries and sea to go by`, async () => {
    assert.equal((await server.get('/api/state')).mover.position, null, 'the phone has a place');
    const { page, close } = await openPage(browser, server.base, { viewport: layout.viewport });
    await until(async () => (await page.locator('path.base-land').count()) > 100, 'the countries drawn');
    // A grid of points over the map, each on the country whose fill holds it, or on the sea.
    const seen = await page.evaluate(() => {
      const box = document.getElementById('map').getBoundingClientRect();
      const paths = [...document.querySelectorAll('path.base-land')];
      const on = new Map();
      const N = 20;
      for (let i = 0; i < N; i++) for (let j = 0; j < N; j++) {
        const x = box.left + ((i + 0.5) * box.width) / N;
        const y = box.top + ((j + 0.5) * box.height) / N;
        const hit = paths.findIndex((path) => {
          const at = new DOMPoint(x, y).matrixTransform(path.getScreenCTM().inverse());
          return path.isPointInFill(at);
        });
        on.set(hit, (on.get(hit) || 0) + 1);
      }
      return { sea: on.get(-1) || 0, countries: [...on.keys()].filter((k) => k >= 0).length, points: N * N };
    });
    assert.ok(seen.countries >= 5, `${seen.countries} countries in view`);
    assert.ok(seen.sea >= seen.points / 10 && seen.sea <= (seen.points * 9) / 10, `${seen.sea} of ${seen.points} points on the sea`);
    await checkAxe(page, `the start view in ${layout.name}`);
    await close();
  });
}

test('tiles that load lie over the world map', async (t) => {
  const tiles = await tileServer(200);
  t.after(() => tiles.close());
  const { page, close } = await openPage(browser, server.base, { before: useTiles(tiles.url) });
  await until(async () => (await page.locator('path.base-land').count()) > 100, 'the countries drawn');
  await until(() => page.evaluate(() => [...document.querySelectorAll('img.leaflet-tile')].some((t) => t.complete && t.naturalWidth)),
    'a tile loaded');
  // The panes share the map's stacking: the world map and its names stand under the tiles.
  const order = await page.evaluate(() => Object.fromEntries(['base', 'base-labels', 'tile']
    .map((name) => [name, Number(getComputedStyle(document.querySelector(`.leaflet-${name}-pane`)).zIndex)])));
  assert.ok(order.base < order.tile && order['base-labels'] < order.tile, JSON.stringify(order));
  assert.ok(await page.locator('#offline').isHidden());
  await close();
});

test('the tile form says what its address is for, and refuses one without the tile numbers', async () => {
  const { page, close } = await openPage(browser, server.base);
  await page.locator('#settings summary', { hasText: 'Map tiles' }).click();
  const hint = await page.locator('#tile-hint').innerText();
  assert.match(hint, /your own tile server/);
  assert.match(hint, /\{z\}\/\{x\}\/\{y\}/);
  await page.fill('#tile-url', 'http://127.0.0.1:1/tiles.png');
  await page.locator('#tile-apply').click();
  await page.locator('#tile-problem', { hasText: 'The address needs {z}, {x} and {y}' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('wandrel.tiles')), null, 'the address was kept');
  await checkAxe(page, 'the tile form');
  await close();
});
