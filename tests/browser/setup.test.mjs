// The phone's first-run set-up and its connection as the page shows them,
// against the server in real mode with no usbmuxd to reach. The test plays
// the live states on /ws and answers the set-up check and its actions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, until, checkAxe } from './harness.mjs';

let server, browser, base, baseline;

// Waits for a list of texts, and names what was there instead on failure.
async function texts(locator, expected, what) {
  let seen;
  try {
    await until(async () => { seen = await locator.allInnerTexts(); return JSON.stringify(seen) === JSON.stringify(expected); }, what);
  } catch {
    assert.deepEqual(seen, expected, what);
  }
}

const PHONE = { udid: '00008110-000A1B2C3D4E5F60', name: "Sam's iPhone", ios: '16.7', model: 'iPhone14,5', connection: 'USB' };
const UNTRUSTED = { udid: '00008030-001122334455667E', name: 'Work iPhone', ios: '?', model: 'iPhone12,1', connection: 'USB' };

const step = (id, title, state, more = {}) =>
  ({ id, title, state, detail: `${title}: checked.`, fix: null, action: null, ...more });
// A phone as it comes out of the box: Developer Mode off, no disk image yet.
function report({ developerMode = 'to do', image = 'to do' } = {}) {
  const steps = [
    step('usbmuxd', 'usbmuxd is running', 'ok'),
    step('phone', 'A phone is plugged in', 'ok'),
    step('trust', 'The phone trusts this computer', 'ok'),
    step('ios', 'iOS version', 'ok'),
    step('developer_mode', 'Developer Mode', developerMode, developerMode === 'ok' ? {} : {
      fix: 'On the phone: Settings → Privacy & Security → Developer Mode.',
      action: { id: 'reveal_developer_mode', label: 'Show Developer Mode in Settings' } }),
    step('disk_image', 'Developer disk image', image, image === 'ok' ? {} : {
      fix: 'Download it: Wandrel fetches the one this iOS version needs.',
      action: { id: 'download_image', label: 'Download the disk image' } }),
    step('signing', 'Image signing', 'ok'),
  ];
  return { ready: steps.every((s) => s.state === 'ok'), demo: false, phone: PHONE, steps };
}
const READY = report({ developerMode: 'ok', image: 'ok' });

// One state document: the server's own, with the phone and download parts
// the test plays.
function stateWith(device = {}, more = {}) {
  return {
    ...baseline,
    ...more,
    mover: { ...baseline.mover, ...more.mover },
    device: { ...baseline.device, progress: null, reconnecting: false, notice: null, phones: [PHONE], ...device },
    download: more.download ?? null,
  };
}

// A page of its own: `answer(call)` gives [status, body] (or a promise of
// them) for each call to the set-up endpoints; `calls` records them all.
async function openSetupPage(answer) {
  const calls = [];
  const opened = await openPage(browser, base, {
    viewport: { width: 1280, height: 820 },
    colorScheme: 'light',
    socket: baseline,
    before: (page) => page.route(/\/api\/setup(?:[/?]|$)/, async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      const call = { method: req.method(), path: url.pathname, udid: url.searchParams.get('udid'), body: req.postDataJSON() };
      calls.push(call);
      const [status, body] = await answer(call);
      await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    }),
  });
  const play = (device, more) => opened.channel.ws.send(JSON.stringify({ type: 'state', state: stateWith(device, more) }));
  const checks = () => calls.filter((c) => c.method === 'GET').length;
  return { page: opened.page, play, calls, checks, close: opened.close };
}
const always = (doc) => () => [200, doc];

before(async () => {
  server = await startServer({ demo: false });
  base = server.base;
  baseline = await server.get('/api/state');
  assert.equal(baseline.demo, false);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  server?.stop();
});

