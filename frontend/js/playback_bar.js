// The playback bar: what moves, floating over the map while a route or the
// joystick runs, so that its progress, its wait and its buttons stay in view
// however far the panel is scrolled. A second view of the state the movement
// panel shows; its buttons do what the panel's do.
import { waitingText } from './route_options.js';
import { kmh, duration, distance } from './format.js';
import { joystickAtRest } from './movement.js';
import { $, setText } from './dom.js';

// `pause()` and `stop()` act as the panel's buttons; `reachable()` says
// whether the server is heard.
export function createPlaybackBar({ reachable, pause, stop }) {
  const bar = $('playback');
  $('playback-pause').addEventListener('click', pause);
  $('playback-stop').addEventListener('click', stop);

  function render(s) {
    const m = s?.mover;
    const moving = m && (m.mode === 'route' || m.mode === 'joystick');
    bar.hidden = !moving;
    if (!moving) return;
    const up = reachable();
    const routing = m.mode === 'route' && m.route_total > 0;
    setText($('playback-mode'), m.mode === 'route' ? (m.loop ? 'Route, looping' : 'Route') : 'Joystick');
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

  return { render };
}
