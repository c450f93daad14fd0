// The server's state as this page last saw it, shown by each panel that
// has a part of it, and shown again when the program comes and goes.
import { $ } from './dom.js';
import { phonePosition } from './movement.js';

export function createStateView({ phone, strip, setup, movement, route, places }) {
  let state = null;
  let first = true;

  function render(s) {
    const was = state;
    state = s;
    $('demo').hidden = !s.demo;
    const d = s.device;
    phone.render(s);
    strip.render(s);
    places.showStorage(s.storage);
    if (s.demo) setup.hide(); else setup.follow(d, was?.device, s.download);
    // Servers that do not send the phone list leave it to GET /api/devices.
    if (first && d.phones === undefined && !s.demo) phone.listDevices();
    first = false;
    movement.render();
    route.showMapHint();
    movement.showSettings(s);
  }

  // Nothing is known of the phone while the program is out of reach.
  function reachChanged(reachable) {
    if (!reachable) phone.unreachable();
    else if (state) phone.render(state);
    movement.render();
  }

  return {
    render,
    reachChanged,
    current: () => state,
    position: () => phonePosition(state),
  };
}
