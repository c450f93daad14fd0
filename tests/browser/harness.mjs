// What the browser tests share: a server of their own on a free loopback
// port, Debian's Chromium, pages at the two window sizes the interface is
// made for, a live channel the test plays itself, and the axe-core check.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { before, after } from 'node:test';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SERVER = process.env.WANDREL_SERVER_EXE || path.join(ROOT, 'build/wandrel-server');
export const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
// axe-core over the whole page, its serious and critical findings as text:
// an expression (a promise) that any browser driver can evaluate.
export const AXE_FINDINGS = `axe.run(document, { resultTypes: ['violations'] }).then((result) => result.violations
  .filter((v) => v.impact === 'serious' || v.impact === 'critical')
  .map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.map((n) => n.target.join(' ')).join(', ')))`;

export const LAYOUTS = [
  { name: 'a laptop window', viewport: { width: 1366, height: 768 } },
  { name: 'a phone-sized window', viewport: { width: 390, height: 844 } },
];

// Every answer of the server's API and every live message the tests get,
// when WANDREL_ANSWER_LOG names a folder: lines of JSON in this process's own
// file there, checked against the API's document once the tests have run.
const ANSWER_LOG = process.env.WANDREL_ANSWER_LOG
  ? path.join(process.env.WANDREL_ANSWER_LOG, `browser-${process.pid}.jsonl`) : null;
const ANSWERS_FROM = path.basename(process.argv[1] || '');
if (ANSWER_LOG) fs.mkdirSync(path.dirname(ANSWER_LOG), { recursive: true });
function recordAnswer(entry) {
  if (ANSWER_LOG) fs.appendFileSync(ANSWER_LOG, `${JSON.stringify({ ...entry, test: ANSWERS_FROM })}\n`);
}
// A JSON answer of the API; one that does not read as JSON goes as its text.
function recordReply(method, url, status, contentType, text) {
  const { pathname } = new URL(url);
  if (!pathname.startsWith('/api/') || !(contentType || '').startsWith('application/json')) return;
  try {
    recordAnswer({ method, path: pathname, status, body: JSON.parse(text) });
  } catch {
    recordAnswer({ method, path: pathname, status, text });
  }
}
// Only what the server sent: an answer a test made up itself has no
// address, and a live channel the test plays is not the server's.
function recordPageAnswers(page, { ownChannel = false } = {}) {
  if (!ANSWER_LOG) return;
  page.on('response', async (response) => {
    if (!(await response.serverAddr().catch(() => null))) return;
    let text;
    try { text = await response.text(); } catch { return; }  // the page went first
    recordReply(response.request().method(), response.url(), response.status(), response.headers()['content-type'], text);
  });
  if (ownChannel) return;
  page.on('websocket', (ws) => ws.on('framereceived', (f) => {
    try { recordAnswer({ live: JSON.parse(f.payload) }); } catch { recordAnswer({ live_text: String(f.payload) }); }
  }));
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

export async function until(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One fake on loopback for both outside services: place search and reverse
// lookup, and the road route.
export async function startFakeServices() {
  const fakes = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json');
    if (req.url.startsWith('/reverse')) return res.end(JSON.stringify({ display_name: 'Test Place' }));
    if (req.url.startsWith('/search')) return res.end(JSON.stringify([{ display_name: 'Fakeville', lat: '10', lon: '20', type: 'town' }]));
    res.end(JSON.stringify({ code: 'Ok', routes: [{ geometry: { coordinates: [[2.35, 48.85], [2.36, 48.86]] } }] }));
  });
  await new Promise((r) => fakes.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${fakes.address().port}`, close: () => fakes.close() };
}

// What a server started by a test runs with: its own data folder, the
// outside services at `services` (a loopback fake) and the disk image mirror
// at `mirror`, or else, like the phone, at a port where nothing listens.
export async function serverEnv(dataDir, services = null, mirror = null) {
  const nowhere = `http://127.0.0.1:${await freePort()}`;
  const outside = services || nowhere;
  return { ...process.env, XDG_DATA_HOME: dataDir, WANDREL_ROOT: ROOT, USBMUXD_SOCKET_ADDRESS: nowhere.slice(7),
           WANDREL_NOMINATIM_URL: outside, WANDREL_OSRM_URL: outside, WANDREL_SIGNING_URL: nowhere, WANDREL_DDI_URL: mirror || nowhere };
}

// The server with `args`, on a port the system chooses, and the port it says
// it listens on. A port picked beforehand can be taken by another test's
// server before this one binds it, and the test would then talk to that one.
export function spawnServer(args, env) {
  const child = spawn(SERVER, [...args, '--no-browser', '--port', '0'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const port = new Promise((resolve, reject) => {
    let said = '';
    child.stderr.setEncoding('utf8');
    // Read to the end, so that the server never waits on a full pipe.
    child.stderr.on('data', (text) => {
      if (said === null) return;
      said += text;
      const listening = said.match(/running at http:\/\/127\.0\.0\.1:(\d+)/);
      if (listening) {
        said = null;
        resolve(Number(listening[1]));
      }
    });
    child.on('exit', (code, signal) => {
      if (said !== null) reject(new Error(`the server ended (${code ?? signal}) before it listened: ${said}`));
    });
  });
  return { child, port };
}

// A server run as `serverEnv` says, with `args` added to its command line;
// `store` is the text its store.json starts with.
export async function startServer({ demo = true, services = null, mirror = null, args = [], store = null } = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'wandrel-browser-'));
  if (store !== null) {
    fs.mkdirSync(path.join(dataDir, 'Wandrel'));
    fs.writeFileSync(path.join(dataDir, 'Wandrel', 'store.json'), store);
  }
  const { child, port } = spawnServer([...(demo ? ['--demo'] : []), ...args], await serverEnv(dataDir, services, mirror));
  const base = `http://127.0.0.1:${await port}`;
  await until(async () => { try { return (await fetch(`${base}/api/state`)).ok; } catch { return false; } }, 'the server');
  const json = async (method, p, body) => {
    const reply = await fetch(`${base}${p}`, {
      method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
    });
    const text = await reply.text();
    if (ANSWER_LOG) recordReply(method, reply.url, reply.status, reply.headers.get('content-type'), text);
    return JSON.parse(text);
  };
  return {
    base,
    get: (p) => json('GET', p),
    post: (p, body) => json('POST', p, body),
    stop() { child.kill('SIGINT'); fs.rmSync(dataDir, { recursive: true, force: true }); },
  };
}

export async function launch() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  // A page a test opens by itself is recorded too (openPage records its own).
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (...options) => {
    const page = await newPage(...options);
    recordPageAnswers(page);
    return page;
  };
  return browser;
}

