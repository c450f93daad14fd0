// The map's own controls beyond zooming: a scale, a button that brings the
// phone back into view, the coordinates under the pointer (or of the last
// click) that a press copies, and a map that takes a dropped track file.
import * as L from '/static/vendor/leaflet/leaflet-src.esm.js';
import { coord } from './format.js';

const written = (p) => `${coord(p.lat)}, ${coord(p.lng)}`;

// A button in a control of its own in `corner`.
function controlButton(map, corner, className, make) {
  const Control = L.Control.extend({
    onAdd() {
      const box = L.DomUtil.create('div', `leaflet-control ${className}`);
      L.DomEvent.disableClickPropagation(box);
      L.DomEvent.disableScrollPropagation(box);
      const button = L.DomUtil.create('button', '', box);
      button.type = 'button';
      make(button);
      return box;
    },
  });
  new Control({ position: corner }).addTo(map);
}

// Copies through the clipboard, or through a selection where the page may not use it.
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('aria-hidden', 'true');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.append(area);
    area.select();
    const done = document.execCommand('copy');
    area.remove();
    return done;
  }
}

// `phone()` is where the phone stands ([lat, lon] or null); `onCopied(text)`
// and `onCopyFailed(text)` tell what a press on the coordinates did;
// `onFile(file)` takes a file dropped on the map.
export function addMapControls(map, { phone, onCopied, onCopyFailed, onFile }) {
  L.control.scale({ position: 'bottomleft', imperial: false }).addTo(map);

  let centre = null;
  controlButton(map, 'topleft', 'leaflet-bar map-button', (button) => {
    centre = button;
    button.id = 'centre-phone';
    // A crosshair: a ring with its four ticks.
    button.innerHTML = '<svg width="20" height="20" viewBox="0 0 20 20" aria-hidden="true" fill="none" stroke="currentColor" '
      + 'stroke-width="2"><circle cx="10" cy="10" r="5"/><path d="M10 1v4M10 15v4M1 10h4M15 10h4"/></svg>';
    button.title = 'Centre the map on the phone';
    button.setAttribute('aria-label', 'Centre the map on the phone');
    button.disabled = true;
    button.addEventListener('click', () => {
      const p = phone();
      if (p) map.setView(p, Math.max(map.getZoom(), 15));
    });
  });

  // The pointer's place while it is over the map, else (on the way to the
  // button, say) the last click's.
  let clicked = null;
  let shown = map.getCenter();
  let readout = null;
  const show = (p) => {
    shown = p.wrap();
    readout.textContent = written(shown);
    readout.setAttribute('aria-label', `Copy the coordinates ${written(shown)}`);
  };
  controlButton(map, 'bottomleft', 'map-coords', (button) => {
    readout = button;
    L.DomEvent.on(button, 'mousemove', L.DomEvent.stopPropagation);
    button.addEventListener('mouseenter', () => { if (clicked) show(clicked); });
    button.id = 'pointer-coords';
    button.title = 'Copy these coordinates';
    button.addEventListener('click', async () => {
      const text = written(shown);
      if (await copyText(text)) onCopied(text); else onCopyFailed(text);
    });
  });
  show(shown);
  map.on('mousemove', (ev) => show(ev.latlng));
  map.on('mouseout', () => { if (clicked) show(clicked); });
  map.on('click contextmenu', (ev) => { clicked = ev.latlng; show(clicked); });

  // A file dragged over the map is taken where it is dropped.
  const box = map.getContainer();
  const carriesFile = (ev) => [...(ev.dataTransfer?.types || [])].includes('Files');
  box.addEventListener('dragover', (ev) => {
    if (!carriesFile(ev)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
    box.classList.add('dropping');
  });
  box.addEventListener('dragleave', (ev) => { if (!box.contains(ev.relatedTarget)) box.classList.remove('dropping'); });
  box.addEventListener('drop', (ev) => {
    box.classList.remove('dropping');
    const file = ev.dataTransfer?.files?.[0];
    if (!file) return;
    ev.preventDefault();
    onFile(file);
  });

  return {
    // The button is there only for a phone that stands somewhere.
    phoneShown(known) { centre.disabled = !known; },
  };
}
