// Where a route begins when the phone stands far from its first stop: the
// page asks whether to travel there first at the route's speed, to jump
// there as a route always starts, or to start nothing. The answer can be
// kept for the rest of the browser session, so it is asked once.
import { haversine } from './cooldown.js';
import { distance, duration, kmh } from './format.js';
import { $, setText } from './dom.js';
import { bringIntoView } from './steady_panel.js';

// Closer than this the phone simply walks on: a route starts as it always has.
export const SHORT_WALK_M = 300;
const CHOICE_KEY = 'wandrel.first-stop';
const WAYS = ['travel', 'jump'];

function remembered() {
  try {
    const way = sessionStorage.getItem(CHOICE_KEY);
    return WAYS.includes(way) ? way : null;
  } catch { return null; }
}
function remember(way) {
  try { sessionStorage.setItem(CHOICE_KEY, way); } catch { /* asked again next time */ }
}

// The route `body` begun from `here`: the phone's place becomes its first
// stop, or the first point of its own line (with no time of its own, so the
// way there goes at the route's speed).
export function fromHere(body, [lat, lon]) {
  if (Array.isArray(body.line)) {
    const out = { ...body, line: [[lat, lon], ...body.line] };
    if (Array.isArray(body.times)) out.times = [null, ...body.times];
    return out;
  }
  return { ...body, points: [{ lat, lon, label: null }, ...body.points] };
}

// The coordinate pair a route body begins at.
export const firstPoint = (body) => (Array.isArray(body.line) ? body.line[0] : [body.points[0].lat, body.points[0].lon]);

// What scrolls `el` into view.
function scrollerOf(el) {
  for (let at = el.parentElement; at; at = at.parentElement) {
    if (['auto', 'scroll'].includes(getComputedStyle(at).overflowY) && at.scrollHeight > at.clientHeight) return at;
  }
  return document.scrollingElement;
}

export function createFirstStop() {
  const group = $('first-stop');
  let pending = null;
  // The control that asked, and where it was on the screen then.
  let back = null;
  let backTop = 0;

  function close(way) {
    if (!pending) return;
    const settle = pending;
    pending = null;
    group.hidden = true;
    if (way && $('first-stop-remember').checked) remember(way);
    $('first-stop-remember').checked = false;
    if (back?.isConnected) {
      // Showing the whole question may have scrolled: the control goes back
      // where it was pressed, so that the next press lands on it.
      const shift = back.getBoundingClientRect().top - backTop;
      if (shift) scrollerOf(back).scrollTop += shift;
      back.focus({ preventScroll: true });
    }
    settle(way);
  }
  $('first-stop-travel').addEventListener('click', () => close('travel'));
  $('first-stop-jump').addEventListener('click', () => close('jump'));
  $('first-stop-cancel').addEventListener('click', () => close(null));
  group.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    ev.preventDefault();
    close(null);
  });

  return {
    // How a route at `speed` (m/s) from `first` begins for a phone at
    // `here` (null when it has no place): "travel", "jump" (as every route
    // starts), or null when the user cancelled. A `loop` comes back to where
    // it set out; `from` gets the focus back.
    way({ here, first, speed, loop = false, from = null, title = null }) {
      if (!here) return Promise.resolve('jump');
      const metres = haversine(here, first);
      if (metres <= SHORT_WALK_M) return Promise.resolve('jump');
      const kept = remembered();
      if (kept) return Promise.resolve(kept);
      // A second press asks again with what the route is now.
      if (pending) close(null);
      back = from ?? document.activeElement;
      backTop = back?.getBoundingClientRect().top ?? 0;
      setText($('first-stop-title'), title ?? `The first stop is ${distance(metres)} away`);
      // Travelled to, the phone's place is a stop of the loop like the others.
      const again = loop ? ', and the loop then comes back here each time' : '';
      setText($('first-stop-text'), `Travelling there at ${kmh(speed)} km/h takes about ${duration(Math.round(metres / speed))}${again}; `
        + 'jumping there moves the phone at once and suggests a wait.');
      // Under the row of the control that asked.
      const row = back?.closest('.row');
      if (row && row.nextElementSibling !== group) row.after(group);
      group.hidden = false;
      // All of it in view, its last line too, on a small screen.
      bringIntoView(group);
      $('first-stop-travel').focus({ preventScroll: true });
      return new Promise((resolve) => { pending = resolve; });
    },
    // How followers more than a short walk from their `leader` get there,
    // asked as for a route, from the farthest one: `{ jump }`, or null.
    async followersWay({ far, leader, from }) {
      const at = leader.mover.position;
      const farthest = far.reduce((a, p) => (haversine(p.mover.position, at) > haversine(a.mover.position, at) ? p : a));
      const others = far.length > 1 ? ` and ${far.length - 1} more` : '';
      const way = await this.way({
        here: farthest.mover.position, first: at, speed: leader.mover.speed, from,
        title: `${farthest.name || farthest.udid}${others} ${far.length > 1 ? 'are' : 'is'} ${distance(haversine(farthest.mover.position, at))} from ${leader.name || leader.udid}`,
      });
      return way && { jump: way === 'jump' };
    },
  };
}
