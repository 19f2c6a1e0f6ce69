// Draws the program's icon: an orange hexagon with a dark lightning bolt, the mark of the page's
// title bar. Writes the PNGs the tray, the window and the hicolor theme use (16, 20, 24, 32, 48,
// 64 px), the same sizes in one .ico, and the scalable .svg.
// Plain Node (no packages): each pixel is sampled 16×16 times, so edges are smooth at 16 px.
// Run after changing the drawing:  node make-icon.mjs   (the output is committed)
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const SIZES = [16, 20, 24, 32, 48, 64];

// The drawing on a 32×32 canvas, the same numbers as the SVG below.
const HEX = [[16, 1.5], [28.6, 8.75], [28.6, 23.25], [16, 30.5], [3.4, 23.25], [3.4, 8.75]];
const BOLT = [[17.8, 6.5], [10, 17.4], [15.2, 17.4], [13.6, 25.5], [22, 14.1], [16.6, 14.1]];
const STOPS = [[0, [0xff, 0xb3, 0x47]], [0.55, [0xff, 0x6a, 0x1f]], [1, [0xe8, 0x43, 0x0f]]];
const INK = [0x16, 0x0c, 0x05];

const SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><defs>` +
  `<linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
  STOPS.map(([o, c]) => `<stop offset="${o}" stop-color="#${c.map(h).join('')}"/>`).join('') +
  `</linearGradient></defs><polygon points="${HEX.map((p) => p.join(',')).join(' ')}" ` +
  `fill="url(#g)"/><polygon points="${BOLT.map((p) => p.join(',')).join(' ')}" ` +
  `fill="#${INK.map(h).join('')}"/></svg>\n`;

function h(v) { return v.toString(16).padStart(2, '0'); }

function inside(poly, x, y) {
  let odd = false;
  for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
    const [xi, yi] = poly[i];
    const [xj, yj] = poly[j];
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) odd = !odd;
  }
  return odd;
}

// The gradient runs along the diagonal of the hexagon's bounding box, as SVG's default
// objectBoundingBox units do.
function gradient(x, y) {
  const t = Math.min(1, Math.max(0, ((x - 3.4) / 25.2 + (y - 1.5) / 29) / 2));
  for (let i = 1; i < STOPS.length; i++) {
    const [o0, c0] = STOPS[i - 1];
    const [o1, c1] = STOPS[i];
    if (t <= o1) {
      const k = (t - o0) / (o1 - o0);
      return c0.map((v, n) => v + (c1[n] - v) * k);
    }
  }
  return STOPS[STOPS.length - 1][1];
}

function render(size) {
  const N = 16;
  const px = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let pxi = 0; pxi < size; pxi++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < N; sy++) {
        for (let sx = 0; sx < N; sx++) {
          const x = ((pxi + (sx + 0.5) / N) * 32) / size;
          const y = ((py + (sy + 0.5) / N) * 32) / size;
          if (!inside(HEX, x, y)) continue;
          const c = inside(BOLT, x, y) ? INK : gradient(x, y);
          r += c[0]; g += c[1]; b += c[2]; a += 1;
        }
      }
      const o = (py * size + pxi) * 4;
      if (a > 0) {
        px[o] = Math.round(r / a); px[o + 1] = Math.round(g / a); px[o + 2] = Math.round(b / a);
      }
      px[o + 3] = Math.round((a * 255) / (N * N));
    }
  }
  return png(size, px);
}

const CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});
function crc32(buf) {
  let c = -1;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// An .ico whose entries are PNG images (allowed since Vista; every reader of ours takes it).
function ico(images) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(([size, data], i) => {
    const e = 6 + 16 * i;
    head[e] = size; head[e + 1] = size; // < 256, so stored as is
    head.writeUInt16LE(1, e + 4); // planes
    head.writeUInt16LE(32, e + 6); // bits per pixel
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...images.map(([, d]) => d)]);
}

const images = SIZES.map((s) => [s, render(s)]);
for (const [s, data] of images) writeFileSync(join(here, `vorna-zever-${s}.png`), data);
writeFileSync(join(here, 'vorna-zever.ico'), ico(images));
writeFileSync(join(here, 'vorna-zever.svg'), SVG);
console.log(`wrote ${images.length} PNGs, vorna-zever.ico and vorna-zever.svg to ${here}`);
