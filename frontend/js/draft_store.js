// The route being built, as the browser keeps it across reloads: its stops
// and how it goes ("draft"), how it plays ("options": waits, pace, turns,
// recorded pace) and its own line ("track"), each part under a key of its
// own so that a change to a stop never writes a long track again. Every
// window of the page shares it: a part that another window changed is
// announced to each `onChange(part)`.
const KEYS = { draft: 'wandrel.route-draft', options: 'wandrel.route-options', track: 'wandrel.route-track' };

export function createDraftStore() {
  const listeners = [];
  // A write that changes nothing tells no other window; a cleared storage
  // (no key) changed every part.
  window.addEventListener('storage', (ev) => {
    for (const part of Object.keys(KEYS)) {
      if (ev.key === null || ev.key === KEYS[part]) listeners.forEach((fn) => fn(part));
    }
  });
  return {
    read(part) {
      try { return JSON.parse(localStorage.getItem(KEYS[part])); } catch { return null; }
    },
    write(part, value) {
      try {
        if (value === null) localStorage.removeItem(KEYS[part]); else localStorage.setItem(KEYS[part], JSON.stringify(value));
      } catch { /* a browser that refuses storage (or a track too long for it) keeps it as long as the page */ }
    },
    onChange(fn) { listeners.push(fn); },
  };
}
