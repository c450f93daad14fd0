// Coordinates as people paste them: decimal degrees with a point or a
// comma, N/S/E/W letters, degrees-minutes-seconds, and map links that carry
// a place. `readCoordinates(text)` gives { lat, lon }, { problem } for
// coordinates that cannot be a place, or null for a text to search by name.

const NUMBER = String.raw`\d+(?:\.\d+)?`;
// What the server reads too: two signed decimals around one comma or
// semicolon. The page must read these exactly as it does.
const PLAIN = new RegExp(String.raw`^\s*([+-]?\d+(?:\.\d+)?(?:e[+-]?\d+)?)\s*[,;]\s*([+-]?\d+(?:\.\d+)?(?:e[+-]?\d+)?)\s*$`, 'i');
// Degrees, then minutes and seconds each with their mark.
const ANGLE = String.raw`(${NUMBER})\s*(?:°\s*)?(?:(${NUMBER})\s*'\s*(?:(${NUMBER})\s*"\s*)?)?`;
const SIGNED = new RegExp(String.raw`^([+-]?)\s*${ANGLE}(?:[,;]\s*|\s+)([+-]?)\s*${ANGLE}$`);
const LETTER_AFTER = new RegExp(String.raw`^${ANGLE}\s*([NSEW])\s*[,;]?\s*${ANGLE}\s*([NSEW])$`);
const LETTER_BEFORE = new RegExp(String.raw`^([NSEW])\s*${ANGLE}\s*[,;]?\s*([NSEW])\s*${ANGLE}$`);

// With or without its scheme: "maps.example.com/@48.85,2.29,15z" is a link too.
const LINK = /^(?:[a-z][a-z0-9+.-]*:\/\/|geo:|[\w-]+(?:\.[\w-]+)+\/)/i;
const LINK_NUMBER = String.raw`(-?\d+(?:\.\d+)?)`;
const IN_LINK = [
  new RegExp(String.raw`^geo:${LINK_NUMBER},${LINK_NUMBER}`, 'i'),
  new RegExp(String.raw`@${LINK_NUMBER},\s*${LINK_NUMBER}`),
  new RegExp(String.raw`[?&#;](?:q|ll|sll|query|center|destination|daddr)=(?:loc:)?\s*${LINK_NUMBER}\s*,\s*${LINK_NUMBER}(?![\d.])`),
  new RegExp(String.raw`#map=[\d.]+/${LINK_NUMBER}/${LINK_NUMBER}`),
];
const OSM_MARKER = new RegExp(String.raw`[?&]mlat=${LINK_NUMBER}&mlon=${LINK_NUMBER}`);

const MARKS = [[/[′’‘´`]/g, "'"], [/[″“”]|''/g, '"'], [/[º˚]/g, '°'], [/[−–]/g, '-']];

const TOO_FAR = {
  lat: 'The latitude must be between −90 and 90.',
  lon: 'The longitude must be between −180 and 180.',
};
const MINUTES = 'Minutes and seconds must be below 60.';
const LETTERS = 'Give one number north or south (N or S) and the other east or west (E or W).';
const NO_PLACE_IN_LINK = 'This link carries no coordinates: copy the coordinates themselves, or search the place by name.';

function place(lat, lon) {
  if (!Number.isFinite(lat) || lat < -90 || lat > 90) return { problem: TOO_FAR.lat };
  if (!Number.isFinite(lon) || lon < -180 || lon > 180) return { problem: TOO_FAR.lon };
  return { lat, lon };
}

// Degrees from their parts, or NaN when the minutes or seconds overflow.
function degrees(d, m, s) {
  if ((m !== undefined && Number(m) >= 60) || (s !== undefined && Number(s) >= 60)) return NaN;
  return Number(d) + Number(m ?? 0) / 60 + Number(s ?? 0) / 3600;
}

function fromLetters(first, second) {
  const northSouth = (l) => l === 'N' || l === 'S';
  const [a, b] = northSouth(first.letter) ? [first, second] : [second, first];
  if (!northSouth(a.letter) || northSouth(b.letter)) return { problem: LETTERS };
  if (Number.isNaN(a.value) || Number.isNaN(b.value)) return { problem: MINUTES };
  return place(a.letter === 'S' ? -a.value : a.value, b.letter === 'W' ? -b.value : b.value);
}

function fromText(text) {
  let m = PLAIN.exec(text);
  if (m) return place(Number(m[1]), Number(m[2]));
  m = SIGNED.exec(text);
  if (m) {
    const lat = degrees(m[2], m[3], m[4]), lon = degrees(m[6], m[7], m[8]);
    if (Number.isNaN(lat) || Number.isNaN(lon)) return { problem: MINUTES };
    return place(m[1] === '-' ? -lat : lat, m[5] === '-' ? -lon : lon);
  }
  m = LETTER_AFTER.exec(text);
  if (m) return fromLetters({ value: degrees(m[1], m[2], m[3]), letter: m[4] }, { value: degrees(m[5], m[6], m[7]), letter: m[8] });
  m = LETTER_BEFORE.exec(text);
  if (m) return fromLetters({ value: degrees(m[2], m[3], m[4]), letter: m[1] }, { value: degrees(m[6], m[7], m[8]), letter: m[5] });
  return null;
}

function fromLink(link) {
  let text = link;
  try { text = decodeURIComponent(link.replace(/\+/g, ' ')); } catch { /* kept as pasted */ }
  for (const pattern of IN_LINK) {
    const m = pattern.exec(text);
    if (m) return place(Number(m[1]), Number(m[2]));
  }
  const m = OSM_MARKER.exec(text);
  if (m) return place(Number(m[1]), Number(m[2]));
  return { problem: NO_PLACE_IN_LINK };
}

export function readCoordinates(typed) {
  const text = typed.trim();
  if (!text) return null;
  if (LINK.test(text)) return fromLink(text);
  let tidy = text.toUpperCase();
  for (const [from, to] of MARKS) tidy = tidy.replace(from, to);
  // "48,8584 2,2945": a comma between digits is a decimal comma, unless it
  // is the only thing between the two numbers.
  return fromText(tidy) ?? fromText(tidy.replace(/(\d),(?=\d)/g, '$1.'));
}

// The label a place typed as coordinates gets, as the server writes it.
export const coordinatesLabel = ({ lat, lon }) => `${lat.toFixed(6)}, ${lon.toFixed(6)}`;
