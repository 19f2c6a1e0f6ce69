// Draws the 29 game covers (../covers/<id>.jpg) from each game's two colours and short name.
// Every picture is our own: a seeded geometric motif on the game's dark colour and the short
// name set in the page's display font — no artwork of the games themselves.
// Run after changing the catalog or the drawing:  npm ci && node make-covers.mjs
// Needs Debian's chromium (/usr/bin/chromium, or CHROMIUM=<path>); the output is committed.
import { mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'covers');
const W = 360;
const H = 480;

// id, short name, accent, dark — the whole built-in game table, visible or not, as the program
// has it (../demo/catalog.json, written by vorna-catalog from internal/games).
const catalog = JSON.parse(readFileSync(join(here, '..', 'demo', 'catalog.json'), 'utf8'));
const GAMES = [...catalog.games, ...catalog.hidden].map((g) => [g.id, g.short, g.colors[0], g.colors[1]]);

// A small deterministic generator, so a cover only changes when its inputs do.
function seeded(text) {
  let h = 2166136261;
  for (const c of text) h = Math.imul(h ^ c.charCodeAt(0), 16777619) >>> 0;
  return () => {
    h = (Math.imul(h ^ (h >>> 15), 2246822507) + 0x9e3779b9) >>> 0;
    h = Math.imul(h ^ (h >>> 13), 3266489909) >>> 0;
    return ((h ^ (h >>> 16)) >>> 0) / 4294967296;
  };
}

function hexPoints(cx, cy, r, rot) {
  const pts = [];
  for (let i = 0; i < 6; i++) {
    const a = rot + (Math.PI / 3) * i;
    pts.push(`${(cx + r * Math.cos(a)).toFixed(1)},${(cy + r * Math.sin(a)).toFixed(1)}`);
  }
  return pts.join(' ');
}

function motif(kind, rnd, accent) {
  const parts = [];
  if (kind === 0) { // concentric hexagons around an off-centre point
    const cx = W * (0.45 + rnd() * 0.4);
    const cy = H * (0.2 + rnd() * 0.3);
    const rot = rnd() * Math.PI;
    for (let i = 1; i <= 9; i++) {
      parts.push(`<polygon points="${hexPoints(cx, cy, i * 34, rot)}" fill="none" stroke="${accent}" ` +
        `stroke-width="${(1 + (i % 3 === 0 ? 2 : 0)).toFixed(1)}" opacity="${(0.55 - i * 0.05).toFixed(2)}"/>`);
    }
  } else if (kind === 1) { // diagonal slashes of several widths
    const angle = -25 - rnd() * 30;
    let x = -W;
    while (x < W * 2) {
      const w = 4 + rnd() * 36;
      parts.push(`<rect x="${x.toFixed(1)}" y="${-H}" width="${w.toFixed(1)}" height="${H * 3}" fill="${accent}" ` +
        `opacity="${(0.06 + rnd() * 0.22).toFixed(2)}" transform="rotate(${angle.toFixed(1)} ${W / 2} ${H / 2})"/>`);
      x += w + 10 + rnd() * 50;
    }
  } else if (kind === 2) { // a field of dots that thins out downwards
    const step = 18 + Math.floor(rnd() * 8);
    for (let y = step / 2; y < H * 0.72; y += step) {
      for (let x = step / 2; x < W; x += step) {
        const fade = 1 - y / (H * 0.72);
        if (rnd() > 0.25 + fade * 0.7) continue;
        parts.push(`<circle cx="${x}" cy="${y}" r="${(1.2 + fade * 3.2 * rnd()).toFixed(1)}" fill="${accent}" ` +
          `opacity="${(0.15 + fade * 0.5).toFixed(2)}"/>`);
      }
    }
  } else { // stacked chevrons
    const cx = W * (0.3 + rnd() * 0.4);
    for (let i = 0; i < 8; i++) {
      const y = 30 + i * 34;
      const w = 60 + i * 26;
      parts.push(`<polyline points="${cx - w},${y + 40} ${cx},${y} ${cx + w},${y + 40}" fill="none" ` +
        `stroke="${accent}" stroke-width="${(3 + rnd() * 8).toFixed(1)}" stroke-linejoin="miter" ` +
        `opacity="${(0.12 + (8 - i) * 0.05).toFixed(2)}"/>`);
    }
  }
  return parts.join('');
}

function cover([id, short, accent, dark]) {
  const rnd = seeded(id);
  const kind = Math.floor(rnd() * 4);
  const gx = (20 + rnd() * 60).toFixed(0);
  const gy = (15 + rnd() * 40).toFixed(0);
  return `
<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">
  <defs>
    <radialGradient id="glow" cx="${gx}%" cy="${gy}%" r="75%">
      <stop offset="0" stop-color="${accent}" stop-opacity="0.55"/>
      <stop offset="0.45" stop-color="${accent}" stop-opacity="0.12"/>
      <stop offset="1" stop-color="${accent}" stop-opacity="0"/>
    </radialGradient>
    <linearGradient id="base" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${dark}"/>
      <stop offset="1" stop-color="#070605"/>
    </linearGradient>
    <linearGradient id="shade" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0.45" stop-color="#000" stop-opacity="0"/>
      <stop offset="1" stop-color="#000" stop-opacity="0.75"/>
    </linearGradient>
  </defs>
  <rect width="${W}" height="${H}" fill="url(#base)"/>
  <rect width="${W}" height="${H}" fill="url(#glow)"/>
  <g>${motif(kind, rnd, accent)}</g>
  <rect width="${W}" height="${H}" fill="url(#shade)"/>
  <rect id="bar" x="26" y="0" width="46" height="6" fill="${accent}"/>
  <text id="name" x="22" y="${H - 40}" font-family="Unbounded" font-weight="800" font-size="100"
        letter-spacing="-2" fill="${accent}">${short}</text>
</svg>`;
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = await browser.newPage({ viewport: { width: W, height: H }, deviceScaleFactor: 1 });
  const shell = join(here, '.cover-page.html');
  writeFileSync(shell, `<!doctype html><meta charset="utf-8"><link rel="stylesheet" href="../fonts/fonts.css">` +
    `<style>html,body{margin:0;background:#000}</style><body><div id="c"></div>` +
    `<span style="font-family:Unbounded;font-weight:800;position:absolute;opacity:0">VOR</span>`);
  await page.goto(pathToFileURL(shell).href);
  await page.evaluate(() => document.fonts.ready);
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  for (const g of GAMES) {
    // The short name is sized to the measured width of its glyphs (at most 150 px), and the
    // accent bar sits just above its capitals.
    await page.evaluate(({ svg, width }) => {
      document.getElementById('c').innerHTML = svg;
      const t = document.getElementById('name');
      const w = t.getBBox().width;
      t.setAttribute('font-size', String(Math.min(150, Math.floor((100 * width) / w))));
      const box = t.getBBox();
      document.getElementById('bar').setAttribute('y', String(Math.round(box.y + box.height * 0.18 - 30)));
    }, { svg: cover(g), width: W - 48 });
    await page.screenshot({ path: join(out, `${g[0]}.jpg`), type: 'jpeg', quality: 84,
      clip: { x: 0, y: 0, width: W, height: H } });
  }
  rmSync(shell);
  console.log(`covers: ${GAMES.length} pictures in ${out}`);
} finally {
  await browser.close();
}
