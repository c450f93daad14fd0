// The playback bar: what moves, floating over the map while a route or the
// joystick runs, so that its progress, its wait and its buttons stay in view
// however far the panel is scrolled. A second view of the state the movement
// panel shows; its buttons do what the panel's do. With several phones in
// use it shows the route that plays whichever card is chosen, named after its
// phone, and its buttons (and the keys) act on that one.
import { waitingText } from './route_options.js';
import { kmh, duration, distance } from './format.js';
import { joystickAtRest } from './movement.js';
import { $, setText } from './dom.js';

// `pause()`, `stop()` and `moving()` are the panel's, for the current phone;
// `playing()` is the phone whose route plays while several are in use
// ({ udid, name, mover, current }, or null); `reachable()` says whether the
// server is heard.
export function createPlaybackBar({ api, act, reachable, pause, stop, moving, playing }) {
  const bar = $('playback');
  // Another phone than the current one, whose route plays.
  const other = () => { const p = playing(); return p && !p.current ? p : null; };
  const moves = (m) => Boolean(m) && (m.mode === 'route' || m.mode === 'joystick');
  const actions = {
    moving: () => Boolean(other()) || moving(),
    pause() {
      const p = other();
      if (!p) { pause(); return; }
      if (reachable()) act(() => api.pause({ udid: p.udid, paused: !p.mover.paused }));
    },
    stop() {
      const p = other();
      if (p) act(() => api.stop({ udid: p.udid })); else stop();
    },
  };
  $('playback-pause').addEventListener('click', actions.pause);
  $('playback-stop').addEventListener('click', actions.stop);

  function render(s) {
    const shown = playing();
    const m = shown ? shown.mover : s?.mover;
    bar.hidden = !moves(m);
    if (bar.hidden) return;
    const up = reachable();
    const routing = m.mode === 'route' && m.route_total > 0;
    const what = m.mode === 'route' ? (m.loop ? 'Route, looping' : 'Route') : 'Joystick';
    setText($('playback-mode'), shown ? `${what} of ${shown.name}` : what);
    const resting = !m.paused && joystickAtRest(m);
    let doing = m.paused ? 'paused' : m.waiting ? 'waiting' : resting ? '— at rest' : 'moving';
    if (!up) doing = 'not known while Wandrel is not reachable';
    setText($('playback-state'), doing);
    // A phone at rest has no speed to tell.
    $('playback-pace').hidden = up && resting;
    setText($('playback-speed'), `${kmh(m.speed)} km/h`);

    $('playback-progress').hidden = !routing;
    const said = [];
    if (routing) {
      $('playback-progress').value = Math.min(1, m.route_done / m.route_total);
      said.push(`${distance(Math.max(0, m.route_total - m.route_done))} of ${distance(m.route_total)} left`);
      if (m.eta_s !== null && m.eta_s !== undefined && !m.paused) said.push(`${duration(m.eta_s)} to go`);
    } else if (!resting) {
      said.push(`heading ${Math.round(m.heading)}°`);
    }
    setText($('playback-text'), said.join(' · '));
    setText($('playback-wait'), m.waiting && !m.paused ? waitingText(m.waiting) : '');

    $('playback-pause').disabled = !up;
    setText($('playback-pause'), m.paused ? 'Resume' : 'Pause');
    $('playback-stop').disabled = !up;
  }

  return { render, ...actions };
}
