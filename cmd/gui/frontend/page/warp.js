// The home screen's background animation: hexagonal rings and streaks flying into the screen
// towards the vanishing point.
//
// It must never take the game's processor or graphics card, so it draws only when someone can
// look at it:
//   full   the window is visible and focused on a machine that draws on a graphics card;
//   light  the same on a machine that draws in software (no WebGL, or a software renderer such
//          as llvmpipe or SwiftShader, or frames that turn out slow): a quarter of the pixels,
//          fewer rings and streaks, a lower rate, and no background blur behind the panels;
//   still  the window is visible but another window (the game) has the focus: one frame in the
//          colour of the current state, redrawn only when the state changes;
//   off    the user turned the animation off: a still frame as well;
//   none   the window is hidden or minimised, or another screen is shown: nothing at all.
// The mode is in body[data-anim] for the stylesheet and tests; ?anim=full|light forces the
// quality, for design work and screenshots.
import { $ } from './dom.js';
import { S } from './store.js';
import { isActive, isIdle, windowHidden } from './state.js';

const PALETTE = { idle: [255, 106, 31], busy: [255, 176, 32], boost: [38, 224, 255] };
const SPEED = { idle: 0.05, busy: 0.25, boost: 0.6 };
const Z_FAR = 24;
// Frame caps (fps) and sizes per quality. The caps are ceilings, not targets; in software the
// cost of a frame is paid in raster and compositing of every pixel, so there the size goes
// down with the rate.
const QUALITY = {
  full: { rings: 30, streaks: 200, fpsIdle: 30, fpsBoost: 45, scale: 1, maxDpr: 1.25, maxPixels: 1.4e6 },
  light: { rings: 14, streaks: 70, fpsIdle: 5, fpsBoost: 6, scale: 0.5, maxDpr: 1, maxPixels: 0.35e6, box: [0.42, 0.1, 0.9, 0.84] },
};
// Painting on the processor, every frame repaints all that lies over the canvas (text, panels,
// glows), so the light canvas covers only a box around the vanishing point (fractions of the
// screen: left, top, right, bottom) and the tunnel fades out inside it.
// A full-quality frame whose own drawing takes longer than this (median of the first frames)
// means the engine draws in software even though it did not say so.
const SLOW_FRAME_MS = 4;
const PROBE_FRAMES = 24;

const SOFTWARE_RENDERER = /llvmpipe|softpipe|swiftshader|swrast|software|virgl|microsoft basic render/i;

// What the engine told about its drawing: true when it draws in software (or cannot say).
export function softwareRendered(rendererName) {
  return rendererName == null || SOFTWARE_RENDERER.test(rendererName);
}

function rendererName() {
  try {
    const c = document.createElement('canvas');
    const gl = c.getContext('webgl') || c.getContext('experimental-webgl');
    if (!gl) return null;
    const ext = gl.getExtension('WEBGL_debug_renderer_info');
    const name = String(gl.getParameter(ext ? ext.UNMASKED_RENDERER_WEBGL : gl.RENDERER) || '');
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) lose.loseContext();
    return name;
  } catch (e) {
    return null;
  }
}

