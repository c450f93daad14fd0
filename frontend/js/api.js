// The server's JSON API. Every failure becomes an Error whose message is
// the page's sentence for the text the server gave, so it can be shown as it stands.
import { sentence } from './sentences.js';

export const UNREACHABLE = 'Wandrel is not reachable: the program may have been closed or stopped. ' +
  'This page reconnects by itself once it runs again.';

// Told whether the last request reached the program at all.
let onReach = () => {};

async function call(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res, text;
  try {
    res = await fetch(path, init);
    text = await res.text();
  } catch {
    // The browser's own words ("Failed to fetch") say nothing to a user.
    onReach(false);
    throw new Error(UNREACHABLE);
  }
  onReach(true);
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = null; }
  if (!res.ok) {
    const detail = data && (data.error || (typeof data.detail === 'string' ? data.detail : null));
    throw new Error(detail ? sentence(detail) : `The request failed (${res.status}).`);
  }
  return data;
}

export const api = {
  get: (path) => call('GET', path),
  post: (path, body) => call('POST', path, body),
  del: (path) => call('DELETE', path),
  watchReach(fn) { onReach = fn; },
};
