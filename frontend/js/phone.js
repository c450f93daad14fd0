// The phone panel: which phone, how far a connection has got, a phone that
// was lost, and the phone selector kept in step with what is plugged in.
import { amount, showShare } from './format.js';
import { sentence } from './sentences.js';
import { $, setText, markOf } from './dom.js';

// The steps of a connection, in the order the server passes through them.
const STAGES = ['connecting', 'mounting developer image', 'opening tunnel', 'starting location service'];
const STAGE_WORDS = {
  connecting: 'Connecting to the phone',
  'mounting developer image': 'Mounting the developer disk image',
  'opening tunnel': 'Opening the tunnel to the phone',
  'starting location service': 'Starting the location service',
};
const STEP_MARKS = { done: ['✓', 'done'], now: ['…', 'in progress'], failed: ['✗', 'failed'] };
const LOST_PREFIX = 'Lost the phone connection: ';

const phoneLabel = (p, demo) =>
  `${p.name} · ${demo ? 'imaginary' : p.ios === '?' ? 'not trusted yet' : `iOS ${p.ios}`} · ${p.connection}`;

// What the phone does with a simulated place once nothing sends it any more
// (the cable out, or Wandrel stopped without restoring): iOS 18 and later
// drift back to the real position, older versions keep the place.
export function afterLettingGo(ios) {
  const major = Number.parseInt(ios, 10);
  if (!Number.isFinite(major)) return '';
  return major >= 18
    ? `If you unplug the phone or Wandrel stops without restoring, iOS ${ios} brings the phone back to its real position within a few minutes.`
    : `If you unplug the phone or Wandrel stops without restoring, iOS ${ios} keeps the simulated place until you press Restore real location or restart the phone.`;
}

// A phone that went away mid-session, as opposed to a connection that never came up.
export const phoneLost = (d) => d.status === 'error' && (d.reconnecting === true || (d.error || '').startsWith(LOST_PREFIX));