for (const outcome of [
  { name: 'its message', status: 200, body: { ok: true, message: 'Developer Mode now shows in Settings → Privacy & Security: turn it on, then restart the phone.' },
    shown: 'Developer Mode now shows in Settings → Privacy & Security: turn it on, then restart the phone.', failed: false },
  { name: 'the failure', status: 400, body: { ok: false, error: 'The phone is locked: unlock it and try again.' },
    shown: 'The phone is locked: unlock it and try again.', failed: true },
]) {
  test(`the set-up check lists a new phone's steps; Developer Mode's button shows ${outcome.name}`, async () => {
    const { page, play, calls, checks, close } = await openSetupPage((call) =>
      (call.method === 'POST' ? [outcome.status, outcome.body] : [200, report()]));
    play({ status: 'idle' });
    // Not ready: the panel comes up by itself.
    const panel = page.getByRole('region', { name: 'Set-up check' });
    await panel.waitFor();
    await texts(panel.locator('.step-head strong'), report().steps.map((s) => s.title), 'the steps in order');
    await texts(panel.locator('.step-state'), ['Done', 'Done', 'Done', 'Done', 'To do', 'To do', 'Done'], 'each step in words');
    assert.deepEqual(await panel.locator('.mark').allInnerTexts(), ['✓', '✓', '✓', '✓', '○', '○', '✓'], 'a mark that is not colour alone');
    assert.ok(await panel.getByText('What to do: On the phone: Settings → Privacy & Security → Developer Mode.').isVisible());
    await panel.getByRole('button', { name: 'Download the disk image' }).waitFor();
    await checkAxe(page, 'the set-up check');

    await page.selectOption('#device-list', PHONE.udid);
    const before = checks();
    await panel.getByRole('button', { name: 'Show Developer Mode in Settings' }).click();
    await panel.locator('#setup-message', { hasText: outcome.shown }).waitFor();
    assert.equal(await panel.locator('#setup-message').evaluate((el) => el.classList.contains('failed')), outcome.failed);
    assert.deepEqual(calls.find((c) => c.method === 'POST'), { method: 'POST', path: '/api/setup/developer-mode', udid: null, body: { udid: PHONE.udid } });
    await until(() => checks() > before, 'the check after the action');
    assert.equal(calls.at(-1).udid, PHONE.udid, 'the check asks about the chosen phone');

    const after = checks();
    await panel.getByRole('button', { name: 'Check again' }).click();
    await until(() => checks() === after + 1, 'the check on request');
    await panel.locator('#setup-message').waitFor({ state: 'hidden' });
    await close();
  });
}

for (const trigger of [
  { name: 'a failed connect', closesOnConnect: true, async act(page) {
    await page.route('**/api/connect', (route) => route.fulfill({ status: 400, contentType: 'application/json',
      body: JSON.stringify({ ok: false, error: 'The phone is locked: unlock it and try again.' }) }));
    await page.locator('#connect').click();
    await page.locator('#toast', { hasText: 'The phone is locked' }).waitFor();
  } },
  { name: 'a failed connection', closesOnConnect: true,
    act: (page, play) => play({ status: 'error', error: 'Could not start the location service: the phone refused.' }) },
  { name: 'no phone attached', closesOnConnect: true, act: (page, play) => play({ status: 'idle', phones: [] }) },
  { name: 'usbmuxd out of reach', closesOnConnect: true, act: (page, play) => play({ status: 'idle', phones: null }) },
  { name: 'the Set-up check button', closesOnConnect: false, act: (page) => page.locator('#setup-open').click() },
]) {
  test(`the set-up panel comes up on ${trigger.name}`, async () => {
    const { page, play, checks, close } = await openSetupPage(always(READY));
    play({ status: 'idle' });
    await until(async () => (await page.locator('#setup-summary').textContent()).includes('Everything is ready'), 'the first quiet check');
    assert.ok(await page.locator('#setup').isHidden(), 'a ready phone needs no set-up');
    assert.equal(checks(), 1);

    await trigger.act(page, play);
    await page.locator('#setup').waitFor();
    await until(() => checks() > 1, 'a check of its own');
    await page.locator('#setup-summary', { hasText: 'Everything is ready' }).waitFor();

    play({ status: 'connected', udid: PHONE.udid, ios: PHONE.ios });
    await page.locator('#device-status', { hasText: "Connected to Sam's iPhone (iOS 16.7)" }).waitFor();
    await page.locator('#setup').waitFor({ state: trigger.closesOnConnect ? 'hidden' : 'visible' });
    await close();
  });
}

