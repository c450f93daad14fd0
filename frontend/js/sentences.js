// The server's texts as the page says them. The API keeps its own words,
// which scripts and logs read; a person reads a plain sentence. Each known
// shape has its sentence here, and anything else keeps its words without
// the kind of failure or the field's path in front of them.

// What a field of a request body is, to someone who typed it.
const FIELDS = {
  name: 'A route name',
  label: "A place's name",
  q: 'A search',
  url: 'A tile address',
};
const fieldWords = (path) => FIELDS[path.split('.').pop().replace(/\[\d+\]$/, '')] ?? null;

const sentenceCase = (text) => {
  const t = text.trim();
  if (!t) return t;
  const first = t[0].toUpperCase() + t.slice(1);
  return /[.!?…)]$/.test(first) ? first : `${first}.`;
};

// [shape, sentence of its match]: the first shape that matches speaks.
const SHAPES = [
  // The place search could not reach its service: the typed coordinates
  // still work, since the page reads them itself.
  [/^Search unavailable: /i, () => 'Place search needs the internet; typed coordinates work without it.'],
  [/^cannot (?:find|connect to) nominatim\.[^:]*:/i, () => 'Place search needs the internet; typed coordinates work without it.'],
  [/^cannot (?:find|connect to) ([^:\s]+): /i, (m) => `Wandrel can't reach ${m[1]}: check the internet connection.`],
  [/^(?:looking up|connecting to) (\S+) took too long$/i, (m) => `Wandrel can't reach ${m[1]} in time: check the internet connection.`],
  [/^(\S+) did not answer in time$/i, (m) => `${m[1]} did not answer in time: try again in a moment.`],
  [/^body((?:\.[\w]+|\[\d+\])+): at most (\d+) characters are allowed$/, (m) =>
    `${fieldWords(m[1]) ?? 'This text'} can have at most ${m[2]} characters.`],
  [/^body((?:\.[\w]+|\[\d+\])+): field required$/, (m) =>
    `${fieldWords(m[1]) ?? 'Something the request needs'} is missing.`],
  [/^body((?:\.[\w]+|\[\d+\])*): (.+)$/, (m) => sentenceCase(m[2])],
];

// A kind of failure named in front of a text ("RuntimeError: …", "DeviceError: …").
const KIND = /^(?:[A-Z][A-Za-z]*)?(?:Error|Exception|Failure)\s*:\s*/;

// The sentence the page shows for a text the server gave.
export function sentence(text) {
  let said = String(text ?? '').trim();
  if (!said) return '';
  while (KIND.test(said)) said = said.replace(KIND, '');
  if (!said) return 'Something went wrong in Wandrel.';
  for (const [shape, speak] of SHAPES) {
    const m = said.match(shape);
    if (m) return speak(m);
  }
  return said;
}
