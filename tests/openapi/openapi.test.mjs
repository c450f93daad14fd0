// The API's own document checked by an OpenAPI validator of its own, and
// real answers of a demo server checked against the schemas it names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Validator } from '@seriousme/openapi-schema-validator';
import Ajv2020 from 'ajv/dist/2020.js';
import { spawnServer, freePort, ROOT } from '../browser/harness.mjs';

let child, base, dataDir, doc;

before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'wandrel-openapi-'));
  // Every outside service points at a closed loopback port.
  const nowhere = `http://127.0.0.1:${await freePort()}`;
  let port;
  ({ child, port } = spawnServer(['--demo'], {
    ...process.env, XDG_DATA_HOME: dataDir, WANDREL_ROOT: ROOT, USBMUXD_SOCKET_ADDRESS: '127.0.0.1:1',
    WANDREL_NOMINATIM_URL: nowhere, WANDREL_OSRM_URL: nowhere, WANDREL_SIGNING_URL: nowhere, WANDREL_DDI_URL: nowhere,
  }));
  base = `http://127.0.0.1:${await port}`;
  for (let tries = 0; ; tries++) {
    try {
      const reply = await fetch(`${base}/api/openapi.json`);
      if (reply.ok) {
        doc = await reply.json();
        break;
      }
    } catch {}
    if (tries > 200) throw new Error('the server did not start');
    await new Promise((r) => setTimeout(r, 50));
  }
});

after(() => {
  child?.kill('SIGINT');
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('the document is valid OpenAPI 3.1', async () => {
  const validator = new Validator();
  const result = await validator.validate(structuredClone(doc));
  assert.equal(validator.version, '3.1');
  assert.ok(result.valid, JSON.stringify(result.errors, null, 2));
});

async function call(method, target, body) {
  const reply = await fetch(`${base}${target}`, {
    method, headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: reply.status, json: await reply.json() };
}

// The schema the document names for this route's answer with this status.
function answerSchema(ajv, method, target, status) {
  const answer = doc.paths[target]?.[method.toLowerCase()]?.responses?.[String(status)];
  assert.ok(answer, `${method} ${target} names no answer ${status}`);
  return ajv.compile({ $ref: `wandrel${answer.content['application/json'].schema.$ref}` });
}

test('real answers fit the schemas the document names for them', async () => {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  ajv.addSchema({ $id: 'wandrel', components: doc.components });
  const cases = [
    { what: 'the state', method: 'GET', path: '/api/state', status: 200 },
    { what: 'the store', method: 'GET', path: '/api/store', status: 200 },
    { what: 'the phones', method: 'GET', path: '/api/devices', status: 200 },
    { what: 'the setup report', method: 'GET', path: '/api/setup', status: 200 },
    { what: 'a teleport', method: 'POST', path: '/api/teleport', body: { lat: 48.85, lon: 2.35 }, status: 200 },
    { what: 'a favourite', method: 'POST', path: '/api/favourites', body: { lat: 1, lon: 2, label: 'x' }, status: 200 },
    { what: 'a misfit teleport', method: 'POST', path: '/api/teleport', body: { lat: 'north' }, status: 422 },
    { what: 'a phone not in use', method: 'POST', path: '/api/select', body: { udid: 'nobody' }, status: 400 },
    { what: 'a route of one stop', method: 'POST', path: '/api/route',
      body: { points: [{ lat: 1, lon: 2 }], speed: 1 }, status: 400 },
  ];
  for (const c of cases) {
    const reply = await call(c.method, c.path, c.body);
    assert.equal(reply.status, c.status, `${c.what}: ${JSON.stringify(reply.json)}`);
    const fits = answerSchema(ajv, c.method, c.path, c.status);
    assert.ok(fits(reply.json), `${c.what}: ${JSON.stringify(fits.errors)} in ${JSON.stringify(reply.json)}`);
  }
  // The state, once a phone moves, still fits.
  await call('POST', '/api/route', { points: [{ lat: 1, lon: 2 }, { lat: 1.001, lon: 2 }], speed: 1, wait_s: 1 });
  const moving = await call('GET', '/api/state');
  const fits = answerSchema(ajv, 'GET', '/api/state', 200);
  assert.ok(fits(moving.json), JSON.stringify(fits.errors));
});
