// How the route being built is played beyond its stops and speed: waits at
// the stops, a drifting pace, slower sharp turns, and a track of its own
// (with the pace it was recorded at). Kept in the route's draft store, the
// same in every window of the page, and sent with the route only where it
// differs from a plain route.
import { $, setText } from './dom.js';
import { duration, distance } from './format.js';
import { recordedFor } from './tracks.js';
import { lineLength } from './route_summary.js';

const MAX_WAIT_S = 3600;

// The wait at a stop, as the progress line and a screen reader tell it.
export function waitingText(w) {
  return w.stop === null || w.stop === undefined ? `waiting — ${duration(w.left_s)}`
    : `waiting at stop ${w.stop + 1} — ${duration(w.left_s)}`;
}

export const waitingSaid = (w) => (w.stop === null || w.stop === undefined ? 'Waiting.' : `Waiting at stop ${w.stop + 1}.`);

// What the progress line adds for a playing route: the wait under way, and
// the options it plays with.
export function progressNotes(m) {
  const used = [];
  if (m.pace_variation) used.push(`pace ±${Math.round(m.pace_variation * 100)} %`);
  if (m.slow_turns) used.push('slower turns');
  if (m.time_scale !== undefined) used.push(m.time_scale === 1 ? 'recorded pace' : `recorded pace ×${m.time_scale}`);
  return { waiting: m.waiting ? waitingText(m.waiting) : '', used: used.join(', ') };
}

// A wait as typed: empty is none; a comma works as the decimal point.
function typedSeconds(input) {
  const typed = input.value.trim().replace(',', '.');
  if (!typed) return null;
  const n = Number(typed);
  if (!Number.isFinite(n) || n < 0 || n > MAX_WAIT_S) {
    throw new Error(`“${input.value.trim()}” cannot be used: enter a wait from 0 to ${MAX_WAIT_S} seconds.`);
  }
  return n;
}

export function createRouteOptions({ onTrack, drafts }) {
  let track = null; // { line, times }
  let name = null;
  let drawn;
  const roads = $('follow-roads');

  function problem(message, input) {
    setText($('options-message'), message || '');
    for (const id of ['wait-s', 'wait-max-s']) $(id).removeAttribute('aria-invalid');
    // A refusal is seen, and fixed, where it was made.
    if (message) $('route-options').open = true;
    if (input) { input.setAttribute('aria-invalid', 'true'); input.focus(); }
  }

  // The members the route is sent with; an Error saying what to fix.
  function members() {
    const out = {};
    let low, high;
    try { low = typedSeconds($('wait-s')); } catch (err) { problem(err.message, $('wait-s')); throw err; }
    try { high = typedSeconds($('wait-max-s')); } catch (err) { problem(err.message, $('wait-max-s')); throw err; }
    if (high !== null && high < (low ?? 0)) {
      const err = new Error('The longest wait must not be shorter than the shortest.');
      problem(err.message, $('wait-max-s'));
      throw err;
    }
    problem(null);
    if (low || high) out.wait_s = low ?? 0;
    if (high !== null && high > (low ?? 0)) out.wait_max_s = high;
    const pace = Number($('pace').value);
    if (pace > 0) out.pace_variation = pace / 100;
    if ($('slow-turns').checked && !$('slow-turns').disabled) out.slow_turns = true;
    if (track) {
      // A track is played as it is, never along roads.
      out.follow_roads = false;
      out.line = track.line;
      if (track.times && $('recorded-pace').checked) {
        out.times = track.times;
        out.time_scale = Number($('time-scale').value);
      }
    }
    return out;
  }

  function render() {
    const timed = Boolean(track?.times);
    $('track-info').hidden = !track;
    if (track) {
      const took = recordedFor(track.times);
      setText($('track-text'), `Track “${name || 'untitled'}”: ${track.line.length} points` + (took ? `, recorded over ${took}` : '')
        + `, ${distance(lineLength(track.line))} long`);
    }
    $('timing-row').hidden = !timed;
    // A track is its own line; turns matter on roads and tracks.
    roads.disabled = Boolean(track);
    $('slow-turns').disabled = !track && !roads.checked;
    setText($('pace-value'), Number($('pace').value) ? `±${$('pace').value} %` : 'off');
    // A long track is drawn again only when it changes.
    if (drawn !== track) { drawn = track; onTrack(track); }
  }

  function save() {
    drafts.write('options', { wait_s: $('wait-s').value, wait_max_s: $('wait-max-s').value, pace: $('pace').value,
      slow_turns: $('slow-turns').checked, recorded: $('recorded-pace').checked, time_scale: $('time-scale').value, name });
  }

  function setTrack(t, newName = name) {
    track = t && Array.isArray(t.line) && t.line.length >= 2 ? { line: t.line, times: Array.isArray(t.times) ? t.times : null } : null;
    name = newName ?? null;
    drafts.write('track', track);
    save();
    render();
  }

  // A saved route's settings, in the form the form shows them.
  function restore(r) {
    $('wait-s').value = r.wait_s ? String(r.wait_s) : '';
    $('wait-max-s').value = r.wait_max_s !== undefined && r.wait_max_s !== r.wait_s ? String(r.wait_max_s) : '';
    $('pace').value = String(Math.round((r.pace_variation ?? 0) * 100));
    $('slow-turns').checked = r.slow_turns === true;
    $('recorded-pace').checked = !r.line || Array.isArray(r.times);
    if (r.time_scale !== undefined) $('time-scale').value = String(r.time_scale);
    problem(null);
    setTrack(r.line ? { line: r.line, times: r.times } : null, r.name);
  }

  // What was kept, from before a reload or from another window.
  function loadOptions() {
    const old = drafts.read('options');
    if (old && typeof old === 'object') {
      $('wait-s').value = typeof old.wait_s === 'string' ? old.wait_s : '';
      $('wait-max-s').value = typeof old.wait_max_s === 'string' ? old.wait_max_s : '';
      if (Number.isFinite(Number(old.pace))) $('pace').value = old.pace;
      $('slow-turns').checked = old.slow_turns === true;
      $('recorded-pace').checked = old.recorded !== false;
      if ([...$('time-scale').options].some((o) => o.value === old.time_scale)) $('time-scale').value = old.time_scale;
      name = typeof old.name === 'string' ? old.name : null;
    }
  }
  function loadTrack() {
    const kept = drafts.read('track');
    track = kept && Array.isArray(kept.line) && kept.line.length >= 2
      ? { line: kept.line, times: Array.isArray(kept.times) ? kept.times : null } : null;
  }
  loadOptions();
  loadTrack();
  // A long track is read again only when it changed.
  drafts.onChange((part) => {
    if (part === 'options') loadOptions();
    else if (part === 'track') loadTrack();
    else return;
    render();
  });

  for (const id of ['wait-s', 'wait-max-s']) $(id).addEventListener('input', () => { problem(null); save(); });
  for (const id of ['pace', 'slow-turns', 'recorded-pace', 'time-scale']) {
    $(id).addEventListener('input', () => { save(); render(); });
    $(id).addEventListener('change', () => { save(); render(); });
  }
  roads.addEventListener('change', render);
  $('track-remove').addEventListener('click', () => setTrack(null));

  return {
    members,
    track: () => track,
    name: () => name,
    setName(n) { name = n; save(); render(); },
    setTrack,
    restore,
    render,
  };
}