const MIRROR = 'https://mirror.invalid/DeveloperDiskImage';
const download = (more) => ({ state: 'downloading', file: 'DeveloperDiskImage.dmg', done: 0, total: null, error: null, source: MIRROR, ...more });
for (const ending of [
  { name: 'done', download: download({ state: 'done', done: 20e6, total: 20e6 }), imageStep: 'ok', bar: true,
    what: `Downloaded Apple's developer disk image for iOS 16.7, from ${MIRROR}; your phone checks its signature before using it.`,
    text: 'DeveloperDiskImage.dmg: 20.0 MB of 20.0 MB (100%)' },
  { name: 'failed', download: download({ state: 'failed', done: 5e6, total: 20e6, error: 'The download of DeveloperDiskImage.dmg stalled.' }),
    imageStep: 'to do', bar: false,
    what: `The download of Apple's developer disk image for iOS 16.7, from ${MIRROR} failed.`,
    text: 'The download of DeveloperDiskImage.dmg stalled.' },
  { name: 'cancelled', download: download({ state: 'cancelled', done: 5e6, total: 20e6 }), imageStep: 'to do', bar: false, cancel: true,
    what: `The download of Apple's developer disk image for iOS 16.7, from ${MIRROR} was cancelled.`,
    text: '' },
]) {
  test(`the disk image download shows what comes from where and how far it is, then the panel once it is ${ending.name}`, async () => {
    let finished = false;
    const { page, play, calls, checks, close } = await openSetupPage((call) =>
      (call.method === 'POST' ? [200, { ok: true }] : [200, report({ developerMode: 'ok', image: finished ? ending.imageStep : 'to do' })]));
    play({ status: 'idle' });
    await page.getByRole('button', { name: 'Download the disk image' }).click();
    await until(() => calls.some((c) => c.method === 'POST' && c.path === '/api/setup/disk-image'), 'the download request');
    await until(() => checks() === 2, 'the check after the request');

    const what = page.locator('#download-what');
    const text = page.locator('#download-text');
    play({ status: 'idle' }, { download: download({ done: 5e6, total: 20e6 }) });
    await what.filter({ hasText: `Downloading Apple's developer disk image for iOS 16.7, from ${MIRROR}; your phone checks its signature before using it.` }).waitFor();
    await text.filter({ hasText: 'DeveloperDiskImage.dmg: 5.0 MB of 20.0 MB (25%)' }).waitFor();
    assert.equal(await page.locator('#download').evaluate((p) => p.value), 0.25);
    // A mirror that sends no size: bytes so far, and a bar without a share.
    play({ status: 'idle' }, { download: download({ file: 'DeveloperDiskImage.dmg.signature', done: 7.5e6 }) });
    await text.filter({ hasText: 'DeveloperDiskImage.dmg.signature: 7.5 MB so far' }).waitFor();
    assert.equal(await page.locator('#download').evaluate((p) => p.position), -1);
    const cancel = page.getByRole('button', { name: 'Cancel the download' });
    if (ending.cancel) {
      await cancel.click();
      await until(() => calls.some((c) => c.method === 'POST' && c.path === '/api/setup/disk-image/cancel'), 'the cancel request');
    }

    const before = checks();
    finished = true;
    play({ status: 'idle' }, { download: ending.download });
    await what.filter({ hasText: ending.what }).waitFor();
    if (ending.text) await text.filter({ hasText: ending.text }).waitFor();
    else assert.equal(await text.textContent(), '');
    assert.equal(await page.locator('#download').isVisible(), ending.bar);
    assert.equal(await cancel.isVisible(), false, 'no cancel once it has ended');
    await until(() => checks() === before + 1, 'one check after the download');
    await texts(page.locator('.step.to-do .step-head strong'), ending.imageStep === 'ok' ? [] : ['Developer disk image'], 'the steps left');
    await close();
  });
}

