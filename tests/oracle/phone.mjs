// Node-side stand-ins for the phone that record every message a client
// sends and answer the way the phone does. Each listens on a free port of
// ::1 and stops with close().
import net from 'node:net';

import { appium } from './appium.mjs';
import { DTX_MAGIC, dtxMessages, parsePlist, xmlPlist } from './wire.mjs';

async function serve(onConnection) {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    onConnection(socket);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '::1', resolve);
  });
  return {
    port: server.address().port,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) {
          s.destroy();
        }
        server.close(() => resolve());
      }),
  };
}

/** Everything written to it, per connection, until the client ends. */
export async function byteRecorder() {
  const received = [];
  const ended = [];
  const server = await serve((socket) => {
    const chunks = [];
    ended.push(
      new Promise((resolve) => {
        socket.on('data', (c) => chunks.push(c));
        socket.on('close', () => {
          received.push(Buffer.concat(chunks));
          resolve();
        });
      }),
    );
  });
  return { ...server, received, settled: () => Promise.all(ended) };
}

// The phone's own messages are archived with the other library's writer:
// only what the clients send is compared.
async function dtxCall(id, channel, selector, auxObjects, expectsReply) {
  const { NSKeyedArchiverEncoder, createBinaryPlist } = await appium.dtxWriter();
  const archive = (v) => createBinaryPlist(new NSKeyedArchiverEncoder().encode(v));
  const parts = [];
  for (const obj of auxObjects) {
    const bytes = archive(obj);
    const head = Buffer.alloc(12);
    head.writeUInt32LE(10, 0);
    head.writeUInt32LE(2, 4);
    head.writeUInt32LE(bytes.length, 8);
    parts.push(head, bytes);
  }
  const entries = Buffer.concat(parts);
  let aux = Buffer.alloc(0);
  if (entries.length) {
    aux = Buffer.alloc(16);
    aux.writeBigUInt64LE(0x1f0n, 0);
    aux.writeBigUInt64LE(BigInt(entries.length), 8);
    aux = Buffer.concat([aux, entries]);
  }
  const payload = selector === null ? Buffer.alloc(0) : archive(selector);
  return dtxFrame({ id, conversation: 0, channel, expectsReply, type: 2, aux, payload });
}

function dtxFrame({ id, conversation, channel, expectsReply, type, aux = Buffer.alloc(0), payload = Buffer.alloc(0) }) {
  const header = Buffer.alloc(48);
  header.writeUInt32LE(DTX_MAGIC, 0);
  header.writeUInt32LE(32, 4);
  header.writeUInt16LE(0, 8);
  header.writeUInt16LE(1, 10);
  header.writeUInt32LE(16 + aux.length + payload.length, 12);
  header.writeUInt32LE(id, 16);
  header.writeUInt32LE(conversation, 20);
  header.writeInt32LE(channel, 24);
  header.writeUInt32LE(expectsReply ? 1 : 0, 28);
  header.writeUInt32LE(type, 32);
  header.writeUInt32LE(aux.length, 36);
  header.writeBigUInt64LE(BigInt(aux.length + payload.length), 40);
  return Buffer.concat([header, aux, payload]);
}

/**
 * The instruments service: answers the client's capabilities with its own
 * and every call that wants a reply with an empty one. A connection that
 * does not start with DTX is dropped, as the phone drops it.
 */
export async function dtxPhone(capabilities) {
  const connections = [];
  const server = await serve((socket) => {
    const record = { messages: [], dropped: null };
    record.closed = new Promise((resolve) => socket.on('close', resolve));
    connections.push(record);
    let buffer = Buffer.alloc(0);
    socket.on('data', async (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (buffer.length >= 4 && buffer.readUInt32LE(0) !== DTX_MAGIC && record.messages.length === 0) {
        record.dropped = buffer.subarray(0, 64).toString('hex');
        socket.destroy();
        return;
      }
      const { messages, rest } = dtxMessages(buffer);
      buffer = rest;
      for (const m of messages) {
        record.messages.push(m);
        if (m.conversation === 0 && m.channel === 0 && m.selector?.v === '_notifyOfPublishedCapabilities:') {
          socket.write(await dtxCall(1, 0, '_notifyOfPublishedCapabilities:', [capabilities], false));
        }
        if (m.conversation === 0 && m.expectsReplyWord & 1) {
          socket.write(dtxFrame({ id: m.id, conversation: 1, channel: m.channel, expectsReply: false, type: 3 }));
        }
      }
    });
  });
  return { ...server, connections };
}

/**
 * The image mounter behind service discovery: the check-in, then the
 * commands of a phone with no image mounted and no kept ticket. After an
 * error answer it closes the connection, as the phone does.
 */
export async function mounterPhone({ identifiers, nonce }) {
  const commands = [];
  let connection = 0;
  const server = await serve((socket) => {
    const number = ++connection;
    let buffer = Buffer.alloc(0);
    let rawLeft = 0;
    let checkedIn = false;
    const answer = (value) => {
      const xml = Buffer.from(xmlPlist({ t: 'dict', v: value }));
      const head = Buffer.alloc(4);
      head.writeUInt32BE(xml.length);
      socket.write(Buffer.concat([head, xml]));
    };
    const str = (v) => ({ t: 'str', v });
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        if (rawLeft > 0) {
          const skip = Math.min(rawLeft, buffer.length);
          buffer = buffer.subarray(skip);
          rawLeft -= skip;
          if (rawLeft > 0) {
            return;
          }
          answer({ Status: str('Complete') });
        }
        if (buffer.length < 4 || buffer.length < 4 + buffer.readUInt32BE(0)) {
          return;
        }
        const request = parsePlist(buffer.subarray(4, 4 + buffer.readUInt32BE(0)));
        buffer = buffer.subarray(4 + buffer.readUInt32BE(0));
        if (!checkedIn) {
          checkedIn = true;
          commands.push({ connection: number, checkIn: request });
          answer({ Request: str('RSDCheckin') });
          answer({ Request: str('StartService') });
          continue;
        }
        commands.push({ connection: number, request });
        const command = request.v.Command?.v;
        switch (command) {
          case 'LookupImage':
            answer({ ImageSignature: { t: 'array', v: [] }, Status: str('Complete') });
            break;
          case 'CopyDevices':
            answer({ EntryList: { t: 'array', v: [] }, Status: str('Complete') });
            break;
          case 'QueryDeveloperModeStatus':
            answer({ DeveloperModeStatus: { t: 'bool', v: true } });
            break;
          case 'QueryPersonalizationIdentifiers':
            answer({ PersonalizationIdentifiers: identifiers });
            break;
          case 'QueryNonce':
            answer({ PersonalizationNonce: { t: 'data', v: nonce.toString('hex') } });
            break;
          case 'QueryPersonalizationManifest':
            answer({ Error: str('MissingManifestError') });
            socket.end();
            return;
          case 'ReceiveBytes':
            answer({ Status: str('ReceiveBytesAck') });
            rawLeft = Number(request.v.ImageSize.v);
            break;
          case 'MountImage':
            answer({ Status: str('Complete') });
            break;
          case 'Hangup':
            answer({ Status: str('Complete') });
            socket.end();
            return;
          default:
            answer({ Error: str('UnknownCommand') });
        }
      }
    });
  });
  return { ...server, commands };
}
