// Failures show as a toast over the map, in the server's own words, until
// clicked away, replaced, or eight seconds old. What was just deleted or
// cleared shows there too, with an Undo button for as long.
import { $ } from './dom.js';

const SHOWN_MS = 8000;

export function createToast() {
  const toast = $('toast');
  let timer = null;

  function show(text, kind, undo) {
    clearTimeout(timer);
    toast.classList.toggle('done', kind === 'done');
    toast.replaceChildren(text);
    if (undo) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'toast-undo';
      b.textContent = 'Undo';
      b.addEventListener('click', (ev) => {
        ev.stopPropagation();
        hide();
        act(undo);
      });
      toast.append(' ', b);
    }
    toast.hidden = false;
    timer = setTimeout(hide, SHOWN_MS);
  }
  function hide() { clearTimeout(timer); toast.hidden = true; toast.replaceChildren(); }

  function showError(err) {
    if (!err) { hide(); return; }
    show(err.message || String(err), 'error', null);
  }
  toast.addEventListener('click', hide);

  // An action whose failure is shown: its answer, or undefined when it failed.
  // It clears an earlier failure, never a note or an Undo still on offer: an
  // action the page runs by itself must not take the way back away.
  async function act(fn) {
    try {
      if (!toast.classList.contains('done')) showError(null);
      return await fn();
    } catch (err) { showError(err); return undefined; }
  }

  // `text` says what was done; `undo()` puts it back (a failure is shown).
  function offerUndo(text, undo) { show(text, 'done', undo); }
  // Something done, said in the same place without the colours of a failure.
  function showNote(text) { show(text, 'done', null); }

  return { showError, act, offerUndo, showNote };
}