// The server starts the download before it answers, and a mirror that
// fails at once can end it before the answer reaches the page.
test('a download that fails before its request is answered is shown failed, and an older failure is not', async () => {
  let answerDownload;
  const answered = new Promise((resolve) => { answerDownload = resolve; });
  const { page, play, calls, close } = await openSetupPage((call) =>
    (call.method === 'POST' ? answered : [200, report({ developerMode: 'ok' })]));
  const failure = download({ state: 'failed', error: 'The mirror answered 500.' });
  play({ status: 'idle' }, { download: failure });
  await page.getByRole('button', { name: 'Download the disk image' }).click();
  await until(() => calls.some((c) => c.method === 'POST' && c.path === '/api/setup/disk-image'), 'the download request');
  assert.equal(await page.locator('#download-box').isVisible(), false, 'the failure from before the page was loaded shown');

  // The new download's end, word for word the old one, is heard first.
  play({ status: 'idle' }, { download: { ...failure } });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  answerDownload([200, { ok: true }]);
  await page.locator('#download-what').filter({ hasText: `The download of Apple's developer disk image for iOS 16.7, from ${MIRROR} failed.` }).waitFor();
  assert.equal(await page.locator('#download-text').textContent(), 'The mirror answered 500.');
  await close();
});

for (const run of [
  { name: 'a connection passes every step, with the upload of the disk image', steps: [
    [{ status: 'connecting' }, 'Connecting to the phone…', ['… Connecting to the phone: in progress']],
    [{ status: 'mounting developer image', progress: { done: 0, total: 40e6 } }, 'Mounting the developer disk image…',
      ['✓ Connecting to the phone: done', '… Mounting the developer disk image: in progress'], 'Sending the developer disk image to the phone: 0 bytes of 40.0 MB (0%)', 0],
    [{ status: 'mounting developer image', progress: { done: 30e6, total: 40e6 } }, 'Mounting the developer disk image…',
      ['✓ Connecting to the phone: done', '… Mounting the developer disk image: in progress'], 'Sending the developer disk image to the phone: 30.0 MB of 40.0 MB (75%)', 0.75],
    [{ status: 'opening tunnel' }, 'Opening the tunnel to the phone…',
      ['✓ Connecting to the phone: done', '✓ Mounting the developer disk image: done', '… Opening the tunnel to the phone: in progress']],
    [{ status: 'starting location service' }, 'Starting the location service…',
      ['✓ Connecting to the phone: done', '✓ Mounting the developer disk image: done', '✓ Opening the tunnel to the phone: done', '… Starting the location service: in progress']],
    [{ status: 'connected', udid: PHONE.udid, ios: PHONE.ios }, "Connected to Sam's iPhone (iOS 16.7)", []],
  ] },
  { name: 'a connection that fails shows the step it failed at', steps: [
    [{ status: 'connecting' }, 'Connecting to the phone…', ['… Connecting to the phone: in progress']],
    [{ status: 'opening tunnel' }, 'Opening the tunnel to the phone…', ['✓ Connecting to the phone: done', '… Opening the tunnel to the phone: in progress']],
    [{ status: 'error', error: 'Could not open the tunnel: the phone did not answer.' }, 'Not connected: Could not open the tunnel: the phone did not answer.',
      ['✓ Connecting to the phone: done', '✗ Opening the tunnel to the phone: failed']],
    // A new attempt starts a new list.
    [{ status: 'connecting' }, 'Connecting to the phone…', ['… Connecting to the phone: in progress']],
  ] },
  { name: 'a phone that closes its connection is reconnected under one line', steps: [
    [{ status: 'connected', udid: PHONE.udid, ios: PHONE.ios }, "Connected to Sam's iPhone (iOS 16.7)", []],
    [{ status: 'reconnecting', reconnecting: true }, 'The phone closed its connection: reconnecting…', []],
    [{ status: 'connected', udid: PHONE.udid, ios: PHONE.ios }, "Connected to Sam's iPhone (iOS 16.7)", []],
  ] },
]) {
  test(run.name, async () => {
    const { page, play, close } = await openSetupPage(always(READY));
    play({ status: 'idle' });
    await page.locator('#device-status', { hasText: 'Not connected' }).waitFor();
    for (const [device, line, trail, upload, share] of run.steps) {
      play(device);
      await page.locator('#device-status', { hasText: line }).waitFor();
      await texts(page.locator('#connect-steps li:visible'), trail, `the steps after "${device.status}"`);
      await page.locator('#upload-box').waitFor({ state: upload ? 'visible' : 'hidden' });
      if (upload) {
        await page.locator('#upload-text', { hasText: upload }).waitFor();
        assert.equal(await page.locator('#upload').evaluate((p) => p.value), share);
      }
    }
    await close();
  });
}

