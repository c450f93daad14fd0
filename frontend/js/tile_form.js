// The map's tile address, as the user set it. An address without the
// {z}, {x} and {y} places would fetch the same picture for every tile.
import { $, setText } from './dom.js';

const tileAddressProblem = (url) => (!url || ['{z}', '{x}', '{y}'].every((p) => url.includes(p)) ? ''
  : 'The address needs {z}, {x} and {y} where the zoom and the tile’s column and row go.');

export function createTileForm({ map }) {
  $('tile-url').value = map.tileUrl();
  $('tile-apply').addEventListener('click', () => {
    const url = $('tile-url').value.trim();
    const problem = tileAddressProblem(url);
    setText($('tile-problem'), problem);
    if (!problem) map.setTiles(url);
  });
  $('tile-url').addEventListener('input', () => setText($('tile-problem'), ''));
}
