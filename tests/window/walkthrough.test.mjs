// The desktop window itself: the program as installed (the WebKitGTK shell
// with its own server, in demo mode) on a private X display, driven through
// WebKitWebDriver as a user would drive it. Each step is checked where it
// lands: the server's state and store, the page, the files written.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test, before, after } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFakeServices, serverEnv, freePort, until, ROOT, AXE, AXE_FINDINGS } from '../browser/harness.mjs';

const SHOTS = path.join(ROOT, 'build/screenshots');
const SHELL = process.env.WANDREL_SHELL_EXE || path.join(ROOT, 'build/wandrel');
const KEY = { enter: '\uE007', escape: '\uE00C', space: '\uE00D', shift: '\uE008', right: '\uE014' };
const TRACK_GPX = `<?xml version="1.0"?>
<gpx version="1.1" creator="test"><trk><name>Canal path</name><trkseg>
<trkpt lat="48.8500" lon="2.3500"><time>2026-05-01T10:00:00Z</time></trkpt>
<trkpt lat="48.8510" lon="2.3510"><time>2026-05-01T10:01:00Z</time></trkpt>
<trkpt lat="48.8520" lon="2.3500"><time>2026-05-01T10:02:00Z</time></trkpt>
</trkseg></trk></gpx>`;

// A KML line with a placemark, as another program writes it.
const CANAL_KML = `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><name>Towpath</name>
<Placemark><name>Lock 3</name><Point><coordinates>2.36,48.86,0</coordinates></Point></Placemark>
<Placemark><LineString><coordinates>2.35,48.85,0 2.355,48.855,0 2.36,48.86,0</coordinates></LineString></Placemark>
</Document></kml>`;

const live = { children: [] };

// Xvfb picks a free display and says which on the descriptor it is given.
async function startDisplay() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  live.children.push(x);
  let said = '';
  x.stdio[3].on('data', (d) => { said += d; });
  await until(() => said.includes('\n'), 'the X display');
  return `:${said.trim()}`;
}

// A WebDriver session that starts the shell; `home` holds everything the
// window keeps (web storage, downloads) so nothing of the user's is touched.
async function startSession(home, services) {
  const port = await freePort();
  const config = path.join(home, 'config');
  fs.mkdirSync(config, { recursive: true });
  fs.mkdirSync(path.join(home, 'Downloads'));
  fs.writeFileSync(path.join(config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...(await serverEnv(path.join(home, 'data'), services)), DISPLAY: await startDisplay(), HOME: home,
           XDG_CONFIG_HOME: config, XDG_CACHE_HOME: path.join(home, 'cache'), WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' },
    stdio: 'ignore',
  });
  live.children.push(driver);
  const url = `http://127.0.0.1:${port}`;
  const call = async (method, p, body) => {
    const res = await fetch(`${url}${p}`, {
      method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const { value } = await res.json();
    if (!res.ok) throw new Error(`${method} ${p}: ${value.error}: ${value.message}`);
    return value;
  };
  await until(async () => { try { return (await fetch(`${url}/status`)).ok; } catch { return false; } }, 'WebKitWebDriver');
  const { sessionId } = await call('POST', '/session', { capabilities: { alwaysMatch: {
    'webkitgtk:browserOptions': { binary: SHELL, args: ['--demo', '--automation'] } } } });
  const s = (method, p, body) => call(method, `/session/${sessionId}${p}`, body);
  live.end = () => s('DELETE', '');
  return s;
}

// What a user does in the window, in WebDriver's words.
function user(session) {
  // A web element as the driver names it, and its id alone.
  const reference = (query, using = 'css selector') => session('POST', '/element', { using, value: query });
  const element = async (query) => Object.values(await reference(query))[0];
  const js = (script, ...args) => session('POST', '/execute/sync', { script, args });
  const shown = (css) => js('const e = document.querySelector(arguments[0]); return Boolean(e && e.checkVisibility());', css);
  return {
    js,
    shown,
    text: (css) => js('return document.querySelector(arguments[0])?.innerText ?? null;', css),
    async click(css) {
      await until(() => shown(css), `${css} on screen`);
      // As a user scrolls the panel to what they want; the driver does not always.
      await js('document.querySelector(arguments[0]).scrollIntoView({ block: "center" });', css);
      try {
        await session('POST', `/element/${await element(css)}/click`, {});
      } catch (err) {
        // What stood in the way, for whoever reads the failure.
        await this.screenshot(path.join(SHOTS, 'window-failure.png'));
        throw new Error(`clicking ${css}: ${err.message}`);
      }
    },
    async type(css, text) { await session('POST', `/element/${await element(css)}/value`, { text }); },
    async clear(css) { await session('POST', `/element/${await element(css)}/clear`, {}); },
    keys: (...keys) => session('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard',
      actions: keys.flatMap((k) => [{ type: 'keyDown', value: k }, { type: 'keyUp', value: k }]) }] }),
    hold: (key, down = true) => session('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard',
      actions: [{ type: down ? 'keyDown' : 'keyUp', value: key }] }] }),
    async drag(xpath, dx, dy) {
      const origin = await reference(xpath, 'xpath');
      await session('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', origin, x: 0, y: 0 }, { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', origin: 'pointer', x: dx, y: dy, duration: 300 }, { type: 'pointerUp', button: 0 }] }] });
    },
    // The page's own prompt(): answered as the user would type it.
    async answerPrompt(text) {
      await until(async () => { try { return (await session('GET', '/alert/text')) !== undefined; } catch { return false; } }, 'the prompt');
      await session('POST', '/alert/text', { text });
      await session('POST', '/alert/accept', {});
    },
    // axe-core in this engine: no finding of serious or critical impact.
    async checkAxe(what) {
      if (!(await js('return "axe" in window;'))) await js(`${AXE}; return true;`);
      const found = await session('POST', '/execute/async', { args: [], script: `${AXE_FINDINGS}.then(arguments[0]);` });
      assert.deepEqual(found, [], `axe-core on ${what}`);
    },
    screenshot: async (file) => fs.writeFileSync(file, Buffer.from(await session('GET', '/screenshot'), 'base64')),
  };
}

