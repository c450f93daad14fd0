// Every answer and live message the server and browser tests received,
// recorded in WANDREL_ANSWER_LOG, checked against the API's own document:
// its route, its status and the schema the document names for them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import { startServer } from '../browser/harness.mjs';

const LOG = process.env.WANDREL_ANSWER_LOG;

let server, doc;

before(async () => {
  server = await startServer();
  doc = await (await fetch(`${server.base}/api/openapi.json`)).json();
});

after(() => server?.stop());

function recorded() {
  const files = LOG && fs.existsSync(LOG) ? fs.readdirSync(LOG).filter((f) => f.endsWith('.jsonl')) : [];
  return files.flatMap((file) => fs.readFileSync(path.join(LOG, file), 'utf8').split('\n').filter(Boolean)
    .map((line) => {
      try { return JSON.parse(line); } catch { return { unreadable: line, test: file }; }
    }));
}

// The document's path templates, each as a pattern its paths fit.
function routeOf(paths, recordedPath) {
  return Object.keys(paths).find((template) => new RegExp(
    `^${template.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{[^}]+\}/g, '[^/]+')}$`).test(recordedPath));
}

// The document's schemas as the answers are held to them: an object that
// names its members has no others unless the document describes them with a
// schema of their own, so a member the server adds and the document does not
// describe is found (a request may carry more than it names, an answer not).
function closed(schema) {
  if (Array.isArray(schema)) return schema.map(closed);
  if (!schema || typeof schema !== 'object') return schema;
  const out = Object.fromEntries(Object.entries(schema).map(([key, value]) => [key, closed(value)]));
  if (out.type === 'object' && out.properties && typeof out.additionalProperties !== 'object') {
    out.additionalProperties = false;
  }
  return out;
}

// The statuses every operation of the document lists: those of a refusal
// that does not depend on the route.
function refusedEverywhere(document) {
  const lists = Object.values(document.paths).flatMap((item) => Object.values(item))
    .map((operation) => Object.keys(operation.responses).map(Number).filter((status) => status >= 400));
  return new Set(lists.reduce((all, list) => all.filter((status) => list.includes(status))));
}

// What is wrong with one recorded answer, or null.
function misfit(entry, fits) {
  if ('unreadable' in entry) return { what: 'a line of the record', error: 'does not read as JSON', body: entry.unreadable };
  if ('live_text' in entry) return { what: 'a live message', error: 'does not read as JSON', body: entry.live_text };
  if ('live' in entry) {
    const type = String(entry.live?.type);
    const component = `${type.charAt(0).toUpperCase()}${type.slice(1)}Message`;
    if (!doc.components.schemas[component]) {
      return { what: 'a live message', error: `the document has no ${component} for its type "${type}"`, body: entry.live };
    }
    const check = fits(`#/components/schemas/${component}`);
    return check(entry.live) ? null : { what: `the live ${component}`, error: check.errors, body: entry.live };
  }
  const shown = entry.path.length > 100 ? `${entry.path.slice(0, 100)}…` : entry.path;
  const what = `${entry.method} ${shown} ${entry.status}`;
  if ('text' in entry) return { what, error: 'says it is JSON but does not read as JSON', body: entry.text };
  // A route the document lacks is one only when the server does not refuse
  // it: as unknown (a path with 404, a method of a known path with 405), or
  // as any request is refused before its route is looked for.
  const refusedAs = (status, error) => {
    if (entry.status !== status && !refusedEverywhere(doc).has(entry.status)) return { what, error, body: entry.body };
    const check = fits('#/components/schemas/Detail');
    return check(entry.body) ? null : { what: `a refusal ${status}`, error: check.errors, body: entry.body };
  };
  const template = routeOf(doc.paths, entry.path);
  if (!template) return refusedAs(404, 'the route is not in the document');
  const operation = doc.paths[template][entry.method.toLowerCase()];
  if (!operation) return refusedAs(405, `the document has no ${entry.method} for ${template}`);
  const answer = operation.responses[String(entry.status)];
  if (!answer) return { what, error: `the document lists no answer ${entry.status} for ${entry.method} ${template}`, body: entry.body };
  const schema = answer.content?.['application/json']?.schema;
  if (!schema?.$ref) return { what, error: `the document names no JSON schema for it`, body: entry.body };
  const check = fits(schema.$ref);
  return check(entry.body) ? null : { what: `${entry.method} ${template} ${entry.status}`, error: check.errors, body: entry.body };
}

test('every answer and live message the tests received fits the document', (t) => {
  const entries = recorded();
  // A test run alone may receive nothing (ctest runs this after any test that records).
  if (entries.length === 0) return t.skip(`nothing was recorded in ${LOG}`);
  t.diagnostic(`${entries.length} answers and live messages recorded`);
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  ajv.addSchema({ $id: 'wandrel', components: closed(doc.components) });
  const compiled = new Map();
  const fits = (ref) => {
    if (!compiled.has(ref)) compiled.set(ref, ajv.compile({ $ref: `wandrel${ref}` }));
    return compiled.get(ref);
  };
  // The same fault once, with how often and where it was seen.
  const faults = new Map();
  for (const entry of entries) {
    const found = misfit(entry, fits);
    if (!found) continue;
    const error = typeof found.error === 'string' ? found.error
      : found.error.map((e) => `${e.instancePath || '/'} ${e.message}${e.params ? ` ${JSON.stringify(e.params)}` : ''}`).join('; ');
    const key = `${found.what}: ${error}`;
    const seen = faults.get(key) || { count: 0, tests: new Set(), body: found.body };
    seen.count += 1;
    seen.tests.add(entry.test);
    faults.set(key, seen);
  }
  const report = [...faults].map(([key, { count, tests, body }]) => `${key}\n    ${count} time(s), in ${
    [...tests].slice(0, 3).join(', ')}${tests.size > 3 ? ', …' : ''}\n    ${JSON.stringify(body).slice(0, 600)}`);
  assert.equal(report.length, 0, `answers that do not fit the document (of ${entries.length} recorded):\n${report.join('\n')}`);
});
