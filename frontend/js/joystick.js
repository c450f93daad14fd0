// The joystick: an on-screen pad and the keyboard (WASD, arrows; Shift for
// the next faster preset while held). A steer message goes out only when
// the direction, the hold or the speed changes, and at most ten times a second.
import { bringIntoView } from './steady_panel.js';

const KEYS = { KeyW: [0, 1], ArrowUp: [0, 1], KeyS: [0, -1], ArrowDown: [0, -1],
               KeyA: [-1, 0], ArrowLeft: [-1, 0], KeyD: [1, 0], ArrowRight: [1, 0] };
const MIN_GAP_MS = 100;
const IDLE = { heading: null, active: false, speed: null };

// `speeds()` gives the speed in use and the presets' speeds, in m/s.
export function createJoystick({ send, speeds }) {
  const pad = document.getElementById('pad');
  const knob = pad.querySelector('.knob');
  const held = new Set();
  let padVector = null;
  // While Shift is held: the speed to return to, and the faster one.
  let boost = null;
  let restore = null;
  let last = IDLE;
  let lastSent = 0;
  let timer = null;
  let enabled = false;

  function current() {
    let x = 0, y = 0;
    for (const code of held) { x += KEYS[code][0]; y += KEYS[code][1]; }
    if (padVector) { x = padVector[0]; y = padVector[1]; }
    if (x === 0 && y === 0) return { heading: null, active: false };
    const heading = (Math.atan2(x, y) * 180 / Math.PI + 360) % 360;
    return { heading: Math.round(heading * 10) / 10, active: true };
  }

  // Shift sends the next faster preset; its release sends the speed from before.
  function shift(down) {
    if (down && !boost) {
      const { speed, presets } = speeds();
      const faster = [...presets].sort((a, b) => a - b).find((s) => s > speed + 1e-9);
      boost = { from: speed, to: faster ?? speed };
      restore = null;
    } else if (!down && boost) {
      restore = boost.from;
      boost = null;
    }
    schedule();
  }

  function flush() {
    timer = null;
    const next = { ...current(), speed: boost ? boost.to : restore };
    if (next.active === last.active && next.heading === last.heading && next.speed === last.speed) return;
    const wait = lastSent + MIN_GAP_MS - performance.now();
    if (wait > 0) { timer = setTimeout(flush, wait); return; }
    lastSent = performance.now();
    last = next;
    if (restore !== null && !boost) { restore = null; last = { ...next, speed: null }; }
    const message = { type: 'steer', active: next.active };
    if (next.heading !== null) message.heading = next.heading;
    if (next.speed) message.speed = next.speed;
    send(message);
  }
  function schedule() { if (enabled && !timer) flush(); }

  const typing = (ev) => ev.target instanceof HTMLInputElement || ev.target instanceof HTMLSelectElement;
  // Caught before the map sees them: arrows steer the phone, not the map.
  window.addEventListener('keydown', (ev) => {
    if (!enabled || typing(ev)) return;
    if (ev.key === 'Shift') { shift(true); return; }
    if (!KEYS[ev.code]) return;
    ev.preventDefault();
    ev.stopPropagation();
    held.add(ev.code);
    schedule();
  }, { capture: true });
  window.addEventListener('keyup', (ev) => {
    if (ev.key === 'Shift') { shift(false); return; }
    if (!held.delete(ev.code)) return;
    ev.stopPropagation();
    schedule();
  }, { capture: true });
  // A page that goes away while a key is held must not leave the phone walking.
  window.addEventListener('pagehide', () => {
    if (enabled && last.active) send({ type: 'steer', active: false });
  });
  window.addEventListener('blur', () => {
    held.clear();
    padVector = null;
    if (boost) shift(false);
    schedule();
  });

  function padMove(ev) {
    const r = pad.getBoundingClientRect();
    const dx = ev.clientX - (r.left + r.width / 2), dy = (r.top + r.height / 2) - ev.clientY;
    const len = Math.hypot(dx, dy), max = r.width / 2;
    const k = len > max ? max / len : 1;
    knob.style.transform = `translate(${dx * k}px, ${-dy * k}px)`;
    padVector = len < 8 ? null : [dx, dy];
    schedule();
  }
  pad.addEventListener('pointerdown', (ev) => { pad.setPointerCapture(ev.pointerId); padMove(ev); });
  pad.addEventListener('pointermove', (ev) => { if (pad.hasPointerCapture(ev.pointerId)) padMove(ev); });
  const release = () => { padVector = null; knob.style.transform = ''; schedule(); };
  pad.addEventListener('pointerup', release);
  pad.addEventListener('pointercancel', release);

  return {
    enable(on) {
      if (on === enabled) return;
      enabled = on;
      pad.hidden = !on;
      const hint = document.getElementById('joystick-hint');
      hint.hidden = !on;
      // The pad opens where it is seen, not below the panel's fold.
      if (on) bringIntoView(hint, pad);
      if (!on) { held.clear(); padVector = null; boost = null; restore = null; clearTimeout(timer); timer = null; last = IDLE; }
    },
  };
}