let fakes, home, ui, server;
before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  fakes = await startFakeServices();
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'wandrel-window-'));
  const session = await startSession(home, fakes.url);
  ui = user(session);
  const base = (await session('GET', '/url')).replace(/\/$/, '');
  server = { base, get: async (p) => (await fetch(`${base}${p}`)).json() };
  // Faults on the page from here on are kept for the last step.
  // A window on a busy machine of two cores may take a while to come up.
  await until(() => ui.js('return document.readyState === "complete";'), 'the page', 30000);
  await ui.js('window.faults = []; addEventListener("error", (e) => faults.push(String(e.message))); '
    + 'addEventListener("unhandledrejection", (e) => faults.push(String(e.reason)));');
});

after(async () => {
  // A driver that never answers must not hold the run: its children go below either way.
  try {
    await Promise.race([live.end?.(), new Promise((resolve) => setTimeout(resolve, 10000).unref())]);
  } catch { /* the window may be gone already */ }
  const gone = live.children.reverse().map((child) => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else { child.once('exit', resolve); child.kill(); }
  }));
  await Promise.race([Promise.all(gone), new Promise((resolve) => setTimeout(resolve, 5000))]);
  // One still there after being asked to end is ended outright.
  for (const child of live.children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  fakes?.close();
  // The window's web processes can still be writing their shader cache
  // for a moment after the window has gone.
  if (home) fs.rmSync(home, { recursive: true, force: true, maxRetries: 50, retryDelay: 200 });
});

const mover = async () => (await server.get('/api/state')).mover;

test('the window opens live on an empty map that says what to do', async () => {
  await until(() => ui.shown('#link.live'), 'the live channel');
  await until(() => ui.shown('#demo'), 'demo mode said');
  assert.equal(await ui.text('#mover-status'), 'idle · no position · 5.0 km/h');
  assert.equal(await ui.text('#map-hint'), 'Click the map or search to pick a place');
});

test('a click on the map and its menu teleport there, and History shows it', async () => {
  await ui.click('#map');
  await ui.click('#menu button[data-action="teleport"]');
  await until(async () => (await mover()).position, 'a position');
  await until(async () => (await ui.js('return document.querySelectorAll("#history li").length;')) === 1, 'one history entry');
  await until(async () => !(await ui.shown('#map-hint')), 'the hint gone once a place is picked');
});

