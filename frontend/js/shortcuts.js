// Keys for the whole page: Space pauses or resumes what moves, Esc closes
// what is open and otherwise stops, `?` lists the keys. A key meant for a
// field, a button or an open dialog is left to it.
import { $ } from './dom.js';

const OWN_KEYS = 'input, select, textarea, button, summary, a[href], [contenteditable], dialog[open]';

export function createShortcuts({ moving, pause, stop }) {
  const dialog = $('shortcuts');
  const open = () => { if (!dialog.open) dialog.showModal(); };
  $('shortcuts-open').addEventListener('click', open);

  // Caught first: Esc must see the menu still open, before the menu's own handler closes it.
  window.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    // A modal dialog closes itself on Esc; the menu closes in its own handler.
    if (document.querySelector('dialog[open]') || !$('menu').hidden) return;
    const inControl = ev.target instanceof Element && ev.target.closest(OWN_KEYS);
    if (ev.key === '?' && !(ev.target instanceof Element && ev.target.closest('input, select, textarea, [contenteditable]'))) {
      ev.preventDefault();
      open();
    } else if (inControl) {
      // Space presses a focused button; Esc clears a search box.
    } else if (ev.key === ' ' && moving()) {
      ev.preventDefault();
      pause();
    } else if (ev.key === 'Escape' && moving()) {
      ev.preventDefault();
      stop();
    }
  }, { capture: true });
}