export function createPhonePanel({ api, act, onConnectFailed, onPhonesChanged, onSetupWanted }) {
  let trail = [];
  // The phones in use (udid to name) and the one actions go to.
  let using = new Map();
  let currentUdid = null;
  let lastStatus = null;
  let listKey;
  let known = [];
  let demo = false;

  // Fed every state message, not only the rendered ones, so a stage that
  // lasted less than a frame still shows in the trail.
  function observe(d) {
    if (d.status === lastStatus) return;
    if (d.status === 'connecting') trail = [];
    if (STAGES.includes(d.status)) {
      if (!trail.includes(d.status)) trail.push(d.status);
    } else if (d.status !== 'error') {
      trail = [];
    }
    lastStatus = d.status;
  }

  function fillPhones(list) {
    known = list;
    const select = $('device-list');
    const chosen = select.value;
    select.replaceChildren(new Option('Any phone', ''), ...list.map((p) => new Option(phoneLabel(p, demo), p.udid)));
    if (list.some((p) => p.udid === chosen)) select.value = chosen;
    markInUse();
  }

  // A phone already in use says so in the selector: Connect leaves it as it is.
  function markInUse() {
    for (const option of $('device-list').options) {
      const phone = known.find((p) => p.udid === option.value);
      if (phone) setText(option, phoneLabel(phone, demo) + (using.has(phone.udid) ? ' · in use' : ''));
    }
  }

  // `phones` is null while usbmuxd cannot be reached, and missing from
  // servers that do not send it (then only ↻ fills the selector).
  function syncPhones(phones) {
    if (phones === undefined) return;
    const key = JSON.stringify(phones);
    if (key === listKey) return;
    const changed = listKey !== undefined;
    listKey = key;
    fillPhones(phones || []);
    if (changed) onPhonesChanged();
  }

  function statusLine(d) {
    if (d.status === 'connected') {
      const name = known.find((p) => p.udid === d.udid)?.name || using.get(d.udid) || d.udid;
      return demo ? `Connected to ${name} (an imaginary phone)` : `Connected to ${name} (iOS ${d.ios})`;
    }
    if (phoneLost(d)) return d.reconnecting ? 'Phone lost: waiting for it to come back' : 'Phone lost';
    // The cable is still in: the phone closed the connection, and it is opened again at once.
    if (d.status === 'reconnecting') return 'The phone closed its connection: reconnecting…';
    if (d.status === 'error') return `Not connected: ${sentence(d.error) || 'the connection failed'}`;
    if (d.status === 'idle') return 'Not connected';
    return STAGE_WORDS[d.status] ? `${STAGE_WORDS[d.status]}…` : d.status;
  }

  function renderTrail(d) {
    const box = $('connect-steps');
    box.hidden = !trail.length || !(STAGES.includes(d.status) || d.status === 'error');
    if (box.hidden) return;
    box.replaceChildren(...trail.map((stage, i) => {
      const step = i < trail.length - 1 ? 'done' : d.status === 'error' ? 'failed' : 'now';
      const li = document.createElement('li');
      li.className = step;
      li.append(markOf(STEP_MARKS[step][0]), ' ', `${STAGE_WORDS[stage]}: ${STEP_MARKS[step][1]}`);
      return li;
    }));
  }

  function renderUpload(d) {
    const sending = d.status === 'mounting developer image' && d.progress;
    $('upload-box').hidden = !sending;
    if (!sending) return;
    showShare($('upload'), d.progress.done, d.progress.total);
    setText($('upload-text'), `Sending the developer disk image to the phone: ${amount(d.progress.done, d.progress.total)}`);
  }

  function renderLost(d) {
    let text = '';
    if (phoneLost(d)) {
      text = `${sentence(d.error) || 'Lost the phone connection.'} ` + (d.reconnecting
        ? 'Wandrel will reconnect by itself when the phone is plugged back in and unlocked; nothing moves until then.'
        : 'Wandrel will not reconnect by itself: plug the phone back in, unlock it and press Connect.');
    }
    setText($('phone-lost'), text);
  }

  function render(s) {
    const d = s.device;
    demo = s.demo;
    using = new Map((s.sessions ?? []).map((p) => [p.udid, p.name || p.udid]));
    if (d.udid) currentUdid = d.udid;
    else if (!using.has(currentUdid)) currentUdid = null;
    observe(d);
    // A demo that offers more imaginary phones than its own connects them like real ones.
    const several = s.demo && d.phones?.length > 0;
    $('demo-phone').hidden = !s.demo || several;
    $('phone-controls').hidden = s.demo && !several;
    $('setup-open').hidden = s.demo;
    if (s.demo && !several) {
      // The server still reports its stand-in phone as connected, for old pages.
      setText($('device-status'), 'Demo mode: no phone is used.');
      for (const id of ['connect-steps', 'upload-box']) $(id).hidden = true;
      for (const id of ['phone-lost', 'phone-notice', 'phone-after']) setText($(id), '');
      return;
    }
    syncPhones(d.phones);
    markInUse();
    // Disconnect only where there is a connection, or one under way, to end.
    $('disconnect').disabled = using.size === 0 && !d.reconnecting && (d.status === 'idle' || d.status === 'error');
    setText($('device-status'), statusLine(d));
    renderTrail(d);
    renderUpload(d);
    renderLost(d);
    setText($('phone-notice'), sentence(d.notice));
    setText($('phone-after'), d.status === 'connected' && d.ios ? afterLettingGo(d.ios) : '');
  }

  async function listDevices() {
    const phones = await act(() => api.devices());
    if (phones) fillPhones(phones);
  }

  const selectedUdid = () => $('device-list').value || null;
  $('devices-refresh').addEventListener('click', listDevices);
  $('connect').addEventListener('click', async () => {
    const udid = selectedUdid();
    const answer = await act(() => api.connect(udid ? { udid } : {}));
    // Demo mode has no phone to set up.
    if (answer === undefined && !demo) onConnectFailed();
  });
  // The phone the movement panel drives, as this page last saw it.
  $('disconnect').addEventListener('click', () =>
    act(() => api.disconnect(currentUdid && using.has(currentUdid) ? { udid: currentUdid } : undefined)));
  // Said only once the server answered: it answers after the phone was told.
  $('restore').addEventListener('click', async () => {
    const said = $('restore-said');
    setText(said, '');
    said.classList.remove('failed');
    try {
      await api.restore();
      setText(said, demo ? 'Demo: the imaginary phone is back where it really is.' : 'Real position restored on the phone.');
    } catch (err) {
      setText(said, `The real position was not restored: ${err.message}`);
      said.classList.add('failed');
    }
  });
  $('setup-open').addEventListener('click', onSetupWanted);

  // Nothing is known of the phone while the program is out of reach.
  const unreachable = () => setText($('device-status'), 'Unknown while Wandrel is not reachable.');

  return { observe, render, unreachable, listDevices, selectedUdid };
}
