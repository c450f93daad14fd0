// appium-ios-remotexpc, a device library written elsewhere, as an
// independent client: it talks to our fake phone services, and what it
// sends for each step is compared with what ours sends. `WANDREL_ORACLE_EXE`
// (tests/oracle/ours.cpp) prints our side and hosts our fakes.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { appium, direct, withSigningServer } from './appium.mjs';
import { byteRecorder, dtxPhone, mounterPhone } from './phone.mjs';
import { differences, http2Frames, parseXmlPlist, xmlPlist, xpcMessage } from './wire.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const OURS = process.env.WANDREL_ORACLE_EXE || path.join(HERE, '../../build/tests/oracle_ours');
const FIXTURES = path.join(HERE, 'fixtures');
const LOCATION_SERVICE = 'com.apple.instruments.server.services.LocationSimulation';
const INSTRUMENTS = 'com.apple.instruments.dtservicehub';
// Coordinates with fractions: the other library archives a whole number
// as an integer.
const LAT = 48.8584;
const LON = 2.2945;

async function ours(...args) {
  const { stdout } = await promisify(execFile)(OURS, args, { maxBuffer: 64 << 20 }).catch((e) => e);
  const line = stdout?.trim().split('\n').pop();
  const out = JSON.parse(line || '{}');
  if (out.error && !out.commands) {
    throw new Error(`our client failed: ${out.error}`);
  }
  return out;
}

/**
 * Fails on every difference not among `known` ({path, ours?, theirs?, why});
 * known ones are listed in the test's output with their reason.
 */
function judge(t, diffs, known) {
  const unexplained = [];
  for (const d of diffs) {
    const k = known.find(
      (k) => k.path === d.path && (k.ours === undefined || k.ours === d.ours) && (k.theirs === undefined || k.theirs === d.theirs),
    );
    if (k) {
      t.diagnostic(`known difference at ${d.path}: ours ${d.ours}, appium ${d.theirs} — ${k.why}`);
    } else {
      unexplained.push(`${d.path || '(whole)'}: ours ${d.ours}, appium ${d.theirs}`);
    }
  }
  assert.deepEqual(unexplained, [], `differences from appium-ios-remotexpc:\n  ${unexplained.join('\n  ')}`);
}

const str = (v) => ({ t: 'str', v });
const num = (v) => ({ t: 'int', v: String(v) });
const hex = (v) => ({ t: 'str', v: `0x${v.toString(16)}` });

// ---- 1. the other client against our fakes ---------------------------------

/** Runs `fn(ports)` with our fakes served by a process of their own; gives their journal. */
async function withFakes(fn) {
  const fakes = spawn(OURS, ['fakes'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: fakes.stdout });
  const next = () =>
    new Promise((resolve, reject) => {
      fakes.once('exit', (code) => reject(new Error(`our fakes ended (${code})`)));
      lines.once('line', (line) => resolve(JSON.parse(line)));
    });
  const ports = await next();
  let failure = null;
  try {
    await fn(ports);
  } catch (e) {
    failure = e;
  }
  fakes.stdin.end();
  const { journal } = await next();
  if (failure) {
    failure.message += `\nwhat our fakes noted:\n  ${journal.join('\n  ')}`;
    throw failure;
  }
  return journal;
}

