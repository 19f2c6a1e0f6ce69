// The home screen's background animation.
import { $ } from './dom.js';
import { S, isActive, isIdle, windowHidden } from './state.js';

export const warp = (function () {
  const PALETTE = { idle: [255, 106, 31], busy: [255, 176, 32], boost: [38, 224, 255] };
  const SPEED = { idle: 0.05, busy: 0.25, boost: 0.6 };
  const RINGS = 30;
  const STREAKS = 200;
  const Z_FAR = 24;
  let canvas = null;
  let ctx = null;
  let w = 0;
  let h = 0;
  let dpr = 1;
  let raf = 0;
  let prevT = 0;
  let color = PALETTE.idle.slice();
  let speed = SPEED.idle;
  let rings = [];
  let streaks = [];

  function mood() { return isActive() ? 'boost' : isIdle() ? 'idle' : 'busy'; }
  function seed() {
    rings = Array.from({ length: RINGS }, (_, i) => ({ z: 1 + (i / RINGS) * (Z_FAR - 1), rot: Math.random() * Math.PI }));
    streaks = Array.from({ length: STREAKS }, () => ({ a: Math.random() * Math.PI * 2, z: 1 + Math.random() * (Z_FAR - 1), len: 0.6 + Math.random() * 2.4, r: 0.6 + Math.random() * 0.8 }));
  }
  function resize() {
    if (!canvas) return;
    const box = canvas.getBoundingClientRect();
    dpr = Math.min(window.devicePixelRatio || 1, 1.5);
    w = Math.max(1, Math.round(box.width));
    h = Math.max(1, Math.round(box.height));
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  function frame(dt) {
    const target = PALETTE[mood()];
    const k = Math.min(1, dt * 2.2);
    for (let i = 0; i < 3; i++) color[i] += (target[i] - color[i]) * k;
    speed += (SPEED[mood()] - speed) * Math.min(1, dt * 1.6);
    const vx = w * 0.66;
    const vy = h * 0.47;
    const scale = Math.max(w, h) * 0.9;
    const rgb = `${color[0] | 0},${color[1] | 0},${color[2] | 0}`;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const dz = speed * dt * 6;
    // Streaks: batched into a few paths by brightness, so 200 of them cost a handful of strokes.
    const buckets = [[], [], [], []];
    for (const s of streaks) {
      s.z += dz * s.r;
      if (s.z > Z_FAR) { s.z = 1 + Math.random() * 2; s.a = Math.random() * Math.PI * 2; }
      const r1 = scale / s.z;
      const r2 = scale / (s.z + s.len * (0.4 + speed * 2));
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
    for (const ring of rings) {
      ring.z += dz;
      if (ring.z > Z_FAR) { ring.z -= Z_FAR - 1; ring.rot = Math.random() * Math.PI; }
      const r = (scale * 0.55) / ring.z;
      const near = 1 - ring.z / Z_FAR;
      if (near < 0.12) continue; // too faint to see: not worth a stroke
      ctx.strokeStyle = `rgba(${rgb},${(near * near * 0.55).toFixed(3)})`;
      ctx.lineWidth = 0.6 + near * 1.8;
      ctx.beginPath();
      for (let i = 0; i <= 6; i++) {
        const a = ring.rot + (Math.PI / 3) * i;
        const x = vx + Math.cos(a) * r;
        const y = vy + Math.sin(a) * r;
        if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
      }
      ctx.stroke();
    }
  }
  // The next frame is asked for only when it is due: a standing animation-frame request
  // would make the browser run its whole frame pipeline at the display's rate, capped or not.
  let timer = 0;
  function loop(t) {
    raf = 0;
    if (!running()) return;
    const cap = isActive() ? 45 : 30;
    const dt = prevT ? Math.min(0.1, (t - prevT) / 1000) : 1 / cap;
    prevT = t;

    frame(dt);
    const wait = Math.max(0, 1000 / cap - (performance.now() - t) - 4);
    timer = setTimeout(() => { timer = 0; if (running()) raf = requestAnimationFrame(loop); }, wait);
  }
  function running() { return S.anim && S.screen === 'home' && !windowHidden(); }
  function sync() {
    if (!canvas) {
      canvas = $('#warp');
      ctx = canvas.getContext('2d', { alpha: true });
      seed();
    }
    const show = S.screen === 'home';
    canvas.hidden = !show;
    $('#warp-glow').hidden = !show;
    if (!show) { stop(); return; }
    resize();
    if (!S.anim) {
      stop();
      // One still frame, with the colour of the current state.
      color = PALETTE[mood()].slice();
      speed = 0;
      frame(0);
      return;
    }
    if (!windowHidden() && !raf && !timer) { prevT = 0; raf = requestAnimationFrame(loop); }
  }
  function stop() {
    if (raf) cancelAnimationFrame(raf);
    clearTimeout(timer);
    raf = 0;
    timer = 0;
  }
  return { sync, stop, resize };
})();

// ─── Games library ─────────────────────────────────────────────────────────────────────────