test('a searched place is jumped to, with its distance and a suggested wait', async () => {
  await ui.type('#search', `Fakeville${KEY.enter}`);
  await ui.click('#results li button.label');
  await until(async () => JSON.stringify((await mover()).position) === '[10,20]', 'the searched place');
  await until(() => ui.shown('#cooldown'), 'the wait after the jump');
  assert.match(await ui.text('#cooldown-text'), /^Jumped \d+ km\.$/);
  assert.match(await ui.text('#cooldown-left'), /^Suggested wait: .+ left of .+\.$/);
  await until(async () => (await ui.js('return document.querySelectorAll("#history li").length;')) === 2, 'two history entries');
});

test('the current position is saved under a name the user types', async () => {
  await ui.click('#save-here');
  await until(() => ui.shown('#name-input'), 'the naming dialog');
  await ui.clear('#name-input');
  await ui.type('#name-input', `Home base${KEY.enter}`);
  await until(async () => (await server.get('/api/store')).favourites.some((f) => f.label === 'Home base'), 'the favourite saved');
  await until(async () => (await ui.text('#favourites')).includes('Home base'), 'the favourite listed');

  await ui.click('#favourites li button[title="Rename"]');
  await until(() => ui.shown('#name-input'), 'the naming dialog again');
  await ui.checkAxe('the naming dialog in the window');
  await ui.clear('#name-input');
  await ui.type('#name-input', `Base camp${KEY.enter}`);
  await until(async () => JSON.stringify((await server.get('/api/store')).favourites.map((f) => f.label)) === '["Base camp"]', 'the favourite renamed');
});

test('a route with waits plays, and Space and Esc pause, resume and stop it', async () => {
  await ui.clear('#custom-speed');
  await ui.type('#custom-speed', `1000${KEY.enter}`);
  await until(async () => Math.abs((await mover()).speed - 1000 / 3.6) < 0.01, 'the speed in use');
  for (const stop of ['48.85, 2.35', '48.851, 2.35', '48.852, 2.35']) {
    await ui.clear('#search');
    await ui.type('#search', `${stop}${KEY.enter}`);
    await until(async () => (await ui.text('#results')).includes(stop.split(', ')[0]), `the place ${stop}`);
    await ui.click('#results li button[title="Add as route stop"]');
  }
  await until(async () => (await ui.js('return document.querySelectorAll("#stops li").length;')) === 3, 'three stops');
  await ui.click('#route-options summary');
  await ui.type('#wait-s', '30');
  await ui.click('#route-start');
  await until(async () => (await mover()).mode === 'route', 'the route started');
  // What the line and the server said, should the wait never show.
  await until(async () => /waiting at stop \d — \d+ s/.test(await ui.text('#progress-text')), 'a wait in the progress line', 30000)
    .catch(async (err) => {
      throw new Error(`${err.message}: the line says “${await ui.text('#progress-text')}”; the server ${JSON.stringify(await mover())}`);
    });
  assert.equal((await mover()).mode, 'route');
  // The README's picture of the window, from the top of the panel.
  await ui.js('document.getElementById("panel").scrollTop = 0; '
    + 'return new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));');
  await ui.screenshot(path.join(SHOTS, 'window.png'));
  await ui.checkAxe('the window with a route waiting at a stop');

  // The bar over the map shows the same route, and its Pause works.
  await until(() => ui.js('return !document.getElementById("playback").hidden;'), 'the playback bar');
  assert.equal(await ui.text('#playback-mode'), 'Route');
  await ui.click('#playback-pause');
  await until(async () => (await mover()).paused === true, 'paused from the bar');
  await until(async () => (await ui.text('#playback-pause')) === 'Resume', 'Resume offered on the bar');
  await ui.click('#playback-pause');
  await until(async () => (await mover()).paused === false, 'resumed from the bar');
  // Space asks for the opposite of what the page shows: it must show the resume first.
  await until(async () => (await ui.text('#pause')) === 'Pause', 'Pause offered again');

  await ui.click('#mover-status');
  await ui.keys(KEY.space);
  await until(async () => (await mover()).paused === true, 'paused by Space');
  await until(async () => (await ui.text('#pause')) === 'Resume', 'Resume offered');
  await ui.keys(KEY.space);
  await until(async () => (await mover()).paused === false, 'resumed by Space');
  await ui.keys('?');
  await until(() => ui.shown('#shortcuts'), 'the list of keys');
  await ui.keys(KEY.escape);
  await until(async () => !(await ui.shown('#shortcuts')), 'the list closed by Esc');
  assert.equal((await mover()).mode, 'route', 'the first Esc only closes the list');
  await ui.keys(KEY.escape);
  await until(async () => (await mover()).mode === 'teleport', 'stopped by Esc where it was');
});

