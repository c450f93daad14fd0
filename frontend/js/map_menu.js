// The map's menu for a place clicked on the map or on a favourite's pin:
// jump there, add it to the route, or save it as a favourite under the
// name the address service gives it.
import { $ } from './dom.js';

export function createMapMenu({ api, act, teleport, addStop, favourites }) {
  const menu = $('menu');
  let at = null;

  function open(lat, lon, x, y) {
    at = { lat, lon };
    menu.hidden = false;
    // Kept inside the window: opened to the left or above near an edge.
    const { width, height } = menu.getBoundingClientRect();
    const left = x + width > innerWidth ? Math.max(0, x - width) : x;
    const top = y + height > innerHeight ? Math.max(0, y - height) : y;
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    menu.querySelector('button').focus();
  }
  document.addEventListener('click', (ev) => { if (!menu.contains(ev.target) && !ev.target.closest('#map')) menu.hidden = true; });
  document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') menu.hidden = true; });
  menu.addEventListener('click', async (ev) => {
    const action = ev.target.closest('button')?.dataset.action;
    menu.hidden = true;
    if (!at || !action) return;
    const { lat, lon } = at;
    if (action === 'teleport') {
      await teleport(lat, lon, null);
    } else if (action === 'stop') {
      addStop(lat, lon, null);
    } else if (action === 'favourite') {
      await act(async () => {
        const { label } = await api.placeName(lat, lon);
        await favourites.add({ lat, lon, label });
      });
    }
  });

  return { open };
}
