// Neutral readers for the bytes both clients write: HTTP/2 frames, XPC,
// DTX, plists (XML and binary) and keyed archives. Values come out tagged
// with their wire type ({t, v}) so that an integer sent where a double was
// meant is a difference, not an equal number.

const int = (v) => ({ t: 'int', v: String(v) });

// ---- HTTP/2 ----------------------------------------------------------------

export const HTTP2_PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n', 'latin1');

/** The client's bytes as {preface, frames: [{type, flags, stream, payload}]}. */
export function http2Frames(bytes) {
  const preface = bytes.subarray(0, HTTP2_PREFACE.length).equals(HTTP2_PREFACE);
  let at = preface ? HTTP2_PREFACE.length : 0;
  const frames = [];
  while (at + 9 <= bytes.length) {
    const length = bytes.readUIntBE(at, 3);
    if (at + 9 + length > bytes.length) {
      break;
    }
    frames.push({
      type: bytes[at + 3],
      flags: bytes[at + 4],
      stream: bytes.readUInt32BE(at + 5) & 0x7fffffff,
      payload: bytes.subarray(at + 9, at + 9 + length),
    });
    at += 9 + length;
  }
  return { preface, frames, trailing: bytes.length - at };
}

// ---- XPC -------------------------------------------------------------------

/** One XPC message: {magic, flags, id, bodyLength, body?, objectMagic?, version?}. */
export function xpcMessage(bytes) {
  const message = {
    magic: bytes.readUInt32LE(0),
    flags: bytes.readUInt32LE(4),
    bodyLength: Number(bytes.readBigUInt64LE(8)),
    id: String(bytes.readBigUInt64LE(16)),
  };
  if (24 + message.bodyLength !== bytes.length) {
    message.sizeMismatch = bytes.length - 24;
  }
  if (message.bodyLength > 0) {
    message.objectMagic = bytes.readUInt32LE(24);
    message.version = bytes.readUInt32LE(28);
    message.body = xpcObject(bytes, 32).value;
  }
  return message;
}

const pad4 = (n) => (n + 3) & ~3;

function xpcObject(bytes, at) {
  const type = bytes.readUInt32LE(at);
  at += 4;
  switch (type) {
    case 0x1000:
      return { value: { t: 'null' }, at };
    case 0x2000:
      return { value: { t: 'bool', v: bytes.readUInt32LE(at) !== 0 }, at: at + 4 };
    case 0x3000:
      return { value: { t: 'int64', v: String(bytes.readBigInt64LE(at)) }, at: at + 8 };
    case 0x4000:
      return { value: { t: 'uint64', v: String(bytes.readBigUInt64LE(at)) }, at: at + 8 };
    case 0x5000:
      return { value: { t: 'double', v: bytes.readDoubleLE(at) }, at: at + 8 };
    case 0x7000:
      return { value: { t: 'date', v: String(bytes.readBigInt64LE(at)) }, at: at + 8 };
    case 0x8000:
    case 0x9000: {
      const length = bytes.readUInt32LE(at);
      const raw = bytes.subarray(at + 4, at + 4 + length);
      const value =
        type === 0x8000
          ? { t: 'data', v: raw.toString('hex') }
          : { t: 'str', v: raw.subarray(0, Math.max(0, length - 1)).toString('utf8') };
      return { value, at: at + 4 + pad4(length) };
    }
    case 0xa000:
      return { value: { t: 'uuid', v: bytes.subarray(at, at + 16).toString('hex') }, at: at + 16 };
    case 0xe000:
    case 0xf000: {
      const end = at + 8 + bytes.readUInt32LE(at);
      const count = bytes.readUInt32LE(at + 4);
      at += 8;
      if (type === 0xe000) {
        const items = [];
        for (let i = 0; i < count; i++) {
          const item = xpcObject(bytes, at);
          items.push(item.value);
          at = item.at;
        }
        return { value: { t: 'array', v: items }, at: end };
      }
      const members = {};
      for (let i = 0; i < count; i++) {
        const nul = bytes.indexOf(0, at);
        const key = bytes.subarray(at, nul).toString('utf8');
        at = at + pad4(nul - at + 1);
        const item = xpcObject(bytes, at);
        members[key] = item.value;
        at = item.at;
      }
      return { value: { t: 'dict', v: members }, at: end };
    }
    default:
      throw new Error(`unknown XPC type 0x${type.toString(16)}`);
  }
}

// ---- plists ----------------------------------------------------------------

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
const unescape = (s) =>
  s.replace(/&(#x?[0-9a-fA-F]+|\w+);/g, (m, e) =>
    e[0] === '#'
      ? String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10))
      : (ENTITIES[e] ?? m),
  );

