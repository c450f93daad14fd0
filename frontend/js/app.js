// Wires the page: creates each panel with what it needs, and connects them
// to the server's live state and to each other.
import { api } from './api.js';
import { connectLive } from './live.js';
import { createMap } from './map.js';
import { createJoystick } from './joystick.js';
import { createPhonePanel } from './phone.js';
import { createSetupPanel } from './setup.js';
import { $, download } from './dom.js';
import { createCooldown } from './cooldown.js';
import { createShortcuts } from './shortcuts.js';
import { createToast } from './toast.js';
import { createReachBadge } from './reach.js';
import { createMovementPanel } from './movement.js';
import { createRouteBuilder } from './route_builder.js';
import { createFirstStop } from './first_stop.js';
import { createPlaceLists } from './place_lists.js';
import { createSearch } from './search.js';
import { createMapMenu } from './map_menu.js';
import { createTileForm } from './tile_form.js';
import { createStateView } from './state_view.js';
import { createPhoneStrip } from './phone_strip.js';
import { createPlaybackBar } from './playback_bar.js';
import { holdPlace } from './steady_panel.js';

const { showError, act, showNote, offerUndo } = createToast();
const reach = createReachBadge({ onChange: (reachable) => { view.reachChanged(reachable); bar.render(view.current()); } });
api.watchReach(reach.requested);

const map = createMap({
  onMenu: (lat, lon, x, y) => menu.open(lat, lon, x, y),
  onStopMoved: (i, lat, lon) => route.moveStop(i, lat, lon),
  onCopied: (text) => showNote(`Copied ${text}`),
  onCopyFailed: (text) => showError(new Error(`The coordinates ${text} could not be copied.`)),
  onFile: (file) => route.importFile(file),
});
const cooldown = createCooldown();
const phone = createPhonePanel({
  api,
  act,
  onConnectFailed: () => setup.openByItself(),
  onPhonesChanged: () => setup.phonesChanged(),
  onSetupWanted: () => setup.open(),
});
// Followers far from their leader are asked about as a far first stop is.
const firstStop = createFirstStop();
const strip = createPhoneStrip({
  api, act, showDots: (dots, current) => map.showPhones(dots, current),
  reachLeader: (far, leader) => firstStop.followersWay({ far, leader, from: $('play-all') }),
});
const setup = createSetupPanel({ api, selectedUdid: phone.selectedUdid, download });
const live = connectLive({
  onState: (s) => { view.render(s); bar.render(s); },
  onEach(s) {
    movement.heard();
    phone.observe(s.device);
    cooldown.observe(s);
    reach.stateCame();
  },
  onLink(up) {
    reach.linked(up);
    // What changed in the store while the channel was down.
    if (up) places.changed();
  },
  onStore: () => places.changed(),
});
const joystick = createJoystick({ send: (m) => live.send(m), speeds: () => movement.speeds() });

const movement = createMovementPanel({
  api, act, showError, map, joystick,
  state: () => view.current(),
  reachable: reach.reachable,
  showState: (s) => view.render(s),
});
// One question, and one kept answer, for every start far from the phone.
const route = createRouteBuilder({
  api, act, showError, map,
  state: () => view.current(),
  speed: movement.speed,
  move: movement.move,
  savedRoutes: () => places.routes(),
  saveRoute: (saved) => places.saveRoute(saved),
  favourite: (place) => places.favourites.add(place),
  offerUndo,
  firstStop,
});
const places = createPlaceLists({
  api, act, showError, map, route,
  teleport: movement.teleport,
  position: () => view.position(),
  offerUndo,
  onRead: (store) => cooldown.read(store),
});
createSearch({ api, map, position: () => view.position(), teleport: movement.teleport, addStop: route.addStop });
const menu = createMapMenu({ api, act, teleport: movement.teleport, addStop: route.addStop, favourites: places.favourites });
createTileForm({ map });
createShortcuts({ moving: () => bar.moving(), pause: () => bar.pause(), stop: () => bar.stop(), ownMoving: movement.moving });
const view = createStateView({ phone, strip, setup, movement, route, places });
const bar = createPlaybackBar({ api, act, reachable: reach.reachable, pause: movement.pause, stop: movement.stop,
  moving: movement.moving, playing: strip.playing });

// The desktop window says where a file it saved went.
addEventListener('wandrel-file-saved', (ev) => showNote(`Saved to ${ev.detail}`));
holdPlace($('panel'));

route.start();
places.load();
