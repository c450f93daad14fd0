// Failures show as a toast over the map, in the server's own words, until
// clicked away, replaced, or eight seconds old.
import { $ } from './dom.js';

export function createToast() {
  const toast = $('toast');
  let timer = null;

  function showError(err) {
    clearTimeout(timer);
    if (!err) { toast.hidden = true; return; }
    toast.classList.remove('note');
    toast.textContent = err.message || String(err);
    toast.hidden = false;
    timer = setTimeout(() => { toast.hidden = true; }, 8000);
  }
  toast.addEventListener('click', () => showError(null));

  // An action whose failure is shown: its answer, or undefined when it failed.
  async function act(fn) {
    try { showError(null); return await fn(); } catch (err) { showError(err); return undefined; }
  }

  // Something done, said in the same place without the colours of a failure.
  function showNote(text) {
    showError({ message: text });
    toast.classList.add('note');
  }

  return { showError, act, showNote };
}