/** An XML plist as a tagged tree. */
export function parseXmlPlist(text) {
  const tokens = [];
  const re = /<(\/?)(\w+)\s*(\/?)>|([^<]+)/g;
  const body = text.replace(/<\?xml[^>]*\?>|<!DOCTYPE[^>]*>|<plist[^>]*>|<\/plist>/g, '');
  for (const m of body.matchAll(re)) {
    if (m[4] !== undefined) {
      tokens.push({ text: m[4] });
    } else {
      tokens.push({ tag: m[2], close: m[1] === '/', empty: m[3] === '/' });
    }
  }
  let i = 0;
  const skipSpace = () => {
    while (tokens[i]?.text !== undefined && !tokens[i].text.trim()) {
      i++;
    }
  };
  const textUntil = (tag) => {
    let s = '';
    while (!(tokens[i].tag === tag && tokens[i].close)) {
      s += tokens[i].text ?? '';
      i++;
    }
    i++;
    return unescape(s);
  };
  const value = () => {
    skipSpace();
    const open = tokens[i++];
    const { tag } = open;
    if (open.empty) {
      const empties = { dict: { t: 'dict', v: {} }, array: { t: 'array', v: [] }, string: { t: 'str', v: '' }, data: { t: 'data', v: '' } };
      if (tag === 'true' || tag === 'false') {
        return { t: 'bool', v: tag === 'true' };
      }
      return empties[tag];
    }
    switch (tag) {
      case 'dict': {
        const members = {};
        for (skipSpace(); !(tokens[i].tag === 'dict' && tokens[i].close); skipSpace()) {
          i++; // <key>
          const key = textUntil('key');
          members[key] = value();
        }
        i++;
        return { t: 'dict', v: members };
      }
      case 'array': {
        const items = [];
        for (skipSpace(); !(tokens[i].tag === 'array' && tokens[i].close); skipSpace()) {
          items.push(value());
        }
        i++;
        return { t: 'array', v: items };
      }
      case 'string':
        return { t: 'str', v: textUntil('string') };
      case 'integer':
        return int(BigInt(textUntil('integer').trim()));
      case 'real':
        return { t: 'real', v: Number(textUntil('real').trim()) };
      case 'data':
        return { t: 'data', v: Buffer.from(textUntil('data').replace(/\s+/g, ''), 'base64').toString('hex') };
      case 'date':
        return { t: 'date', v: textUntil('date').trim() };
      default:
        throw new Error(`unexpected plist tag <${tag}>`);
    }
  };
  return value();
}

/** A binary plist as a tagged tree. */
export function parseBinaryPlist(bytes) {
  if (bytes.subarray(0, 8).toString('latin1') !== 'bplist00') {
    throw new Error('no binary plist');
  }
  const trailer = bytes.subarray(bytes.length - 32);
  const offsetSize = trailer[6];
  const refSize = trailer[7];
  const count = Number(trailer.readBigUInt64BE(8));
  const top = Number(trailer.readBigUInt64BE(16));
  const table = Number(trailer.readBigUInt64BE(24));
  const offsets = [];
  for (let k = 0; k < count; k++) {
    offsets.push(bytes.readUIntBE(table + k * offsetSize, offsetSize));
  }
  const object = (ref, depth = 0) => {
    if (depth > 64) {
      throw new Error('binary plist nested too deep');
    }
    let at = offsets[ref];
    const marker = bytes[at++];
    const high = marker >> 4;
    let low = marker & 15;
    const length = () => {
      if (low !== 15) {
        return low;
      }
      const size = 1 << (bytes[at++] & 15);
      const n = Number(readInt(size));
      return n;
    };
    const readInt = (size) => {
      const v = size === 8 ? bytes.readBigInt64BE(at) : BigInt(bytes.readUIntBE(at, size));
      at += size;
      return v;
    };
    const refs = (n) => Array.from({ length: n }, (_, k) => bytes.readUIntBE(at + k * refSize, refSize));
    switch (high) {
      case 0:
        return marker === 0 ? { t: 'null' } : { t: 'bool', v: marker === 9 };
      case 1:
        return int(readInt(1 << low));
      case 2:
        return { t: 'real', v: low === 2 ? bytes.readFloatBE(at) : bytes.readDoubleBE(at) };
      case 3:
        return { t: 'date', v: String(bytes.readDoubleBE(at)) };
      case 4: {
        const n = length();
        return { t: 'data', v: bytes.subarray(at, at + n).toString('hex') };
      }
      case 5: {
        const n = length();
        return { t: 'str', v: bytes.subarray(at, at + n).toString('latin1') };
      }
      case 6: {
        const n = length();
        return { t: 'str', v: bytes.subarray(at, at + 2 * n).swap16().toString('utf16le') };
      }
      case 8:
        return { t: 'uid', v: bytes.readUIntBE(at, low + 1) };
      case 10: {
        const n = length();
        return { t: 'array', v: refs(n).map((r) => object(r, depth + 1)) };
      }
      case 13: {
        const n = length();
        const keys = refs(n);
        at += n * refSize;
        const values = refs(n);
        const members = {};
        keys.forEach((k, idx) => {
          members[object(k, depth + 1).v] = object(values[idx], depth + 1);
        });
        return { t: 'dict', v: members };
      }
      default:
        throw new Error(`binary plist marker 0x${marker.toString(16)} not read here`);
    }
  };
  return object(top);
}