test('steps that arrive within one frame are all listed', async () => {
  const { page, play, close } = await openSetupPage(always(READY));
  play({ status: 'idle' });
  await page.locator('#device-status', { hasText: 'Not connected' }).waitFor();
  for (const status of ['connecting', 'mounting developer image', 'opening tunnel']) play({ status });
  await texts(page.locator('#connect-steps li'), ['✓ Connecting to the phone: done', '✓ Mounting the developer disk image: done',
    '… Opening the tunnel to the phone: in progress'], 'every step');
  await close();
});

const ROUTE = { mode: 'route', position: [48.8566, 2.3522], speed: 1.4, heading: 90, route: [[48.8566, 2.35], [48.8566, 2.36]],
  route_total: 700, route_done: 150, segment: 0, eta_s: 393 };
for (const lost of [
  { name: 'that comes back by itself', reconnecting: true, says: 'Wandrel will reconnect by itself when the phone is plugged back in and unlocked',
    notice: 'Reconnected to the phone and sent its last position again.' },
  { name: 'that the user must connect again', reconnecting: false, notice: null,
    says: 'Wandrel will not reconnect by itself: plug the phone back in, unlock it and press Connect.' },
]) {
  test(`a lost phone ${lost.name} is announced at once, and nothing looks as if it moves until it is back`, async () => {
    const { page, play, close } = await openSetupPage(always(READY));
    const connected = { status: 'connected', udid: PHONE.udid, ios: PHONE.ios };
    play(connected, { mover: ROUTE });
    await page.locator('#mover-status', { hasText: 'heading 90°' }).waitFor();
    assert.equal(await page.locator('#map.held').count(), 0);

    play({ status: 'error', error: 'Lost the phone connection: the phone was unplugged.', reconnecting: lost.reconnecting }, { mover: ROUTE });
    const alert = page.getByRole('alert').filter({ hasText: 'Lost the phone connection: the phone was unplugged.' });
    await alert.filter({ hasText: lost.says }).waitFor();
    await page.locator('#mover-status', { hasText: 'route · held at 48.85660, 2.35220 until the phone is connected' }).waitFor();
    assert.equal(await page.locator('#progress-text').innerText(), '150 m of 700 m · held');
    await page.locator('#map.held').waitFor();

    play({ ...connected, notice: lost.notice }, { mover: ROUTE });
    await page.locator('#device-status', { hasText: "Connected to Sam's iPhone" }).waitFor();
    if (lost.notice) await page.getByRole('status').filter({ hasText: lost.notice }).waitFor();
    await page.locator('#phone-lost').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#map.held').count(), 0);
    assert.match(await page.locator('#progress-text').innerText(), /left$/);
    await close();
  });
}

test('the phone selector follows the phones as they come and go, and ↻ still lists them', async () => {
  const { page, play, calls, checks, close } = await openSetupPage(always(READY));
  const options = () => page.locator('#device-list option');
  const chosen = () => page.locator('#device-list').inputValue();
  play({ status: 'idle', phones: [PHONE] });
  await texts(options(), ['Any phone', "Sam's iPhone · iOS 16.7 · USB"], 'the first phone');
  await page.selectOption('#device-list', PHONE.udid);

  const before = checks();
  play({ status: 'idle', phones: [PHONE, UNTRUSTED] });
  await texts(options(), ['Any phone', "Sam's iPhone · iOS 16.7 · USB", 'Work iPhone · not trusted yet · USB'], 'a second phone');
  assert.equal(await chosen(), PHONE.udid, 'the choice stays');
  await until(() => checks() > before, 'a check for the new phone');
  assert.equal(calls.at(-1).udid, PHONE.udid);

  play({ status: 'idle', phones: [UNTRUSTED] });
  await texts(options(), ['Any phone', 'Work iPhone · not trusted yet · USB'], 'the chosen phone gone');
  assert.equal(await chosen(), '');

  play({ status: 'idle', phones: null });
  await texts(options(), ['Any phone'], 'usbmuxd out of reach');
  await page.locator('#setup').waitFor();

  await page.route('**/api/devices', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify([PHONE]) }));
  await page.getByRole('button', { name: 'List phones' }).click();
  await texts(options(), ['Any phone', "Sam's iPhone · iOS 16.7 · USB"], 'the list from ↻');
  await close();
});
