// Live view of the server's state: one WebSocket, rendered once per frame.
const $ = (id) => document.getElementById(id);
let latest = null;
let queued = false;
let backoff = 500;

function render() {
  queued = false;
  const s = latest;
  if (!s) return;
  $('demo').hidden = !s.demo;
  const d = s.device;
  $('device').textContent = d.udid ? `${d.status} — ${d.udid} (iOS ${d.ios})` : d.status + (d.error ? `: ${d.error}` : '');
  const m = s.mover;
  const where = m.position ? m.position.map((v) => v.toFixed(5)).join(', ') : 'no position';
  $('mover').textContent = `${m.mode} · ${where} · ${(m.speed * 3.6).toFixed(1)} km/h` + (m.paused ? ' · paused' : '');
}

function connect() {
  const ws = new WebSocket(`ws://${location.host}/ws`);
  ws.onopen = () => { backoff = 500; $('link').textContent = 'live'; $('link').classList.add('live'); };
  ws.onmessage = (ev) => {
    const msg = JSON.parse(ev.data);
    if (msg.type !== 'state') return;
    latest = msg.state;
    if (!queued) { queued = true; requestAnimationFrame(render); }
  };
  ws.onclose = () => {
    $('link').textContent = 'disconnected'; $('link').classList.remove('live');
    setTimeout(connect, backoff);
    backoff = Math.min(backoff * 2, 8000);
  };
}

async function post(path, body) {
  const res = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined });
  const answer = await res.json().catch(() => ({}));
  $('error').textContent = res.ok ? '' : (answer.error || `request failed (${res.status})`);
}

$('teleport').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const f = new FormData(ev.target);
  post('/api/teleport', { lat: Number(f.get('lat')), lon: Number(f.get('lon')) });
});
$('restore').addEventListener('click', () => post('/api/restore'));
connect();