test('the route is saved under the name typed in its dialog, and a stop dragged on the map moves', async () => {
  await ui.click('#route-save');
  await until(() => ui.shown('#text-dialog'), 'the dialog for the name');
  await ui.clear('#text-input');
  await ui.type('#text-input', `Three stops${KEY.enter}`);
  await until(async () => (await server.get('/api/store')).routes.some((r) => r.name === 'Three stops'), 'the route saved');
  const third = () => ui.text('#stops li:nth-child(3) button.label');
  const before = await third();
  await ui.drag('(//*[contains(@class, "stop-pin")])[3]', 60, 0);
  await until(async () => (await third()) !== before, 'the stop moved');
  assert.match(await third(), /^48\.85\d+, 2\.35\d+$/);
});

test('the joystick steers with the arrow keys, faster while Shift is held', async () => {
  await ui.click('#presets button:first-child');
  await until(() => ui.shown('#presets button:first-child[aria-pressed="true"]'), 'walk chosen');
  await ui.click('#joystick-start');
  await until(() => ui.shown('#pad'), 'the pad');
  await until(async () => (await mover()).mode === 'joystick', 'joystick mode');
  const walk = (await mover()).speed;
  await ui.click('#mover-status');
  await ui.hold(KEY.right);
  await until(async () => (await mover()).heading === 90, 'heading east');
  await ui.hold(KEY.shift);
  await until(async () => (await mover()).speed > walk, 'faster with Shift');
  await ui.hold(KEY.shift, false);
  await until(async () => (await mover()).speed === walk, 'back to the speed from before');
  await ui.hold(KEY.right, false);
  await ui.keys(KEY.escape);
  await until(async () => (await mover()).mode === 'teleport', 'stopped by Esc');
});

test('a GPX track comes in as one line and goes out as a file in Downloads, never over another', async () => {
  const file = path.join(home, 'canal.gpx');
  fs.writeFileSync(file, TRACK_GPX);
  await ui.click('#route-clear');
  await ui.type('#gpx-import', file);
  await until(async () => /^Track “Canal path”: 3 points/.test(await ui.text('#track-text') ?? ''), 'the track shown');

  const downloads = path.join(home, 'Downloads');
  await ui.click('#route-clear');
  const kml = path.join(home, 'towpath.kml');
  fs.writeFileSync(kml, CANAL_KML);
  await ui.type('#gpx-import', kml);
  await until(() => ui.shown('#ask'), 'the question about the placemark');
  await ui.click('#ask-buttons button:first-child');
  await until(async () => /^Track “Towpath”: 3 points/.test(await ui.text('#track-text') ?? ''), 'the KML line shown');
  assert.deepEqual(await ui.js('return [...document.querySelectorAll("#stops li button.label")].map((b) => b.textContent);'), ['Lock 3']);

  for (const count of [1, 2]) {
    await ui.click('#gpx-export');
    await until(() => fs.readdirSync(downloads).filter((f) => !f.endsWith('.wkdownload')).length === count, `export ${count}`);
  }
  const files = fs.readdirSync(downloads).sort();
  // The window says where each went: the last one's note stands.
  await until(async () => (await ui.text('#toast'))?.startsWith('Saved to '), 'where the file went');
  const said = (await ui.text('#toast')).replace(/^Saved to /, '').trim();
  assert.ok(files.map((f) => path.join(downloads, f)).includes(said), `${said} among ${files.join(', ')}`);
  assert.equal(files.length, 2, files.join(', '));
  assert.match(files[0], /\.gpx$/);
  for (const f of files) {
    const text = fs.readFileSync(path.join(downloads, f), 'utf8');
    assert.equal((text.match(/<trkpt /g) || []).length, 3, `${f} holds the track`);
  }
});

test('nothing failed on the page along the way', async () => {
  assert.deepEqual(await ui.js('return window.faults;'), []);
});
