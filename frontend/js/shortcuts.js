// Keys for the whole page: Space pauses or resumes what moves, whatever has
// the focus, Esc closes what is open and otherwise stops, `?` lists the
// keys. Keys typed into a field stay there. A key never starts over what
// runs, nor jumps: Space never presses a button that starts a movement or
// makes a jump, and Enter on Start route or Joystick does nothing while
// something moves (a click still does) unless the joystick it would end is
// on; a held Enter presses once.
import { $ } from './dom.js';

const FIELDS = 'input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=button]):not([type=submit]), select, textarea, [contenteditable]';
const STARTS = '#route-start, #joystick-start';
const JUMPS = '#results button.label, #favourites button.label, #history button.label, #menu [data-action=teleport], '
  + '#first-stop-travel, #first-stop-jump';

// `moving()`, `pause()` and `stop()` are for what plays (another phone's route
// too); `ownMoving()` says whether the phone a start would move moves.
export function createShortcuts({ moving, pause, stop, ownMoving = moving }) {
  const dialog = $('shortcuts');
  const open = () => { if (!dialog.open) dialog.showModal(); };
  $('shortcuts-open').addEventListener('click', open);
  // A Space whose keydown was the pause key must not press a button on its keyup.
  let spaceTaken = false;

  // Caught first: Esc must see the menu still open, before the menu's own handler closes it.
  window.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    // A modal dialog closes itself on Esc; the menu closes in its own handler.
    if (document.querySelector('dialog[open]')) return;
    const within = (selector) => ev.target instanceof Element && Boolean(ev.target.closest(selector));
    if (within(FIELDS)) return;
    if (ev.key === ' ') {
      if (moving()) {
        ev.preventDefault();
        spaceTaken = true;
        if (!ev.repeat) pause();
      } else if (within(`${STARTS}, ${JUMPS}`)) {
        ev.preventDefault();
        spaceTaken = true;
      }
      return;
    }
    // The Joystick button that is pressed ends the joystick: no start, Enter may press it.
    const starts = within(STARTS) && !within('#joystick-start[aria-pressed=true]');
    if (ev.key === 'Enter' && ((starts && ownMoving()) || (ev.repeat && within(`${STARTS}, ${JUMPS}`)))) {
      ev.preventDefault();
      return;
    }
    if (!$('menu').hidden) return;
    // Esc in the question before a far first stop only cancels the start.
    if (ev.key === 'Escape' && within('#first-stop')) return;
    if (ev.key === '?') {
      ev.preventDefault();
      open();
    } else if (ev.key === 'Escape' && moving()) {
      ev.preventDefault();
      stop();
    }
  }, { capture: true });
  window.addEventListener('keyup', (ev) => {
    if (ev.key !== ' ' || !spaceTaken) return;
    spaceTaken = false;
    ev.preventDefault();
  }, { capture: true });
}
