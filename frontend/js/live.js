// One WebSocket to /ws: state messages in, steer messages out. Reconnects
// with growing pauses; hands each state to `onState` at most once a frame,
// and every one of them to `onEach`, for what must not be skipped; tells
// `onStore(member)` that the store changed.
export function connectLive({ onState, onLink, onEach = () => {}, onStore = () => {} }) {
  let ws = null;
  let pause = 500;
  let latest = null;
  let queued = false;

  const deliver = () => { queued = false; if (latest) onState(latest); };

  function open() {
    ws = new WebSocket(`ws://${location.host}/ws`);
    // Live once the first state came: a socket that opens and closes at once was never up.
    let up = false;
    ws.onmessage = (ev) => {
      if (!up) { up = true; pause = 500; onLink(true); }
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (msg.type === 'store') { onStore(msg.changed); return; }
      if (msg.type !== 'state') return;
      latest = msg.state;
      onEach(latest);
      if (!queued) { queued = true; requestAnimationFrame(deliver); }
    };
    ws.onclose = () => {
      onLink(false);
      setTimeout(open, pause);
      pause = Math.min(pause * 2, 4000);
    };
  }
  open();

  return {
    send(message) {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
    },
  };
}