/** Either kind of plist. */
export function parsePlist(bytes) {
  return bytes.subarray(0, 6).toString('latin1') === 'bplist'
    ? parseBinaryPlist(bytes)
    : parseXmlPlist(bytes.toString('utf8'));
}

/** A tagged tree back as an XML plist (for the answers of the node-side phone). */
export function xmlPlist(value) {
  const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const write = (x) => {
    switch (x.t) {
      case 'dict':
        return `<dict>${Object.entries(x.v).map(([k, v]) => `<key>${esc(k)}</key>${write(v)}`).join('')}</dict>`;
      case 'array':
        return `<array>${x.v.map(write).join('')}</array>`;
      case 'str':
        return `<string>${esc(x.v)}</string>`;
      case 'int':
        return `<integer>${x.v}</integer>`;
      case 'real':
        return `<real>${x.v}</real>`;
      case 'bool':
        return x.v ? '<true/>' : '<false/>';
      case 'data':
        return `<data>${Buffer.from(x.v, 'hex').toString('base64')}</data>`;
      default:
        throw new Error(`cannot write ${x.t}`);
    }
  };
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
    `<plist version="1.0">${write(value)}</plist>\n`
  );
}

/** A keyed archive (NSKeyedArchiver) as the tagged value it holds. */
export function unarchive(bytes) {
  const archive = parseBinaryPlist(bytes).v;
  const objects = archive.$objects.v;
  const header = {
    version: archive.$version,
    archiver: archive.$archiver,
  };
  const resolve = (ref, depth = 0) => {
    if (depth > 64) {
      throw new Error('keyed archive nested too deep');
    }
    const o = objects[ref.v];
    if (o.t === 'str' && o.v === '$null') {
      return { t: 'null' };
    }
    if (o.t !== 'dict' || !o.v.$class) {
      return o;
    }
    const cls = objects[o.v.$class.v].v.$classname.v;
    const m = o.v;
    if (/^NS(Mutable)?(Array|Set)$/.test(cls)) {
      return { t: 'array', class: cls, v: m['NS.objects'].v.map((r) => resolve(r, depth + 1)) };
    }
    if (/^NS(Mutable)?Dictionary$/.test(cls)) {
      const members = {};
      m['NS.keys'].v.forEach((k, idx) => {
        members[resolve(k, depth + 1).v] = resolve(m['NS.objects'].v[idx], depth + 1);
      });
      return { t: 'dict', class: cls, v: members };
    }
    if (/^NS(Mutable)?String$/.test(cls)) {
      return m['NS.string'];
    }
    if (/^NS(Mutable)?Data$/.test(cls)) {
      return m['NS.data'];
    }
    const members = {};
    for (const [k, v] of Object.entries(m)) {
      if (k !== '$class') {
        members[k] = v.t === 'uid' ? resolve(v, depth + 1) : v;
      }
    }
    return { t: 'object', class: cls, v: members };
  };
  return { header, value: resolve(archive.$top.v.root) };
}

// ---- DTX -------------------------------------------------------------------

export const DTX_MAGIC = 0x1f3d5b79;
const AUX_TYPES = { 1: 'string', 2: 'object', 3: 'int32', 4: 'int64?', 6: 'int64', 9: 'double' };

