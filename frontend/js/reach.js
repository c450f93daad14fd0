// Is the program there at all. The socket closing, or a request that reached
// nothing, means the program is gone; the socket opening again, or any
// answer, that it is back. The badge says which; `onChange` is told after.
import { UNREACHABLE } from './api.js';
import { $, setText } from './dom.js';

export function createReachBadge({ onChange }) {
  let linkUp = false;
  let socketLost = false;
  let requestLost = false;
  const reachable = () => !socketLost && !requestLost;

  function show() {
    const link = $('link');
    // The badge tells of this page's link to the program, never of the phone's.
    setText(link, !reachable() ? 'Wandrel not reachable' : linkUp ? 'Wandrel live' : 'Wandrel connecting…');
    link.title = !reachable() ? 'This page cannot reach the Wandrel program.'
      : linkUp ? 'This page is connected to the Wandrel program. Whether a phone is connected shows under Phone.'
        : 'This page is connecting to the Wandrel program.';
    link.classList.toggle('live', reachable() && linkUp);
    link.classList.toggle('down', !reachable());
    setText($('unreachable'), reachable() ? '' : UNREACHABLE);
    onChange(reachable());
  }

  return {
    reachable,
    // Whether the last request reached the program.
    requested(reached) {
      if (requestLost === !reached) return;
      requestLost = !reached;
      show();
    },
    // A state proves the program is there, whatever a request met before.
    stateCame() {
      if (requestLost) { requestLost = false; show(); }
    },
    linked(up) {
      linkUp = up;
      socketLost = !up;
      if (up) requestLost = false;
      show();
    },
  };
}
