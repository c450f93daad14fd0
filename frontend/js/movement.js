// The movement panel: what moves, told as it is (mode, position, progress,
// a stop and its reason), the speed in use with its presets and its typed
// box, pause, stop, the joystick's start, the realism slider, and the
// movement requests themselves.
import { UNREACHABLE } from './api.js';
import { progressNotes, waitingSaid } from './route_options.js';
import { phoneLost } from './phone.js';
import { coord as fmt, kmh, duration as formatTime, distance } from './format.js';
import { $, setText } from './dom.js';

// A route or joystick sends a state every second; one silent for this long has stopped.
const SILENT_MS = 5000;
const MAX_KMH = 1080;
// The speed a page without any state yet moves at.
const WALKING_SPEED = 1.4;

const moverKey = (m) => `${m.mode} ${m.position}`;
const timedRoute = (m) => m.mode === 'route' && m.time_scale !== undefined;
// A joystick that nothing steers holds the phone where it is.
export const joystickAtRest = (m) => m.mode === 'joystick' && m.steering === false;
// Nothing reaches a phone that is not connected; one that was lost keeps the last place it got.
const phoneAway = (s) => !s.demo && s.device.status !== 'connected';
// A place the Mover keeps while no phone was ever reached is not the phone's.
const unsentPlace = (s) => phoneAway(s) && !phoneLost(s.device) && s.mover.position !== null;
// Where the phone is, as far as this page can tell, or null.
export const phonePosition = (s) => (!s || unsentPlace(s) ? null : s.mover.position);
const typedKmh = (typed) => typed.trim().replace(',', '.');
function speedProblem(typed) {
  const text = typedKmh(typed);
  const value = Number(text);
  if (!text || !Number.isFinite(value)) return `Enter the speed as a number of km/h, from 1 to ${MAX_KMH}.`;
  if (value < 1 || value > MAX_KMH) return `${typed.trim()} km/h cannot be used: enter a speed from 1 to ${MAX_KMH} km/h.`;
  return null;
}