describe('appium-ios-remotexpc against our fake phone services', () => {
  test('its service discovery reads the services our FakeDiscovery lists', async (t) => {
    const journal = await withFakes(async (ports) => {
      const Client = await appium.catalogClient();
      const client = new Client(['::1', ports.discovery]);
      try {
        const { services } = await client.connect({ timeoutMs: 10000 });
        const instruments = services.find((s) => s.serviceName === INSTRUMENTS);
        assert.ok(instruments, `listed: ${services.map((s) => s.serviceName).join(', ')}`);
        assert.equal(instruments.port, String(ports.instruments));
      } finally {
        await client.close();
      }
    });
    t.diagnostic(`our fake noted: ${journal.join('; ')}`);
    assert.ok(journal.includes('discovery opening in order'), journal.join('\n'));
  });

  test('its DTX client sets and stops the position on our FakeInstruments', async () => {
    const journal = await withFakes(async (ports) => {
      const [DVT, LocationSimulation] = [await appium.dvt(), await appium.locationSimulation()];
      const dvt = direct(new DVT('oracle'), ports.instruments);
      try {
        await dvt.connect();
        const location = new LocationSimulation(dvt);
        await location.set({ latitude: LAT, longitude: LON });
        await location.clear();
      } finally {
        await dvt.close();
      }
    });
    assert.deepEqual(
      journal.filter((l) => l.startsWith('dtx ') && !l.startsWith('dtx answered')),
      [
        'dtx 0 _notifyOfPublishedCapabilities: {"com.apple.private.DTXBlockCompression":0,"com.apple.private.DTXConnection":1}',
        `dtx 0 _requestChannelWithCode:identifier: 1 "${LOCATION_SERVICE}"`,
        `dtx 1 simulateLocationWithLatitude:longitude: ${LAT} ${LON}`,
        'dtx 1 stopLocationSimulation',
        'dtx 0 _channelCanceled: 1',
      ],
      journal.join('\n'),
    );
  });
});

// ---- 2. its messages and ours, step by step --------------------------------

