// The map's tile address, as the user set it.
import { $ } from './dom.js';

export function createTileForm({ map }) {
  $('tile-url').value = map.tileUrl();
  $('tile-apply').addEventListener('click', () => map.setTiles($('tile-url').value.trim()));
}
