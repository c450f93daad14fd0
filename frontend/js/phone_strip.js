// The phones in use, one card each: what each is doing, which one the
// movement panel drives (choosing a card makes it the current one), which
// phone each follows, and "Play on all phones" to have every other phone
// follow the one whose route plays, or else the current one. Each phone's
// dot on the map is drawn in the colour of its card and carries its name.
import { coord, distance } from './format.js';
import { phoneLost } from './phone.js';
import { haversine } from './cooldown.js';
import { $, setText, markOf } from './dom.js';
import { SHORT_WALK_M } from './first_stop.js';

// The current phone is drawn in the page's blue, as it always was; the
// others each keep a colour of their own while they stay in use.
export const CURRENT_COLOUR = '#3d7bff';
const OTHER_COLOURS = ['#e8590c', '#2f9e44', '#ae3ec9', '#d6336c', '#0c8599', '#f59f00', '#7048e8', '#8d6e63', '#c92a2a'];
// The presets' names as a phone on a route at that pace would be said to move.
const PACES = { walk: 'walking', jog: 'jogging', cycle: 'cycling', drive: 'driving' };

// The demo's single imaginary phone is not a phone in use: the page says so.
const onlyImaginary = (s) => s.demo && !s.device.phones?.length;

// As far as the server lets a follower walk to its leader before it travels there.
const farFrom = (p, lead) => Boolean(p.mover.position && lead.mover.position) &&
  haversine(p.mover.position, lead.mover.position) > SHORT_WALK_M;

function paceWord(speed, presets = {}) {
  let nearest = null;
  for (const [name, mps] of Object.entries(presets))
    if (!nearest || Math.abs(mps - speed) < Math.abs(presets[nearest] - speed)) nearest = name;
  return PACES[nearest] ?? 'moving along';
}

// One phone in use, as its card says: its iOS, its connection and what it is doing.
export function describePhone(phone, { names, demo, presets }) {
  const d = phone.device;
  const m = phone.mover;
  const lost = phoneLost(d);
  const system = demo ? 'imaginary phone' : phone.ios ? `iOS ${phone.ios}` : 'iOS unknown';
  let status = 'connected';
  if (lost) status = 'lost';
  else if (d.status === 'reconnecting') status = 'reconnecting';
  else if (d.status !== 'connected') status = d.status === 'error' ? 'not connected' : 'connecting';
  let doing;
  if (lost) doing = d.reconnecting ? 'lost — will reconnect' : 'lost — connect it again';
  else if (phone.following) {
    doing = `following ${names.get(phone.following) ?? phone.following}`;
    // A follower far from its leader walks there on a way of its own first.
    if (m.mode === 'route' && m.route_total > 0) doing += `, on its way: ${distance(Math.max(0, m.route_total - m.route_done))} to go`;
  }
  else if (m.mode === 'route' && m.route_total > 0)
    doing = `${paceWord(m.speed, presets)} a route ${Math.floor(Math.min(1, m.route_done / m.route_total) * 100)} %`;
  else if (m.mode === 'joystick') doing = m.steering === false ? 'joystick at rest' : 'steered by the joystick';
  else if (m.position) doing = `at ${coord(m.position[0], 2)}, ${coord(m.position[1], 2)}`;
  else doing = 'not placed yet';
  if ((m.mode === 'route' || m.mode === 'joystick') && m.paused && !lost) doing += ', paused';
  return { lost, about: `${system} · ${status}`, doing };
}

const moves = (p) => Boolean(p) && (p.mover.mode === 'route' || p.mover.mode === 'joystick') && !phoneLost(p.device);

// A follower on its way to its leader plays no route of its own.
const plays = (p) => moves(p) && !p.following;

// The phone whose route (or joystick) the bar and the keys act on, whichever
// card is chosen: the current phone's when it plays, else the leader it
// follows, else a playing leader of others, else any phone that plays.
export function playingOf(phones) {
  const current = phones.find((p) => p.current);
  if (plays(current)) return current;
  const leader = phones.find((p) => p.udid === current?.following);
  if (plays(leader)) return leader;
  return phones.find((p) => plays(p) && phones.some((f) => f.following === p.udid)) ?? phones.find(plays) ?? null;
}

