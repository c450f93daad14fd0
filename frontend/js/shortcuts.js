// Keys for the whole page: Space pauses or resumes what moves, Esc closes
// what is open and otherwise stops, `?` lists the keys. Keys typed into a
// field stay there, and Space still presses a focused button.
import { $ } from './dom.js';

const FIELDS = 'input, select, textarea, [contenteditable]';
const PRESSABLE = 'button, summary, a[href]';

export function createShortcuts({ moving, pause, stop }) {
  const dialog = $('shortcuts');
  const open = () => { if (!dialog.open) dialog.showModal(); };
  $('shortcuts-open').addEventListener('click', open);

  // Caught first: Esc must see the menu still open, before the menu's own handler closes it.
  window.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    // A modal dialog closes itself on Esc; the menu closes in its own handler.
    if (document.querySelector('dialog[open]') || !$('menu').hidden) return;
    const within = (selector) => ev.target instanceof Element && Boolean(ev.target.closest(selector));
    if (within(FIELDS)) return;
    if (ev.key === '?') {
      ev.preventDefault();
      open();
    } else if (ev.key === ' ' && moving() && !within(PRESSABLE)) {
      ev.preventDefault();
      pause();
    } else if (ev.key === 'Escape' && moving()) {
      ev.preventDefault();
      stop();
    }
  }, { capture: true });
}
