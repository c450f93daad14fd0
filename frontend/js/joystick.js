// The joystick: an on-screen pad and the keyboard (WASD, arrows; Shift for
// the next faster preset). A steer message goes out only when the
// direction or the hold changes, and at most ten times a second.
const KEYS = { KeyW: [0, 1], ArrowUp: [0, 1], KeyS: [0, -1], ArrowDown: [0, -1],
               KeyA: [-1, 0], ArrowLeft: [-1, 0], KeyD: [1, 0], ArrowRight: [1, 0] };
const MIN_GAP_MS = 100;

export function createJoystick({ send, fasterSpeed }) {
  const pad = document.getElementById('pad');
  const knob = pad.querySelector('.knob');
  const held = new Set();
  let padVector = null;
  let last = { heading: null, active: false, speed: null };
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

  function flush() {
    timer = null;
    const next = { ...current(), speed: held.has('Shift') ? fasterSpeed() : null };
    if (next.active === last.active && next.heading === last.heading && next.speed === last.speed) return;
    const wait = lastSent + MIN_GAP_MS - performance.now();
    if (wait > 0) { timer = setTimeout(flush, wait); return; }
    lastSent = performance.now();
    last = next;
    const message = { type: 'steer', active: next.active };
    if (next.heading !== null) message.heading = next.heading;
    if (next.speed) message.speed = next.speed;
    send(message);
  }
  const schedule = () => { if (!timer) flush(); };

  const typing = (ev) => ev.target instanceof HTMLInputElement || ev.target instanceof HTMLSelectElement;
  window.addEventListener('keydown', (ev) => {
    if (!enabled || typing(ev)) return;
    if (ev.key === 'Shift') { held.add('Shift'); schedule(); return; }
    if (!KEYS[ev.code]) return;
    ev.preventDefault();
    held.add(ev.code);
    schedule();
  });
  window.addEventListener('keyup', (ev) => {
    if (ev.key === 'Shift') held.delete('Shift');
    held.delete(ev.code);
    if (enabled) schedule();
  });
  window.addEventListener('blur', () => { held.clear(); padVector = null; if (enabled) schedule(); });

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
      enabled = on;
      pad.hidden = !on;
      document.getElementById('joystick-hint').hidden = !on;
      if (!on) { held.clear(); padVector = null; last = { heading: null, active: false, speed: null }; }
    },
  };
}