// `showDots(dots)` draws every phone's dot but the current one's: [{ udid, name, position, colour }],
// and `current` the current phone's label ({ name } or null). `reachLeader(far, leader)` is asked
// how followers more than a short walk from their leader get there: `{ jump }`, or null to
// leave them as they are; without it they travel at the leader's speed.
export function createPhoneStrip({ api, act, showDots, reachLeader = async () => ({ jump: false }) }) {
  let phones = [];
  let currentUdid = null;
  const colours = new Map();
  let pending = false;
  const cards = new Map();

  function colourOf(udid) {
    if (!colours.has(udid)) {
      const taken = new Set(colours.values());
      colours.set(udid, OTHER_COLOURS.find((c) => !taken.has(c)) ?? OTHER_COLOURS[colours.size % OTHER_COLOURS.length]);
    }
    return colours.get(udid);
  }

  // The top-level device and mover are the current phone's; a lost phone
  // has no udid there, so the one current before stays current.
  function inUse(s) {
    const sessions = onlyImaginary(s) ? [] : s.sessions ?? [];
    const topUdid = s.device.udid;
    if (topUdid && sessions.some((p) => p.udid === topUdid)) currentUdid = topUdid;
    else if (!sessions.some((p) => p.udid === currentUdid)) currentUdid = sessions.length === 1 ? sessions[0].udid : null;
    for (const udid of colours.keys()) if (!sessions.some((p) => p.udid === udid)) colours.delete(udid);
    return sessions.map((p) => p.udid === currentUdid
      ? { ...p, current: true, device: { ...p.device, ...s.device }, mover: { ...p.mover, ...s.mover } }
      : { ...p, current: false });
  }

  // A card per phone, made once and then kept in step, so that a menu in
  // use keeps its focus while the phones move.
  function makeCard(udid) {
    const li = document.createElement('li');
    li.className = 'phone-card';
    li.dataset.udid = udid;
    const choose = document.createElement('button');
    choose.className = 'choose';
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.setAttribute('aria-hidden', 'true');
    const name = document.createElement('span');
    name.className = 'name';
    const about = document.createElement('span');
    about.className = 'about';
    const doing = document.createElement('span');
    doing.className = 'doing';
    const mark = markOf('⚠');
    const doingText = document.createElement('span');
    doing.append(mark, ' ', doingText);
    choose.append(swatch, name, about, doing);
    choose.addEventListener('click', () => select(udid));
    const leader = document.createElement('select');
    leader.className = 'follow';
    // A refused choice goes back to what the phone really follows.
    leader.addEventListener('change', async () => {
      if (await follow(udid, leader.value || null) === undefined)
        leader.value = phones.find((p) => p.udid === udid)?.following ?? '';
    });
    li.append(choose, leader);
    return { li, choose, swatch, name, about, mark, doingText, leader, options: '' };
  }

  function fillCard(c, phone, context) {
    const { lost, about, doing } = describePhone(phone, context);
    const name = context.names.get(phone.udid);
    c.li.classList.toggle('current', phone.current);
    c.li.classList.toggle('lost', lost);
    if (phone.current) c.choose.setAttribute('aria-current', 'true'); else c.choose.removeAttribute('aria-current');
    c.choose.title = phone.current ? 'The movement panel drives this phone' : 'Drive this phone with the movement panel';
    c.swatch.style.background = phone.current ? CURRENT_COLOUR : colourOf(phone.udid);
    setText(c.name, name);
    setText(c.about, about);
    c.mark.style.display = lost ? '' : 'none';
    setText(c.doingText, doing);
    const others = phones.filter((p) => p.udid !== phone.udid);
    c.leader.hidden = !others.length;
    c.leader.setAttribute('aria-label', `Which phone ${name} follows`);
    const options = JSON.stringify(others.map((p) => [p.udid, context.names.get(p.udid)]));
    if (c.options !== options) {
      c.options = options;
      c.leader.replaceChildren(new Option('Follows nobody', ''),
        ...others.map((p) => new Option(`Follows ${context.names.get(p.udid)}`, p.udid)));
    }
    if (document.activeElement !== c.leader) c.leader.value = phone.following ?? '';
  }

  // With several phones, the one whose route plays (none: nothing moves).
  let playing = null;
  // Every other phone follows the one that plays (else the one the current phone follows, else
  // the current one), or, once they all do, none does.
  const leaderOf = () => {
    const current = phones.find((p) => p.current);
    return playing ?? phones.find((p) => p.udid === current?.following) ?? current ?? null;
  };
  const allFollow = () => {
    const lead = leaderOf();
    return phones.length > 1 && Boolean(lead) && phones.every((p) => p.udid === lead.udid || p.following === lead.udid);
  };

  function render(s) {
    phones = inUse(s);
    playing = phones.length > 1 ? playingOf(phones) : null;
    const box = $('phones');
    box.hidden = !phones.length;
    box.classList.toggle('single', phones.length === 1);
    const names = new Map(phones.map((p) => [p.udid, p.name || p.udid]));
    const context = { names, demo: s.demo, presets: s.presets };
    for (const udid of cards.keys()) if (!names.has(udid)) { cards.get(udid).li.remove(); cards.delete(udid); }
    const list = $('phone-cards');
    phones.forEach((p, i) => {
      if (!cards.has(p.udid)) cards.set(p.udid, makeCard(p.udid));
      const c = cards.get(p.udid);
      fillCard(c, p, context);
      if (list.children[i] !== c.li) list.insertBefore(c.li, list.children[i] ?? null);
    });
    $('play-all-row').hidden = phones.length < 2;
    setText($('play-all'), allFollow() ? 'Stop following' : 'Play on all phones');
    $('play-all').disabled = pending;
    const lead = leaderOf();
    if (lead) setText($('play-all-hint'), `The other phones follow ${names.get(lead.udid)}, each a few metres beside it; one far away travels there first at its speed.`);
    const current = phones.length > 1 ? phones.find((p) => p.current) : null;
    showDots(phones.filter((p) => !p.current && p.mover.position)
      .map((p) => ({ udid: p.udid, name: names.get(p.udid), position: p.mover.position, colour: colourOf(p.udid) })),
    current ? { name: names.get(current.udid) } : null);
  }

  function select(udid) {
    if (udid === currentUdid) return;
    act(() => api.select(udid));
  }
  function follow(udid, leader) {
    return act(() => api.follow({ udid, leader }));
  }

  // Phones that follow another are led by none, so they go first: each may
  // then follow the leader, and so may the phones they followed. The leader
  // itself is never made to follow: its route plays on.
  async function playOnAll() {
    const lead = leaderOf();
    if (!lead) return;
    const others = phones.filter((p) => p.udid !== lead.udid);
    const stopping = allFollow();
    pending = true;
    $('play-all').disabled = true;
    try {
      await act(async () => {
        if (stopping) {
          for (const p of others) await api.follow({ udid: p.udid, leader: null });
          return;
        }
        const joining = others.filter((p) => p.following !== lead.udid);
        const far = joining.filter((p) => farFrom(p, lead));
        const reach = far.length ? await reachLeader(far, lead) : { jump: false };
        if (!reach) return;
        if (lead.following) await api.follow({ udid: lead.udid, leader: null });
        const order = [...joining.filter((p) => p.following), ...joining.filter((p) => !p.following)];
        for (const p of order) await api.follow({ udid: p.udid, leader: lead.udid, jump: Boolean(reach.jump) });
      });
    } finally {
      pending = false;
      $('play-all').disabled = false;
    }
  }
  $('play-all').addEventListener('click', playOnAll);

  return {
    render,
    currentUdid: () => currentUdid,
    // { udid, name, mover, current } of the phone whose route plays, with several phones in use.
    playing: () => playing && { udid: playing.udid, name: playing.name || playing.udid, mover: playing.mover, current: playing.current },
  };
}