/** Whole DTX messages from a byte stream (fragments joined); `rest` is what is left. */
export function dtxMessages(bytes) {
  const messages = [];
  const partial = new Map();
  let at = 0;
  while (at + 32 <= bytes.length) {
    if (bytes.readUInt32LE(at) !== DTX_MAGIC) {
      throw new Error(`no DTX at byte ${at}: ${bytes.subarray(at, at + 16).toString('hex')}`);
    }
    const headerSize = bytes.readUInt32LE(at + 4);
    const index = bytes.readUInt16LE(at + 8);
    const count = bytes.readUInt16LE(at + 10);
    const size = bytes.readUInt32LE(at + 12);
    const carried = count > 1 && index === 0 ? 0 : size;
    if (at + headerSize + carried > bytes.length) {
      break;
    }
    const header = {
      headerSize,
      id: bytes.readUInt32LE(at + 16),
      conversation: bytes.readUInt32LE(at + 20),
      channel: bytes.readInt32LE(at + 24),
      expectsReplyWord: bytes.readUInt32LE(at + 28),
    };
    const body = Buffer.concat([partial.get(header.id) ?? Buffer.alloc(0), bytes.subarray(at + headerSize, at + headerSize + carried)]);
    at += headerSize + carried;
    if (index + 1 < count) {
      partial.set(header.id, body);
      continue;
    }
    partial.delete(header.id);
    messages.push(dtxBody(header, body));
  }
  return { messages, rest: bytes.subarray(at) };
}

function dtxBody(header, body) {
  const m = { ...header, payloadFlags: body.readUInt32LE(0) };
  const auxLength = body.readUInt32LE(4);
  const total = Number(body.readBigUInt64LE(8));
  m.totalMatches = 16 + total === body.length;
  const aux = body.subarray(16, 16 + auxLength);
  m.auxSection = auxLength === 0 ? 'none' : 'present';
  m.aux = [];
  if (auxLength > 0) {
    m.auxMagic = String(aux.readBigUInt64LE(0));
    const end = 16 + Number(aux.readBigUInt64LE(8));
    for (let at = 16; at < end; ) {
      const mark = aux.readUInt32LE(at);
      const type = aux.readUInt32LE(at + 4);
      at += 8;
      const entry = { mark, type: AUX_TYPES[type] ?? `type ${type}` };
      if (type === 1 || type === 2) {
        const n = aux.readUInt32LE(at);
        const raw = aux.subarray(at + 4, at + 4 + n);
        entry.value = type === 2 ? unarchive(raw).value : { t: 'str', v: raw.toString('utf8') };
        at += 4 + n;
      } else if (type === 3) {
        entry.value = { t: 'int32', v: aux.readInt32LE(at) };
        at += 4;
      } else if (type === 6) {
        entry.value = { t: 'int64', v: String(aux.readBigInt64LE(at)) };
        at += 8;
      } else if (type === 9) {
        entry.value = { t: 'double', v: aux.readDoubleLE(at) };
        at += 8;
      } else {
        throw new Error(`DTX argument type ${type} not read here`);
      }
      m.aux.push(entry);
    }
  }
  const payload = body.subarray(16 + auxLength, 16 + total);
  if (payload.length > 0) {
    const { header: archiveHeader, value } = unarchive(payload);
    m.archive = archiveHeader;
    m.selector = value;
  }
  return m;
}

// ---- differences -----------------------------------------------------------

/**
 * Every place where two tagged trees differ, as {path, ours, theirs}, with
 * paths like "Manifest.PersonalizedDMG.Digest".
 */
export function differences(ours, theirs, path = '') {
  const show = (x) => (x === undefined ? '(absent)' : JSON.stringify(x));
  if (ours === undefined || theirs === undefined) {
    return ours === theirs ? [] : [{ path, ours: show(ours), theirs: show(theirs) }];
  }
  if (ours.t !== theirs.t) {
    return [{ path, ours: show(ours), theirs: show(theirs) }];
  }
  if (ours.t === 'dict' || ours.t === 'object') {
    const keys = new Set([...Object.keys(ours.v), ...Object.keys(theirs.v)]);
    const out = [];
    for (const k of [...keys].sort()) {
      out.push(...differences(ours.v[k], theirs.v[k], path ? `${path}.${k}` : k));
    }
    return out;
  }
  if (ours.t === 'array') {
    const out = [];
    for (let k = 0; k < Math.max(ours.v.length, theirs.v.length); k++) {
      out.push(...differences(ours.v[k], theirs.v[k], `${path}[${k}]`));
    }
    return out;
  }
  return JSON.stringify(ours.v) === JSON.stringify(theirs.v) ? [] : [{ path, ours: show(ours), theirs: show(theirs) }];
}

/** Plain JSON turned into a tagged tree (for building expected values). */
export const tagged = {
  int,
  str: (v) => ({ t: 'str', v }),
  data: (buf) => ({ t: 'data', v: Buffer.from(buf).toString('hex') }),
  bool: (v) => ({ t: 'bool', v }),
};
