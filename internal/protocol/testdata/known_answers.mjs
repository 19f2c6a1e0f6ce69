// Computes the known answers of known_answers_test.cpp with Node's own crypto (SHA-256, HKDF,
// AES-256-GCM), written from the wire format alone, so the tests compare our code with an
// implementation that shares none of it. Run: node internal/protocol/testdata/known_answers.mjs
import crypto from 'node:crypto';

const hex = (b) => Buffer.from(b).toString('hex');
const seq = (from, n) => Buffer.from(Array.from({ length: n }, (_, i) => (from + i) & 0xff));
const be64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(v); return b; };
const gcm = (key, nonce, aad, plain) => {
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  c.setAAD(aad);
  const ct = Buffer.concat([c.update(plain), c.final()]);
  return Buffer.concat([ct, c.getAuthTag()]);
};
const header = (type, session, sq) =>
  Buffer.concat([Buffer.from('VB'), Buffer.from([1, type]), be64(session), be64(sq)]);

// PSK -> key: SHA-256 of the PSK's bytes (UTF-8).
const psk = 'correct horse battery';
const pskKey = crypto.createHash('sha256').update(Buffer.from(psk, 'utf8')).digest();
console.log('psk key', hex(pskKey));
const cyrPsk = 'ключ';
console.log('cyrillic psk key', hex(crypto.createHash('sha256').update(cyrPsk, 'utf8').digest()));

// Sealed data datagram under the PSK's key: session 0x0102030405060708, seq 42, nonce a0..ab,
// payload = flow 203.0.113.7:27015, local port 50000, then "ping".
const dKey = pskKey;
const dNonce = seq(0xa0, 12);
const flow = Buffer.from([203, 0, 113, 7, 0x69, 0x87, 0xc3, 0x50]);
const dPayload = Buffer.concat([flow, Buffer.from('ping')]);
const dHdr = header(1, 0x0102030405060708n, 42n);
console.log('data datagram', hex(Buffer.concat([dHdr, dNonce, gcm(dKey, dNonce, dHdr, dPayload)])));

// Ticket datagram under a ticket's key (42 repeated, used as it is): session 0x1112131415161718, seq 7, ticket "opaque-ticket", nonce b0..bb.
const tHdr = header(4, 0x1112131415161718n, 7n);
const ticket = Buffer.from('opaque-ticket');
const tNonce = seq(0xb0, 12);
const tAad = Buffer.concat([tHdr, ticket]);
const ticketKey = Buffer.alloc(32, 0x42);
console.log('ticket datagram', hex(Buffer.concat([tAad, tNonce, gcm(ticketKey, tNonce, tAad, Buffer.alloc(0))])));

// Stream keys: HKDF-SHA256(key 00..1f, salt = client random || server random, info = label),
// 32 bytes each; each key identified by the GCM tag of an empty message under a zero nonce.
const label = { c2s: 'VBT1 c2s keys', s2c: 'VBT1 s2c keys' };
const cr = seq(0x20, 32), sr = seq(0x40, 32);
const hk = (key, salt, info) => Buffer.from(crypto.hkdfSync('sha256', key, salt, Buffer.from(info), 32));
const frameNonce = (n) => Buffer.concat([Buffer.alloc(4), be64(n)]);
const frame = (key, n, type, payload) => {
  const len = Buffer.alloc(2);
  len.writeUInt16BE(1 + payload.length + 16);
  return Buffer.concat([len, gcm(key, frameNonce(n), len, Buffer.concat([Buffer.from([type]), payload]))]);
};
const emptyTag = (k) => gcm(k, Buffer.alloc(12), Buffer.alloc(0), Buffer.alloc(0));
{
  const salt = Buffer.concat([cr, sr]);
  const k = seq(0x00, 32);
  const c2s = hk(k, salt, label.c2s), s2c = hk(k, salt, label.s2c);
  console.log('hkdf c2s', hex(c2s), 'empty tag', hex(emptyTag(c2s)));
  console.log('hkdf s2c', hex(s2c), 'empty tag', hex(emptyTag(s2c)));
}

// Streams: server hello "VBT" 1 + server random; client hello "VBT" kind + client random
// [+ ticket]; first client frame FrameConnect 203.0.113.7:27015; the server's reply (ok) and a
// data frame "pong".
const connect = Buffer.from([203, 0, 113, 7, 0x69, 0x87]);
for (const [name, kind, key, tk] of [
  ['psk', 1, pskKey, Buffer.alloc(0)],
  ['ticket', 2, ticketKey, ticket],
]) {
  const salt = Buffer.concat([cr, sr]);
  const c2s = hk(key, salt, label.c2s), s2c = hk(key, salt, label.s2c);
  console.log(name, 'server hello', hex(Buffer.concat([Buffer.from('VBT'), Buffer.from([1]), sr])));
  console.log(name, 'client hello', hex(Buffer.concat([Buffer.from('VBT'), Buffer.from([kind]), cr, tk])));
  console.log(name, 'connect frame', hex(frame(c2s, 0n, 1, connect)));
  console.log(name, 'reply frame', hex(frame(s2c, 0n, 2, Buffer.from([0]))));
  console.log(name, 'data frame', hex(frame(s2c, 1n, 3, Buffer.from('pong'))));
}