// `state()` is the last state shown; `showState(s)` shows a state read after
// a failed request.
export function createMovementPanel({ api, act, showError, map, joystick, state, reachable, showState }) {
  // The last movement request that failed, and the Mover as it stood then:
  // nothing moves, whatever mode the Mover kept, until a request succeeds or
  // a new position shows that something runs after all.
  let failure = null;
  // When POST /api/joystick answered (the server's clock, and this page's),
  // until a state shows the joystick.
  let joystickAsked = null;
  let joystickAskedAt = 0;
  let lastStateAt = performance.now();
  let wasSilent = false;
  let shownSpeed = null;
  // A route or the joystick that ends leaves the Mover standing at its last
  // place in teleport mode: the page says it stopped there (its mode and
  // place, as moverKey), until the Mover goes elsewhere. A jump this page
  // asked for (its moverKey, until it shows) ends them too, and is no stop.
  let lastMode = null;
  let stoppedAt = null;
  let jumpingTo = null;

  // The speed setting: a timed track's own pace is not one.
  const speed = () => state()?.mover.chosen_speed ?? state()?.mover.speed ?? WALKING_SPEED;
  const moving = () => ['route', 'joystick'].includes(state()?.mover.mode);
  const silent = () => (moving() || joystickAsked !== null) &&
    performance.now() - Math.max(lastStateAt, joystickAskedAt) > SILENT_MS;
  setInterval(() => { if (silent() !== wasSilent) { wasSilent = !wasSilent; render(); } }, 1000);

  function moverView(s) {
    const d = s.device;
    const m = s.mover;
    if (joystickAsked !== null && (m.mode === 'joystick' || s.ts > joystickAsked)) joystickAsked = null;
    const mode = joystickAsked !== null ? 'joystick' : m.mode;
    const going = mode === 'route' || mode === 'joystick';
    // The last position stands still while the phone is away.
    const away = phoneAway(s);
    const lost = away && phoneLost(d);
    const jumped = jumpingTo === moverKey(m);
    if (jumped) jumpingTo = null;
    if (m.mode === 'teleport' && (lastMode === 'route' || lastMode === 'joystick') && !jumped) stoppedAt = moverKey(m);
    if (stoppedAt !== moverKey(m)) stoppedAt = null;
    lastMode = m.mode;
    if (failure && failure.key !== moverKey(m) && (m.mode === 'route' || m.mode === 'joystick')) failure = null;
    let reason = failure?.message ?? null;
    if (!reason && away && !lost) reason = 'No phone is connected.';
    if (!reason && !away && silent()) reason = 'Nothing has moved for a while.';
    const unsent = unsentPlace(s);
    return { m, mode, moving: going, away, unsent, stopped: stoppedAt !== null && joystickAsked === null,
             stalled: Boolean(reason) && m.position !== null && mode !== 'idle', reason,
             held: away && lost && m.position !== null && mode !== 'idle' };
  }

  function render() {
    const s = state();
    if (!s) return;
    const v = moverView(s);
    const { m, mode } = v;
    const up = reachable();
    const where = m.position ? `${fmt(m.position[0])}, ${fmt(m.position[1])}` : 'no position';
    const going = up && v.moving && !v.stalled;
    // A timed track plays at its recorded pace, whatever the speed setting says.
    let pace = timedRoute(m) ? `${kmh(m.speed)} km/h, recorded pace ×${m.time_scale}` : `${kmh(m.speed)} km/h`;
    const resting = going && joystickAtRest(m);
    if (resting) pace = 'at rest';
    let text = `${mode} · ${where} · ${pace}`;
    if (v.stopped) text = `stopped at ${where}`;
    if (going && !v.held && !resting) text += ` · heading ${Math.round(m.heading)}°`;
    if (going && m.paused) text += ' · paused';
    if (v.held) text = `${mode} · held at ${where} until the phone is connected`;
    if (v.stalled) text = `${mode} · stopped at ${where} · ${v.reason}`;
    if (v.unsent) text = 'Not sent: no phone connected';
    if (!up) text = 'Unknown while Wandrel is not reachable.';
    setText($('mover-status'), text);
    let said = '';
    if (up && v.unsent) said = 'Not sent: no phone is connected.';
    else if (up && v.stalled) said = `Stopped: ${v.reason}`;
    else if (up && v.held) said = 'Held until the phone is connected.';
    // Spoken once per wait, not every second of it.
    else if (going && m.waiting && !m.paused) said = waitingSaid(m.waiting);
    else if (going && m.paused) said = 'Paused.';
    else if (going) said = mode === 'route' ? 'The route plays.' : resting ? 'The joystick is at rest.' : 'The joystick steers.';
    setText($('mover-said'), said);

    const routing = up && m.mode === 'route' && m.route_total > 0;
    $('progress-box').hidden = !routing;
    if (routing) {
      $('progress').value = Math.min(1, m.route_done / m.route_total);
      let tail = '';
      if (v.stalled) tail = ' · stopped';
      else if (v.held) tail = ' · held';
      else if (m.paused) tail = ' · paused';
      else {
        const notes = progressNotes(m);
        if (notes.waiting) tail += ` · ${notes.waiting}`;
        if (m.eta_s !== null) tail += ` · ${formatTime(m.eta_s)} left`;
        if (notes.used) tail += ` · ${notes.used}`;
      }
      setText($('progress-text'), `${distance(m.route_done)} of ${distance(m.route_total)}${tail}`);
    }
    // Pause only where something moves.
    $('pause').disabled = !going;
    // Stop only where a route or the joystick runs: a standing phone has nothing to stop.
    $('stop').disabled = !v.moving;
    setText($('pause'), going && m.paused ? 'Resume' : 'Pause');
    map.hold(!up || v.stalled || (v.away && m.position !== null));
    map.showPosition(v.unsent ? null : m.position);
    map.showRoute(m.route, m.segment, m.position, up && m.mode === 'route' && !v.stalled);
    joystick.enable(up && mode === 'joystick' && !v.away && !v.stalled);
    // Pressed while the joystick is on: pressing it again ends it.
    $('joystick-start').setAttribute('aria-pressed', String(mode === 'joystick' && !v.stalled));
    showSpeed(speed());
  }

  function renderPresets(presets, current) {
    const box = $('presets');
    if (box.childElementCount !== Object.keys(presets).length) {
      box.replaceChildren(...Object.entries(presets).map(([name, mps]) => {
        const b = document.createElement('button');
        b.textContent = name;
        b.dataset.speed = mps;
        b.title = `${kmh(mps)} km/h`;
        b.addEventListener('click', () => act(() => api.setSpeed(mps)));
        return b;
      }));
    }
    for (const b of box.children) {
      const on = current !== null && Math.abs(Number(b.dataset.speed) - current) < 1e-9;
      b.classList.toggle('active', on);
      b.setAttribute('aria-pressed', String(on));
    }
  }

  // The settings a state carries: the presets, and the realism unless it is being dragged.
  function showSettings(s) {
    // No preset is in use while a timed track keeps its own pace.
    renderPresets(s.presets, timedRoute(s.mover) ? null : s.mover.speed);
    if (document.activeElement !== $('realism')) {
      $('realism').value = s.mover.realism;
      $('realism-value').textContent = `${s.mover.realism.toFixed(1)} m`;
    }
  }

  // The box shows the speed in use whenever it changes, but never under the user's typing.
  function showSpeed(mps) {
    if (mps === shownSpeed || document.activeElement === $('custom-speed')) return;
    shownSpeed = mps;
    $('custom-speed').value = kmh(mps);
  }
  function sayAboutSpeed(problem) {
    setText($('speed-message'), problem || '');
    if (problem) $('custom-speed').setAttribute('aria-invalid', 'true');
    else $('custom-speed').removeAttribute('aria-invalid');
  }
  $('custom-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const typed = $('custom-speed').value;
    const problem = speedProblem(typed);
    sayAboutSpeed(problem);
    if (problem) return;
    shownSpeed = null;
    await act(() => api.setSpeed(Number(typedKmh(typed)) / 3.6));
  });
  $('custom-speed').addEventListener('input', () => sayAboutSpeed(null));

  // A movement request: its failure is shown, and the state is read again so
  // that the page shows what the server kept, with nothing looking as if it moves.
  async function move(fn) {
    showError(null);
    try {
      const answer = await fn();
      failure = null;
      render();
      return answer ?? true;
    } catch (err) {
      showError(err);
      if (err.message !== UNREACHABLE) {
        joystickAsked = null;
        const now = await api.state().catch(() => null);
        failure = { message: err.message, key: moverKey((now || state())?.mover ?? {}) };
        if (now) showState(now); else render();
      }
      return undefined;
    }
  }
  async function teleport(lat, lon, label) {
    jumpingTo = moverKey({ mode: 'teleport', position: [lat, lon] });
    if (!await move(() => api.teleport({ lat, lon, label: label || null }))) jumpingTo = null;
  }

  $('pause').addEventListener('click', () => act(() => api.pause({ paused: !state()?.mover.paused })));
  $('stop').addEventListener('click', () => move(() => api.stop()));
  $('joystick-start').addEventListener('click', async () => {
    if ($('joystick-start').getAttribute('aria-pressed') === 'true') {
      joystickAsked = null;
      await move(() => api.stop());
      return;
    }
    const s = state();
    if (s && !s.demo && s.device.status !== 'connected') {
      showError(new Error('Not connected to a phone: connect it, then start the joystick.'));
      return;
    }
    const answer = await move(() => api.joystick({ speed: speed() }));
    // The pad comes at once, before the server's state says so.
    if (answer) { joystickAsked = Date.now() / 1000; joystickAskedAt = performance.now(); render(); }
  });
  $('realism').addEventListener('input', () => { $('realism-value').textContent = `${Number($('realism').value).toFixed(1)} m`; });
  $('realism').addEventListener('change', () => act(() => api.setRealism(Number($('realism').value))));

  return {
    // Every state message, rendered or not: the link is not silent.
    heard() { lastStateAt = performance.now(); },
    render,
    showSettings,
    move,
    teleport,
    speed,
    moving,
    // The joystick's speeds: the one in use and the presets.
    speeds: () => ({ speed: speed(), presets: Object.values(state()?.presets || {}) }),
    // As the buttons would: pause only while it can be pressed.
    pause() { if (!$('pause').disabled) $('pause').click(); },
    stop() { $('stop').click(); },
  };
}
