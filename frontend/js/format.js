// Every number the page shows is written here, so one quantity always
// reads the same wherever it appears.
export const coord = (n, d = 5) => Number(n).toFixed(d);
export const kmh = (mps) => (mps * 3.6).toFixed(1);
// "2 h", "1 h 5 min", "4 min", "4 min 30 s", "12 s": a part that is nought is left out.
export function duration(s) {
  const [big, unit, small, smallUnit] = s >= 3600 ? [Math.floor(s / 3600), 'h', Math.floor((s % 3600) / 60), 'min']
    : s >= 60 ? [Math.floor(s / 60), 'min', s % 60, 's'] : [null, null, s, 's'];
  if (big === null) return `${small} ${smallUnit}`;
  return small ? `${big} ${unit} ${small} ${smallUnit}` : `${big} ${unit}`;
}

// When something happened, from seconds since 1970: the time today, else
// the day too.
export function when(ts) {
  const d = new Date(ts * 1000);
  const time = d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  return d.toDateString() === new Date().toDateString() ? time
    : `${d.toLocaleDateString([], { day: 'numeric', month: 'short' })}, ${time}`;
}

// Disk images run from a few to a few hundred megabytes.
export function bytes(n) {
  if (n >= 1e9) return `${(n / 1e9).toFixed(2)} GB`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)} MB`;
  if (n >= 1e3) return `${Math.round(n / 1e3)} kB`;
  return `${n} bytes`;
}

// "12.0 MB of 48.0 MB (25%)", or "12.0 MB so far" while the size is unknown.
export function amount(done, total) {
  if (!total) return `${bytes(done)} so far`;
  return `${bytes(done)} of ${bytes(total)} (${Math.floor(Math.min(1, done / total) * 100)}%)`;
}

// A <progress> shows a share, or runs without a value while the size is unknown.
export function showShare(bar, done, total) {
  if (total) bar.value = Math.min(1, done / total);
  else bar.removeAttribute('value');
}

// A distance in metres: "350 m", "4.2 km", "412 km".
export function distance(m) {
  if (m < 1000) return `${Math.round(m)} m`;
  // Rounded as read (1450 m is 1.5 km), not as the binary fraction falls.
  if (m < 9950) return `${(Math.round(m / 100) / 10).toFixed(1)} km`;
  return `${Math.round(m / 1000)} km`;
}
