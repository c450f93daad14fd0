// The set-up panel: what stands between a freshly plugged-in phone and a
// moving one, step by step, with a button where Wandrel can do the step.
import { amount, showShare } from './format.js';
import { $, setText, markOf } from './dom.js';

const STEP_MARKS = { ok: ['✓', 'Done'], 'to do': ['○', 'To do'], failed: ['✗', 'Failed'] };

// What each action button asks of the server, and what to say when it has
// (a download tells its own news where its progress shows).
const ACTIONS = {
  reveal_developer_mode: { ask: (api, body) => api.revealDeveloperMode(body), said: (answer) => answer.message },
  download_image: { ask: (api, body) => api.downloadImage(body), said: () => '', download: true },
};

export function createSetupPanel({ api, selectedUdid, download }) {
  const panel = $('setup');
  let report = null;
  let asked = 0;
  let openedByItself = false;
  let lastDownload = null;
  // Whether this page saw the last download run or asked for it: a failure
  // from before it was loaded is old news, and the steps say what is left.
  let watched = false;
  // How many states have come, so that an answer knows whether its
  // download's states came before it.
  let statesHeard = 0;

  const whichPhone = () => {
    const udid = selectedUdid();
    return udid ? { udid } : {};
  };
  const say = (text, failed = false) => {
    setText($('setup-message'), text);
    $('setup-message').classList.toggle('failed', failed);
  };

  function stepItem(step) {
    const [icon, words] = STEP_MARKS[step.state] || ['?', step.state];
    const li = document.createElement('li');
    li.className = `step ${step.state.replace(' ', '-')}`;
    const body = document.createElement('div');
    const head = document.createElement('p');
    head.className = 'step-head';
    const title = document.createElement('strong');
    title.textContent = step.title;
    const state = document.createElement('span');
    state.className = 'step-state';
    state.textContent = words;
    head.append(title, ' — ', state);
    body.append(head);
    // What a step left is, before it can be checked.
    const about = step.state !== 'ok' ? report?.about?.[step.id] : null;
    for (const [cls, text] of [['about', about], ['detail', step.detail], ['fix', step.fix && step.state !== 'ok' ? `What to do: ${step.fix}` : null]]) {
      if (!text) continue;
      const p = document.createElement('p');
      p.className = cls;
      p.textContent = text;
      body.append(p);
    }
    const action = step.action && ACTIONS[step.action.id];
    if (action) {
      const button = document.createElement('button');
      button.textContent = step.action.label;
      button.addEventListener('click', () => run(button, action));
      body.append(button);
    }
    if (step.id === 'disk_image' && step.state !== 'ok' && !phonePlugged()) body.append(earlyImageForm());
    li.append(markOf(icon), body);
    return li;
  }

  // Before a phone is plugged in, its disk image can come ahead, for the
  // iOS version the user names, or for every version at once.
  let earlyIos = '';
  const ALL_VERSIONS = 'All versions';
  const phonePlugged = () => report?.steps?.find((s) => s.id === 'phone')?.state === 'ok';
  function earlyImageForm() {
    const form = document.createElement('form');
    form.className = 'early-image';
    form.noValidate = true;
    const label = document.createElement('label');
    label.htmlFor = 'early-ios';
    label.textContent = 'Get it now for iOS version (Settings → General → About on the phone)';
    const input = document.createElement('input');
    input.id = 'early-ios';
    input.type = 'text';
    input.inputMode = 'decimal';
    input.autocomplete = 'off';
    input.placeholder = 'e.g. 17.4';
    input.setAttribute('list', 'early-ios-choices');
    input.value = earlyIos;
    const choices = document.createElement('datalist');
    choices.id = 'early-ios-choices';
    const all = document.createElement('option');
    all.value = ALL_VERSIONS;
    choices.append(all);
    input.addEventListener('input', () => { earlyIos = input.value; input.removeAttribute('aria-invalid'); });
    const button = document.createElement('button');
    button.textContent = 'Get the disk image';
    form.append(label, input, choices, button);
    if (report?.image_source) {
      const from = document.createElement('p');
      from.className = 'hint image-source';
      from.textContent = `Downloaded from ${report.image_source}`;
      form.append(from);
    }
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const typed = input.value.trim();
      const ios = typed.toLowerCase() === ALL_VERSIONS.toLowerCase() ? 'all' : typed;
      if (ios !== 'all' && !/^\d{1,2}(\.\d{1,2}){0,2}$/.test(ios)) {
        input.setAttribute('aria-invalid', 'true');
        input.focus();
        say('Enter the iOS version as the phone shows it, such as 17.4: nothing was downloaded.', true);
        return;
      }
      button.disabled = true;
      try {
        await api.downloadImage({ ios });
        watched = true;
        say('');
      } catch (err) {
        say(err.message, true);
      } finally {
        button.disabled = false;
      }
    });
    return form;
  }

  function renderReport() {
    const phone = report.phone ? `Checked ${report.phone.name}${report.phone.ios === '?' ? '' : ` (iOS ${report.phone.ios})`}. ` : '';
    setText($('setup-summary'), phone + (report.ready
      ? 'Everything is ready: press Connect.'
      : 'Some steps are left before Wandrel can move the phone.'));
    // The steps are drawn anew whenever the check answers, perhaps while
    // someone types in the version field or has a button focused: the
    // focus (and where the caret was) stays on the same control.
    const steps = $('setup-steps');
    const controls = () => [...steps.querySelectorAll('button, input')];
    const focused = document.activeElement;
    const at = controls().indexOf(focused);
    const caret = focused instanceof HTMLInputElement ? [focused.selectionStart, focused.selectionEnd] : null;
    steps.replaceChildren(...report.steps.map(stepItem));
    const again = at >= 0 ? controls()[at] : null;
    if (!again) return;
    again.focus();
    if (caret && again instanceof HTMLInputElement) again.setSelectionRange(...caret);
  }

  async function refresh() {
    const mine = ++asked;
    const udid = selectedUdid();
    try {
      const answer = await api.setup(udid);
      if (mine !== asked) return null;
      report = answer;
      renderReport();
      return report;
    } catch (err) {
      if (mine === asked) setText($('setup-summary'), `The set-up check failed: ${err.message}`);
      return null;
    }
  }

  async function run(button, action) {
    button.disabled = true;
    const heardBefore = statesHeard;
    try {
      const answer = await action.ask(api, whichPhone());
      // The server starts the download before it answers: a state heard
      // meanwhile may already be its end, hidden as if it were old.
      if (action.download) {
        watched = true;
        if (statesHeard !== heardBefore) renderDownload(lastDownload);
      }
      say(action.said(answer) || '');
    } catch (err) {
      say(err.message, true);
    } finally {
      button.disabled = false;
    }
    await refresh();
  }

  function show(byItself) {
    if (panel.hidden) openedByItself = byItself;
    panel.hidden = false;
  }

  // What is fetched, from where, and how far along; the server sends it in
  // every state while a download runs.
  function renderDownload(download) {
    const box = $('download-box');
    const was = lastDownload;
    lastDownload = download;
    statesHeard += 1;
    if (download?.state === 'downloading') watched = true;
    const ended = download?.state === 'failed' || download?.state === 'cancelled';
    box.hidden = !download || (ended && !watched);
    if (box.hidden) return;
    if (download.state === 'downloading' && panel.hidden) show(true);
    // The version asked for, typed or the phone's.
    const phoneIos = report?.phone && report.phone.ios !== '?' ? `iOS ${report.phone.ios}` : "the phone's iOS version";
    const ios = download.ios ? `iOS ${download.ios}` : phoneIos;
    const image = download.ios === 'all'
      ? `Apple's developer disk images for every iOS version, from ${download.source}`
      : `Apple's developer disk image for ${ios}, from ${download.source}`;
    // While every version comes, which one is on its way.
    const version = download.ios === 'all' && download.version
      ? `iOS ${download.version.replace('+', ' and later')}, ` : '';
    const checked = 'your phone checks its signature before using it.';
    const lines = {
      downloading: [`Downloading ${image}; ${checked}`, `${version}${download.file}: ${amount(download.done, download.total)}`],
      done: [`Downloaded ${image}; ${checked}`, `${download.file}: ${amount(download.done, download.total || download.done)}`],
      failed: [`The download of ${image} failed.`, download.error || ''],
      cancelled: [`The download of ${image} was cancelled.`, ''],
    }[download.state] || ['', ''];
    setText($('download-what'), lines[0]);
    setText($('download-text'), lines[1]);
    $('download-box').classList.toggle('failed', download.state === 'failed');
    $('download-cancel').hidden = download.state !== 'downloading';
    const bar = $('download');
    bar.hidden = download.state === 'failed' || download.state === 'cancelled';
    if (download.state === 'done') bar.value = 1;
    else showShare(bar, download.done, download.total);
    // A finished download changes the steps, and the word that it started is old news.
    if (was && was.state === 'downloading' && download.state !== 'downloading') {
      say('');
      refresh();
    }
  }

  // Asked of the server, which checks the phone again; saved as a file.
  async function saveReport(button) {
    button.disabled = true;
    say('Making the diagnostic report…');
    try {
      const report = await api.report();
      const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '-');
      const name = `wandrel-report-${stamp}.json`;
      download(name, `${JSON.stringify(report, null, 2)}\n`, 'application/json');
      say(`Saved ${name}. Send it to whoever helps you; it holds no keys, certificates or serials.`);
    } catch (err) {
      say(`The diagnostic report failed: ${err.message}`, true);
    } finally {
      button.disabled = false;
    }
  }

  $('download-cancel').addEventListener('click', async () => {
    const button = $('download-cancel');
    button.disabled = true;
    try {
      await api.cancelDownload();
    } catch (err) {
      say(err.message, true);
    } finally {
      button.disabled = false;
    }
  });
  $('setup-refresh').addEventListener('click', () => { say(''); refresh(); });
  $('report-save').addEventListener('click', (ev) => saveReport(ev.currentTarget));
  $('setup-close').addEventListener('click', () => { panel.hidden = true; });

  // When something suggests the phone is not ready.
  function openByItself() {
    show(true);
    return refresh();
  }
  // Checks quietly and shows the panel only if a step is left.
  async function check() {
    const answer = await refresh();
    if (answer && !answer.ready && !answer.demo) show(true);
  }
  // Closes a panel that opened by itself, once the phone is connected.
  function settle() {
    if (openedByItself) panel.hidden = true;
    openedByItself = false;
  }
  const unready = (d) => d.status === 'error' || d.phones === null || (Array.isArray(d.phones) && !d.phones.length);

  return {
    // On the user's word: shown, brought into view and checked.
    open() {
      show(false);
      $('setup-heading').focus();
      return refresh();
    },
    openByItself,
    hide() { panel.hidden = true; },
    // The phone list changed: an open panel is checked again, a closed one quietly.
    phonesChanged() {
      if (!panel.hidden) openByItself(); else check();
    },
    // Each state's phone, after the one before (none for the first state):
    // the panel comes up by itself when the phone looks unready (no phone
    // attached, usbmuxd out of reach, or a failed connection) and goes again
    // once the phone is connected. The first state checks quietly.
    follow(device, before, download) {
      if (unready(device) && (!before || !unready(before))) openByItself();
      else if (!before) check();
      if (device.status === 'connected' && before?.status !== 'connected') settle();
      renderDownload(download ?? null);
    },
  };
}