// A page in a context of its own. With `socket`, /ws is the test's: `play`
// sends a state built on `socket` (a state document), `sent` holds what the
// page sent, `drop` closes the channel; otherwise the server's own /ws.
// The page's policy allows only its own scripts; the context lets axe in.
// The system's colour scheme is dark unless `colorScheme` says otherwise.
export async function openPage(browser, base, { viewport = LAYOUTS[0].viewport, socket = null, before = null, colorScheme = 'dark' } = {}) {
  const context = await browser.newContext({ viewport, bypassCSP: true, colorScheme });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  recordPageAnswers(page, { ownChannel: !!socket });
  const sent = [];
  const channel = { ws: null, opened: null };
  if (socket) {
    let opened;
    channel.opened = new Promise((resolve) => { opened = resolve; });
    // While `channel.refuse` is set, every new channel closes at once, as if nothing listened.
    await page.routeWebSocket(/\/ws$/, (ws) => {
      if (channel.refuse) { ws.close(); return; }
      ws.onMessage((m) => sent.push(JSON.parse(m)));
      channel.ws = ws;
      opened(ws);
    });
  } else {
    page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(JSON.parse(f.payload))));
  }
  if (before) await before(page);
  await page.goto(base);
  if (socket) await channel.opened;
  const play = (more = {}) => channel.ws.send(JSON.stringify({ type: 'state', state: {
    ...socket, ...more, device: { ...socket.device, ...more.device }, mover: { ...socket.mover, ...more.mover },
  } }));
  return {
    page, sent, play, channel,
    async close() { await context.close(); assert.deepEqual(errors, [], 'errors on the page'); },
  };
}

// No finding of serious or critical impact.
export async function checkAxe(page, what) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE });
  const found = await page.evaluate(AXE_FINDINGS);
  assert.deepEqual(found, [], `axe-core on ${what}`);
}

// Words over the map whose background lets the map show through: their
// contrast would depend on whatever the map has drawn under them at that
// moment. Each must stand on a solid colour of its own before the map.
export function seeThroughWords(page) {
  return page.locator('#map').evaluate((map) => {
    const alpha = (c) => { const m = c.match(/[\d.]+/g); return m.length > 3 ? Number(m[3]) : 1; };
    const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    const standsOn = (el) => {
      for (let at = el; at && at !== map; at = at.parentElement) {
        const style = getComputedStyle(at);
        if (Number(style.opacity) < 1) return `opacity ${style.opacity}`;
        const a = alpha(style.backgroundColor);
        if (a === 1) return null;
        if (a > 0) return `background ${style.backgroundColor}`;
      }
      return 'nothing of its own';
    };
    return [...map.querySelectorAll('*')]
      .filter((el) => ownText(el) && el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }))
      .map((el) => [el.textContent.trim().slice(0, 40), standsOn(el)])
      .filter(([, why]) => why)
      .map(([words, why]) => `"${words}": ${why}`);
  });
}

// axe-core leaves the edges of fields alone: those of the visible fields in
// the panel and in open dialogs under 3:1 against what lies behind them.
export function faintEdges(page) {
  return page.evaluate(() => {
    const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = (c) => rgb(c).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const behind = (el) => lum(getComputedStyle(el.closest('dialog') || document.getElementById('panel')).backgroundColor);
    return [...document.querySelectorAll('input:not([type=checkbox]):not([type=range]):not([type=file]), select')]
      .filter((el) => el.offsetParent)
      .map((el) => [el.id || el.getAttribute('aria-label'), lum(getComputedStyle(el).borderTopColor), behind(el)])
      .map(([id, edge, back]) => [id, (Math.max(edge, back) + 0.05) / (Math.min(edge, back) + 0.05)])
      .filter(([, ratio]) => ratio < 3)
      .map(([id, ratio]) => `${id}: ${ratio.toFixed(2)}:1`);
  });
}

// The fake outside services, the server and the browser of one test file,
// started before its tests and stopped after them; `take` gets them (and
// may be async, to read what its tests start from).
export function useServices(take) {
  const live = {};
  before(async () => {
    live.fakes = await startFakeServices();
    live.server = await startServer({ services: live.fakes.url });
    live.browser = await launch();
    await take(live);
  });
  after(async () => {
    await live.browser?.close();
    live.server?.stop();
    live.fakes?.close();
  });
}

// A session whose user chose once to jump to a route's far first stop: its
// routes then start where they begin, without the question.
export const jumpingSession = (page) => page.addInitScript(() => sessionStorage.setItem('wandrel.first-stop', 'jump'));

// Types `name` into the page's dialog that asks for a name, and saves it.
export async function answerName(page, name) {
  const dialog = page.locator('#text-dialog');
  await dialog.waitFor();
  await page.fill('#text-input', name);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'hidden' });
}
