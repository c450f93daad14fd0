// The set-up panel for someone who has not met its words yet: each step
// left says what it is, and the disk image can be fetched before a phone is
// plugged in. Against the server in real mode with no usbmuxd to reach and
// a disk image mirror that fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startServer, launch, openPage, until, checkAxe, LAYOUTS } from './harness.mjs';

let server, farServer, browser, mirror;
// A mirror under a long address, as a user may set one: it must wrap.
const FAR_PATH = '/mirrors/AppleDeveloperDiskImagesForEveryIOSVersionKeptOnThisMachineForWandrel';
let mirrorFails = false;
const held = [];
const fail = (res) => { res.statusCode = 500; res.end(); };
const failMirror = () => { mirrorFails = true; held.splice(0).forEach(fail); };

before(async () => {
  // A mirror that fails when the test says so: the page's word that a
  // download started is read before the failure clears it.
  mirror = http.createServer((req, res) => (mirrorFails ? fail(res) : held.push(res)));
  await new Promise((r) => mirror.listen(0, '127.0.0.1', r));
  const at = `http://127.0.0.1:${mirror.address().port}`;
  [server, farServer] = await Promise.all([startServer({ demo: false, mirror: at }), startServer({ demo: false, mirror: `${at}${FAR_PATH}` })]);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  server?.stop();
  farServer?.stop();
  failMirror();
  mirror?.close();
});

const ABOUT = {
  'Paired and trusted': /Trust is the phone's own question/,
  'Developer Mode on': /Developer Mode is a switch in the iPhone's settings/,
  'Developer disk image': /The developer disk image is a small file from Apple/,
};

for (const [n, { name, viewport }] of LAYOUTS.entries()) {
  const colorScheme = n ? 'light' : 'dark';
  test(`in ${name} (${colorScheme}) the steps not reached yet say what they are, and the disk image comes before the phone`, async () => {
    const { page, close } = await openPage(browser, server.base, { viewport, colorScheme });
    await page.locator('#setup-open').click();
    const panel = page.locator('#setup');
    for (const [title, about] of Object.entries(ABOUT)) {
      const step = panel.locator('.step', { has: page.locator('strong', { hasText: title }) });
      await step.locator('.about').filter({ hasText: about }).waitFor();
    }
    await checkAxe(page, `the set-up steps in ${name}, ${colorScheme}`);

    const asked = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/setup/disk-image')) asked.push(r.postDataJSON()); });
    const ios = panel.getByLabel(/Get it now for iOS version/);
    await ios.fill('seventeen');
    await panel.getByRole('button', { name: 'Get the disk image' }).click();
    await page.locator('#setup-message', { hasText: 'Enter the iOS version as the phone shows it, such as 17.4: nothing was downloaded.' }).waitFor();
    assert.equal(await ios.getAttribute('aria-invalid'), 'true');
    assert.deepEqual(asked, [], 'nothing asked of the server');

    mirrorFails = false;
    await ios.fill('16.7');
    await panel.getByRole('button', { name: 'Get the disk image' }).click();
    await page.locator('#download-what', { hasText: /^Downloading Apple's developer disk image for iOS 16\.7, from http:\/\/127\.0\.0\.1:\d+;/ }).waitFor();
    assert.deepEqual(asked, [{ ios: '16.7' }]);
    // The mirror fails: the download ends, failed, and says so.
    failMirror();
    await until(async () => (await server.get('/api/state')).download?.state === 'failed', 'the download to end');
    await page.locator('#download-what', { hasText: 'failed' }).waitFor();

    // The check answers again while someone types: the steps are drawn
    // anew under the caret, which stays where it was, with the words typed.
    await ios.fill('16.');
    await ios.evaluate((el) => { el.dataset.drawn = 'before'; el.setSelectionRange(1, 3); });
    await page.evaluate(() => document.getElementById('setup-refresh').click());
    await panel.locator('#early-ios:not([data-drawn])').waitFor();
    const caret = await page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]);
    assert.deepEqual(caret, ['early-ios', 1, 3], 'the focus and the caret after the steps were drawn anew');
    assert.equal(await ios.inputValue(), '16.');

    // The list beside the field offers every version at once.
    assert.equal(await page.locator(`#${await ios.getAttribute('list')} option`).getAttribute('value'), 'All versions');
    mirrorFails = false;
    await ios.fill('All versions');
    await panel.getByRole('button', { name: 'Get the disk image' }).click();
    await page.locator('#download-what', { hasText: /^Downloading Apple's developer disk images for every iOS version/ }).waitFor();
    assert.deepEqual(asked, [{ ios: '16.7' }, { ios: 'all' }]);
    failMirror();
    await until(async () => (await server.get('/api/state')).download?.state === 'failed', 'the download of every version to end');
    await page.locator('#download-what', { hasText: 'The download of Apple\'s developer disk images for every iOS version' }).waitFor();
    await checkAxe(page, `the set-up steps with every version asked for in ${name}, ${colorScheme}`);
    await close();
  });
}

// What in the set-up panel runs past its right edge.
const pastTheEdge = (page) => page.locator('#setup').evaluate((panel) => {
  const edge = panel.getBoundingClientRect().right + 0.5;
  return [...panel.querySelectorAll('*')].filter((el) => el.checkVisibility() && el.getBoundingClientRect().right > edge)
    .map((el) => `${el.id || el.className || el.tagName}: ${el.textContent.slice(0, 40)}`);
});

for (const [n, { name, viewport }] of LAYOUTS.entries()) {
  const colorScheme = n ? 'dark' : 'light';
  test(`in ${name} (${colorScheme}) a typed version's download says one thing at a time, names the version and its mirror, wrapped, and an old failure stays old`, async () => {
    const { page, close } = await openPage(browser, farServer.base, { viewport, colorScheme });
    await page.locator('#setup-open').click();
    const panel = page.locator('#setup');
    const from = `${mirror.address().port}${FAR_PATH}`;
    // The mirror is named before anything is fetched from it.
    await panel.locator('.image-source', { hasText: from }).waitFor();
    assert.deepEqual(await pastTheEdge(page), [], 'past the panel\'s edge before the download');

    mirrorFails = true;
    await panel.getByLabel(/Get it now for iOS version/).fill('17.4');
    await panel.getByRole('button', { name: 'Get the disk image' }).click();
    await until(async () => (await farServer.get('/api/state')).download?.state === 'failed', 'the download to fail');
    const what = page.locator('#download-what');
    await what.filter({ hasText: 'failed' }).waitFor();
    assert.equal(await what.textContent(), `The download of Apple's developer disk image for iOS 17.4, from http://127.0.0.1:${from} failed.`);
    // The news that it started would now say the opposite of the failure.
    await until(async () => (await page.locator('#setup-message').textContent()) === '', 'the word that the download started gone');
    assert.deepEqual(await pastTheEdge(page), [], 'past the panel\'s edge after the failure');
    await checkAxe(page, `a failed download in ${name}, ${colorScheme}`);

    // A fresh page was not there when it failed: the step says what is left.
    await page.reload();
    await page.locator('#setup-open').click();
    await panel.locator('.image-source').waitFor();
    assert.equal(await page.locator('#download-box').isVisible(), false, 'the old failure shown again');
    await close();
  });
}