export const warp = (function () {
  let canvas = null;
  let ctx = null;
  let quality = null; // 'full' | 'light', decided once
  let forced = false;
  let w = 0;
  let h = 0;
  let fullW = 0; // the screen the tunnel is laid out on; the canvas may cover a box of it
  let fullH = 0;
  let ox = 0;
  let oy = 0;
  let px = 1; // backing pixels per CSS pixel
  let raf = 0;
  let timer = 0;
  let prevT = 0;
  let mode = 'none';
  let stillKey = '';
  let color = PALETTE.idle.slice();
  let speed = SPEED.idle;
  let rings = [];
  let streaks = [];
  let frames = 0;
  const probe = [];

  const q = () => QUALITY[quality];
  function mood() { return isActive() ? 'boost' : isIdle() ? 'idle' : 'busy'; }
  function seed() {
    rings = Array.from({ length: q().rings }, (_, i) => ({ z: 1 + (i / q().rings) * (Z_FAR - 1), rot: Math.random() * Math.PI }));
    streaks = Array.from({ length: q().streaks }, () => ({ a: Math.random() * Math.PI * 2, z: 1 + Math.random() * (Z_FAR - 1), len: 0.6 + Math.random() * 2.4, r: 0.6 + Math.random() * 0.8 }));
  }
  function setQuality(name) {
    quality = name;
    document.body.classList.toggle('anim-light', name === 'light');
    seed();
  }
  function decideQuality() {
    const want = (S.api && S.api.query && S.api.query.get('anim')) || '';
    if (QUALITY[want]) { forced = true; setQuality(want); return; }
    // In the program's window the shell knows what draws (WebKitGTK's WebGL names a fixed
    // renderer); in a browser the renderer's own name tells.
    const shell = window.vbShell;
    const software = shell && typeof shell.softwareRendering === 'boolean'
      ? shell.softwareRendering
      : softwareRendered(rendererName());
    setQuality(software ? 'light' : 'full');
  }
  // The backing store covers what is seen at a capped density: never more pixels than the
  // quality allows, however large or dense the screen.
  function resize() {
    if (!canvas) return;
    const area = canvas.parentElement.getBoundingClientRect();
    fullW = Math.max(1, Math.round(area.width));
    fullH = Math.max(1, Math.round(area.height));
    const b = q().box;
    const st = canvas.style;
    st.left = b ? `${b[0] * 100}%` : '';
    st.top = b ? `${b[1] * 100}%` : '';
    st.width = b ? `${(b[2] - b[0]) * 100}%` : '';
    st.height = b ? `${(b[3] - b[1]) * 100}%` : '';
    const box = canvas.getBoundingClientRect();
    ox = box.left - area.left;
    oy = box.top - area.top;
    w = Math.max(1, Math.round(box.width));
    h = Math.max(1, Math.round(box.height));
    let p = Math.min(window.devicePixelRatio || 1, q().maxDpr) * q().scale;
    const pixels = w * h * p * p;
    if (pixels > q().maxPixels) p *= Math.sqrt(q().maxPixels / pixels);
    px = p;
    const cw = Math.max(1, Math.round(w * px));
    const ch = Math.max(1, Math.round(h * px));
    if (canvas.width !== cw || canvas.height !== ch) {
      canvas.width = cw;
      canvas.height = ch;
      stillKey = '';
    }
  }
  function frame(dt) {
    frames++;
    const target = PALETTE[mood()];
    const k = Math.min(1, dt * 2.2);
    for (let i = 0; i < 3; i++) color[i] += (target[i] - color[i]) * k;
    speed += (SPEED[mood()] - speed) * Math.min(1, dt * 1.6);
    const vx = fullW * 0.66 - ox;
    const vy = fullH * 0.47 - oy;
    const scale = Math.max(fullW, fullH) * 0.9;
    // Nothing beyond the canvas's nearest edge, so a box shows no cut lines.
    const maxR = q().box ? Math.max(0, Math.min(vx, w - vx, vy, h - vy)) : Infinity;
    const rgb = `${color[0] | 0},${color[1] | 0},${color[2] | 0}`;
    ctx.setTransform(px, 0, 0, px, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const dz = speed * dt * 6;
    // Streaks and rings are batched by brightness into four paths each, so a frame costs eight
    // strokes and eight style changes whatever the number of shapes.
    const buckets = [[], [], [], []];
    for (const s of streaks) {
      s.z += dz * s.r;
      if (s.z > Z_FAR) { s.z = 1 + Math.random() * 2; s.a = Math.random() * Math.PI * 2; }
      const r1 = Math.min(maxR, scale / s.z);
      const r2 = scale / (s.z + s.len * (0.4 + speed * 2));
      if (r2 >= r1) continue;
      const b = Math.min(3, Math.floor((1 - s.z / Z_FAR) * 4));
      buckets[b].push(s.a, r1, r2);
    }
    ctx.lineWidth = 1.2;
    for (let b = 0; b < 4; b++) {
      const list = buckets[b];
      if (!list.length) continue;
      ctx.strokeStyle = `rgba(${rgb},${0.06 + b * 0.09})`;
      ctx.beginPath();
      for (let i = 0; i < list.length; i += 3) {
        const c = Math.cos(list[i]);
        const s = Math.sin(list[i]);
        ctx.moveTo(vx + c * list[i + 1], vy + s * list[i + 1]);
        ctx.lineTo(vx + c * list[i + 2], vy + s * list[i + 2]);
      }
      ctx.stroke();
    }
    const ringBuckets = [[], [], [], []];
    for (const ring of rings) {
      ring.z += dz;
      if (ring.z > Z_FAR) { ring.z -= Z_FAR - 1; ring.rot = Math.random() * Math.PI; }
      const r = (scale * 0.55) / ring.z;
      // In a box the rings dim on their way to its edge instead of leaving it.
      const fade = q().box ? Math.min(1, (maxR - r) / (0.35 * maxR)) : 1;
      const near = (1 - ring.z / Z_FAR) * fade;
      if (near < 0.12) continue; // too faint to see: not worth a stroke
      ringBuckets[Math.min(3, Math.floor(((near - 0.12) / 0.88) * 4))].push(ring);
    }
    for (let b = 0; b < 4; b++) {
      const list = ringBuckets[b];
      if (!list.length) continue;
      const near = 0.12 + ((b + 0.5) / 4) * 0.88;
      ctx.strokeStyle = `rgba(${rgb},${(near * near * 0.55).toFixed(3)})`;
      ctx.lineWidth = 0.6 + near * 1.8;
      ctx.beginPath();
      for (const ring of list) {
        const r = (scale * 0.55) / ring.z;
        for (let i = 0; i <= 6; i++) {
          const a = ring.rot + (Math.PI / 3) * i;
          const x = vx + Math.cos(a) * r;
          const y = vy + Math.sin(a) * r;
          if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
        }
      }
      ctx.stroke();
    }
  }
  // The next frame is asked for only when it is due: a standing animation-frame request would
  // make the engine run its whole frame pipeline at the display's rate, capped or not.
  function loop(t) {
    raf = 0;
    if (mode !== 'full' && mode !== 'light') return;
    const fps = isActive() ? q().fpsBoost : q().fpsIdle;
    const dt = prevT ? Math.min(0.1, (t - prevT) / 1000) : 1 / fps;
    prevT = t;
    const t0 = performance.now();
    frame(dt);
    if (quality === 'full' && !forced && probe.length < PROBE_FRAMES) {
      probe.push(performance.now() - t0);
      if (probe.length === PROBE_FRAMES) {
        const sorted = probe.slice().sort((a, b) => a - b);
        if (sorted[sorted.length >> 1] > SLOW_FRAME_MS) { setQuality('light'); sync(); return; }
      }
    }
    const wait = Math.max(0, 1000 / fps - (performance.now() - t) - 4);
    timer = setTimeout(() => { timer = 0; if (mode === 'full' || mode === 'light') raf = requestAnimationFrame(loop); }, wait);
  }
  function wanted() {
    if (S.screen !== 'home' || windowHidden()) return 'none';
    if (!S.anim) return 'off';
    if (!document.hasFocus()) return 'still';
    return quality;
  }
  function sync() {
    if (!canvas) {
      canvas = $('#warp');
      ctx = canvas.getContext('2d', { alpha: true });
      decideQuality();
    }
    const next = wanted();
    const show = S.screen === 'home';
    canvas.hidden = !show;
    $('#warp-glow').hidden = !show;
    mode = next;
    document.body.dataset.anim = mode;
    if (mode === 'none') { stop(); return; }
    resize();
    if (mode === 'off' || mode === 'still') {
      stop();
      // One frame in the colour of the current state; drawn again only when that changes.
      const key = `${mood()}:${w}x${h}`;
      if (key === stillKey) return;
      stillKey = key;
      color = PALETTE[mood()].slice();
      const was = speed;
      speed = 0;
      frame(0);
      speed = was;
      return;
    }
    stillKey = '';
    if (!raf && !timer) { prevT = 0; raf = requestAnimationFrame(loop); }
  }
  function stop() {
    if (raf) cancelAnimationFrame(raf);
    clearTimeout(timer);
    raf = 0;
    timer = 0;
  }
  return { sync, stop, resize, mode: () => mode, quality: () => quality, frames: () => frames };
})();
