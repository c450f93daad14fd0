// The page's reader of GPX and KML files against the shared files of
// tests/tracks: each reads as the JSON beside it says, as the command-line
// client's reader must read it too.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, startServer, launch, openPage } from './harness.mjs';

const TRACKS = path.join(ROOT, 'tests/tracks');
let server, browser;

before(async () => {
  server = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.stop();
});

test('each shared track file reads as its reading says', async () => {
  const files = fs.readdirSync(TRACKS).filter((f) => /\.(gpx|kml)$/.test(f)).sort();
  assert.ok(files.length >= 14, `${files.length} files in tests/tracks`);
  const { page, close } = await openPage(browser, server.base);
  for (const file of files) {
    const source = fs.readFileSync(path.join(TRACKS, file), 'utf8');
    const read = await page.evaluate(async (text) => {
      const { readTrackFile } = await import('/static/js/tracks.js');
      try { return readTrackFile(text); } catch (err) { return { error: err.message }; }
    }, source);
    const expected = JSON.parse(fs.readFileSync(path.join(TRACKS, file.replace(/\.(gpx|kml)$/, '.json')), 'utf8'));
    assert.deepEqual(read, expected, file);
  }
  await close();
});