describe('the messages of appium-ios-remotexpc and ours', () => {
  // (a) HTTP/2 opening of RemoteXPC.
  test('the RemoteXPC opening, frame by frame', async (t) => {
    const recorder = await byteRecorder();
    try {
      const socket = net.createConnection({ host: '::1', port: recorder.port });
      await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
      const Handshake = await appium.handshake();
      await new Handshake(socket).perform();
      socket.end();
      await recorder.settled();
      const theirs = opening(recorder.received[0]);
      const mine = opening(Buffer.from((await ours('opening')).opening, 'hex'));
      judge(t, differences(mine, theirs), [
        {
          path: 'frames[7]',
          ours: '(absent)',
          why: 'appium acknowledges SETTINGS blindly after its opening; ours waits for the phone SETTINGS and acknowledges them between the preface and the streams (the order go-ios uses), left out here',
        },
      ]);
    } finally {
      await recorder.close();
    }
  });

  // (b) DTX location calls, both clients against the same node-side phone.
  test('the DTX location calls', async (t) => {
    const phone = await dtxPhone({
      [LOCATION_SERVICE]: 1,
      'com.apple.private.DTXBlockCompression': 0,
      'com.apple.private.DTXConnection': 1,
    });
    try {
      const [DVT, LocationSimulation] = [await appium.dvt(), await appium.locationSimulation()];
      const dvt = direct(new DVT('oracle'), phone.port);
      await dvt.connect();
      const location = new LocationSimulation(dvt);
      await location.set({ latitude: LAT, longitude: LON });
      await location.clear();
      await dvt.close();
      await phone.connections[0].closed;

      const result = await ours('dtx', String(phone.port), String(LAT), String(LON));
      await phone.connections[1].closed;
      const [theirs, mine] = phone.connections;
      assert.equal(mine.dropped, null, `the phone dropped our connection, which began ${mine.dropped}`);
      assert.deepEqual(result, { ok: true });
      assert.deepEqual(
        theirs.messages.map((m) => m.selector?.v),
        [
          '_notifyOfPublishedCapabilities:',
          '_requestChannelWithCode:identifier:',
          'simulateLocationWithLatitude:longitude:',
          'stopLocationSimulation',
          '_channelCanceled:',
        ],
      );
      judge(t, differences(dtxCalls(mine.messages), dtxCalls(theirs.messages)), []);
    } finally {
      await phone.close();
    }
  });

  // (c) The image mounter's commands for a personalized image.
  test('the image-mounter commands for a personalized image', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wandrel-oracle-'));
    const phone = await mounterPhone({ identifiers: identifiers(), nonce: NONCE });
    try {
      const folder = path.join(dir, 'Personalized');
      fs.mkdirSync(folder);
      fs.copyFileSync(path.join(FIXTURES, 'BuildManifest.plist'), path.join(folder, 'BuildManifest.plist'));
      fs.writeFileSync(path.join(folder, 'Image.dmg'), createHash('sha512').update('image').digest().toString('hex').repeat(300));
      fs.writeFileSync(path.join(folder, 'Image.dmg.trustcache'), 'trust cache of the image');

      const Mounter = await appium.mounter();
      const mounter = direct(new Mounter('oracle'), phone.port);
      const { bodies } = await withSigningServer(signingAnswer, () =>
        mounter.mount(path.join(folder, 'Image.dmg'), path.join(folder, 'BuildManifest.plist'), path.join(folder, 'Image.dmg.trustcache')),
      );
      await mounter.cleanup();
      assert.equal(bodies.length, 1, 'appium asked the signing server once');

      const mine = await ours('mount', dir, TICKET);
      assert.equal(mine.error, undefined, `our mount failed: ${mine.error}`);
      assert.equal(mine.signing_requests.length, 1, 'we asked the signing server once');

      const theirs = phone.commands.filter((c) => c.request);
      const oursCommands = mine.commands.map((c) => ({ connection: c.connection, request: parseXmlPlist(c.xml) }));
      const policy = {
        // Commands only we send.
        extra: {
          CopyDevices: 'a second way of asking whether an image is mounted (LookupImage alone misses some)',
          Hangup: 'a polite goodbye before closing; appium just closes the connection',
        },
        // Commands whose place in the order does not matter.
        anyOrder: {
          QueryPersonalizationIdentifiers: 'reads only; the phone closes the connection after an error answer, not after this one',
        },
      };
      judge(t, commandDifferences(oursCommands, theirs, policy, t), [
        {
          path: 'QueryPersonalizationIdentifiers.PersonalizedImageType',
          theirs: '(absent)',
          why: 'an optional filter the mounter also takes with QueryNonce; appium leaves it out',
        },
      ]);
    } finally {
      await phone.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  // (d) The signing request from the same identity, identifiers and nonce.
  test('the signing request, field by field', async (t) => {
    const parse = await appium.parseXmlPlist();
    const manifestPath = path.join(FIXTURES, 'BuildManifest.plist');
    const identifiersPath = path.join(FIXTURES, 'identifiers.plist');
    const getManifestFromTSS = await appium.tss();
    const { bodies } = await withSigningServer(signingAnswer, () =>
      getManifestFromTSS(
        parse(fs.readFileSync(identifiersPath, 'utf8')),
        parse(fs.readFileSync(manifestPath, 'utf8')),
        async () => NONCE,
      ),
    );
    assert.equal(bodies.length, 1);
    const theirs = parseXmlPlist(bodies[0].body);
    const mine = parseXmlPlist((await ours('signing', manifestPath, identifiersPath, NONCE.toString('hex'))).request);
    // A fresh @UUID per request: only its presence and form are compared.
    for (const request of [theirs, mine]) {
      const uuid = request.v['@UUID'];
      if (uuid?.t === 'str' && /^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$/i.test(uuid.v)) {
        request.v['@UUID'] = str('(a UUID)');
      }
    }
    judge(t, differences(mine, theirs), [
      {
        path: '@VersionInfo',
        why: 'the client version text; each public client sends its own libauthinstall version',
      },
    ]);
  });
});

// ---- helpers ---------------------------------------------------------------

const NONCE = createHash('sha256').update('nonce of the phone').digest();
const TICKET = 'ticket signed for the phone';

function signingAnswer() {
  const ticket = xmlPlist({ t: 'dict', v: { ApImg4Ticket: { t: 'data', v: Buffer.from(TICKET).toString('hex') } } });
  return `STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=${ticket}`;
}

function identifiers() {
  return parseXmlPlist(fs.readFileSync(path.join(FIXTURES, 'identifiers.plist'), 'utf8'));
}

const FRAME_TYPES = { 0: 'DATA', 1: 'HEADERS', 3: 'RST_STREAM', 4: 'SETTINGS', 6: 'PING', 7: 'GOAWAY', 8: 'WINDOW_UPDATE' };

/** The opening as a tagged tree: the preface, then each frame decoded. */
function opening(bytes) {
  const { preface, frames, trailing } = http2Frames(bytes);
  const frame = (f) => {
    const v = { type: str(FRAME_TYPES[f.type] ?? String(f.type)), flags: hex(f.flags), stream: num(f.stream) };
    if (f.type === 4) {
      const settings = {};
      for (let at = 0; at + 6 <= f.payload.length; at += 6) {
        settings[`setting ${f.payload.readUInt16BE(at)}`] = num(f.payload.readUInt32BE(at + 2));
      }
      v.settings = { t: 'dict', v: settings };
    } else if (f.type === 8) {
      v.increment = num(f.payload.readUInt32BE(0) & 0x7fffffff);
    } else if (f.type === 0) {
      const m = xpcMessage(f.payload);
      v.xpc = {
        t: 'dict',
        v: {
          magic: hex(m.magic),
          flags: hex(m.flags),
          id: num(m.id),
          bodyLength: num(m.bodyLength),
          ...(m.body ? { objectMagic: hex(m.objectMagic), version: num(m.version), body: m.body } : {}),
        },
      };
    }
    // Equal fields in different bytes would still be a difference.
    v.bytes = str(f.payload.toString('hex'));
    return { t: 'dict', v };
  };
  return {
    t: 'dict',
    v: { preface: { t: 'bool', v: preface }, frames: { t: 'array', v: frames.map(frame) }, trailing: num(trailing) },
  };
}

/** The calls a client made, as tagged trees (message ids left out: each side counts its own). */
function dtxCalls(messages) {
  return {
    t: 'array',
    v: messages.map((m) => ({
      t: 'dict',
      v: {
        channel: num(m.channel),
        conversation: num(m.conversation),
        headerSize: num(m.headerSize),
        expectsReply: { t: 'bool', v: (m.expectsReplyWord & 1) === 1 },
        messageType: num(m.payloadFlags & 0xff),
        otherFlags: hex(m.payloadFlags & ~0xff),
        lengthsAgree: { t: 'bool', v: m.totalMatches },
        selector: m.selector ?? { t: 'null' },
        archive: m.archive ? { t: 'dict', v: m.archive } : { t: 'null' },
        auxSection: str(m.auxSection),
        ...(m.auxMagic ? { auxMagic: str(m.auxMagic) } : {}),
        aux: {
          t: 'array',
          v: m.aux.map((a) => ({ t: 'dict', v: { mark: num(a.mark), type: str(a.type), value: a.value } })),
        },
      },
    })),
  };
}

/**
 * The mounter commands of both sides: first their order (with the points
 * where a new connection starts), then each command's members, matched by
 * name.
 */
function commandDifferences(mine, theirs, policy, t) {
  const name = (c) => c.request.v.Command?.v;
  const sequence = (commands, dropExtra) => {
    const kept = commands.filter((c) => !(name(c) in policy.anyOrder) && !(dropExtra && name(c) in policy.extra));
    const steps = [];
    kept.forEach((c, i) => {
      if (i > 0 && c.connection !== kept[i - 1].connection) {
        steps.push(str('(new connection)'));
      }
      steps.push(str(name(c)));
    });
    return { t: 'array', v: steps };
  };
  for (const [command, why] of Object.entries({ ...policy.extra, ...policy.anyOrder })) {
    if (mine.some((c) => name(c) === command)) {
      t.diagnostic(`known difference in order: ${command} — ${why}`);
    }
  }
  const diffs = differences(sequence(mine, true), sequence(theirs, false), 'order');
  const byName = (commands) => {
    const out = {};
    for (const c of commands) {
      out[name(c)] ??= c.request;
    }
    return out;
  };
  const a = byName(mine);
  const b = byName(theirs);
  for (const command of Object.keys(b)) {
    diffs.push(...differences(a[command], b[command], command));
  }
  return diffs;
}
