// Every change to the favourites goes through here. The server answers each
// with the whole list, handed to `onChange`; a failure is thrown as the
// server said it.
import { unusedName } from './ask.js';

export function createFavourites({ api, list, onChange }) {
  const labels = () => list().map((f) => f.label);

  // Under a name already in use, the server replaces that favourite.
  async function put({ lat, lon, label }) {
    const now = await api.putFavourite({ lat, lon, label });
    onChange(now);
    return now;
  }

  return {
    labels,
    put,
    // A new place gets a name of its own, never one already in use.
    add: ({ lat, lon, label }) => put({ lat, lon, label: unusedName(label, labels()) }),
    // A delete names what it expects at its place: when another window
    // changed the list meanwhile, nothing is deleted.
    async remove(index, label) {
      const now = await api.deleteFavourite(index, label);
      onChange(now);
      return now;
    },
    // One deleted a moment ago goes back where it was.
    async putBack(index, { lat, lon, label }) {
      const now = await api.putFavouriteBack(index, { lat, lon, label });
      onChange(now);
      return now;
    },
  };
}
