// Named places: favourites get a name the user chooses, can be renamed,
// and the current position can be saved as one. A name already in use is
// never taken over unasked. `favourites` is where they are written.
import { $, setText } from './dom.js';
import { coord } from './format.js';

export function createPlaces({ api, act, ask, unusedName, showError, favourites, reload, position }) {
  const dialog = $('name-dialog');
  const input = $('name-input');

  // The name typed in the dialog, or null when it was cancelled.
  function askName(title, initial) {
    setText($('name-title'), title);
    setText($('name-problem'), '');
    input.removeAttribute('aria-invalid');
    input.value = initial;
    dialog.returnValue = '';
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'save' ? input.value.trim() : null), { once: true });
      dialog.showModal();
      input.select();
    });
  }
  $('name-form').addEventListener('submit', (ev) => {
    if (ev.submitter?.value !== 'save' || input.value.trim()) return;
    ev.preventDefault();
    input.setAttribute('aria-invalid', 'true');
    setText($('name-problem'), 'Enter a name for the place.');
  });
  input.addEventListener('input', () => { input.removeAttribute('aria-invalid'); setText($('name-problem'), ''); });

  // The name to save under: as typed, under a free variant, or null to give up.
  async function freeName(name, taken) {
    if (!taken.includes(name)) return name;
    const choice = await ask(`A favourite named “${name}” is already saved.`,
      [['both', 'Keep both'], ['replace', 'Replace it'], ['', 'Cancel']]);
    if (!choice) return null;
    return choice === 'both' ? unusedName(name, taken) : name;
  }

  // The API has no rename: the place is added under its new name, then the
  // old entry is deleted where the answer shows it.
  async function rename(fav) {
    const typed = await askName(`Rename “${fav.label}”`, fav.label);
    if (!typed || typed === fav.label) return;
    const name = await freeName(typed, favourites.labels().filter((l) => l !== fav.label));
    if (!name) return;
    const added = await act(() => favourites.put({ lat: fav.lat, lon: fav.lon, label: name }));
    if (!added) return;
    const idx = added.findIndex((f) => f.label === fav.label);
    if (idx < 0) return;
    try {
      await favourites.remove(idx, fav.label);
    } catch (err) {
      await reload();
      showError(new Error(`“${name}” was saved, but “${fav.label}” is still there: ${err.message}`));
    }
  }

  async function saveHere() {
    const here = position();
    if (!here) { showError(new Error('There is no current position yet: pick a place first.')); return; }
    const [lat, lon] = here;
    const looked = await api.placeName(lat, lon).catch(() => null);
    const taken = favourites.labels();
    const typed = await askName('Save the current position', unusedName(looked?.label || `${coord(lat)}, ${coord(lon)}`, taken));
    if (!typed) return;
    const name = await freeName(typed, taken);
    if (!name) return;
    await act(() => favourites.put({ lat, lon, label: name }));
  }
  $('save-here').addEventListener('click', saveHere);

  return { rename };
}
