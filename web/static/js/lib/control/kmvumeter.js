// Vertical meters. The instance is polled every 250 ms; between answers the
// bars glide to their new level on one shared animation frame loop (fast
// attack, slower release), so the meters move smoothly and no meter keeps a
// timer of its own. The loop stops when every bar has settled and when the
// last meter is destroyed.
'use strict';

const KmMeterLoop = {
  meters: new Set(),
  frame: 0,
  last: 0,
  add(m) { this.meters.add(m); this.wake(); },
  remove(m) {
    this.meters.delete(m);
    if (this.meters.size === 0 && this.frame) { cancelAnimationFrame(this.frame); this.frame = 0; }
  },
  wake() {
    if (this.frame || this.meters.size === 0 || typeof requestAnimationFrame === 'undefined') return;
    this.last = 0;
    this.frame = requestAnimationFrame((t) => this.tick(t));
  },
  tick(t) {
    this.frame = 0;
    const dt = this.last ? Math.min(100, t - this.last) : 16;
    this.last = t;
    let moving = false;
    for (const m of this.meters) if (m.step(dt)) moving = true;
    if (moving) this.frame = requestAnimationFrame((t2) => this.tick(t2));
  },
};

// Colours come from the theme's custom properties; the cache is cleared on
// every theme change (km_clearStyleCache).
let km_meterStyle = null;
function km_clearStyleCache() { km_meterStyle = null; }
function km_getMeterStyle(el) {
  if (km_meterStyle) return km_meterStyle;
  const cs = getComputedStyle(el);
  const get = (name, dflt) => (cs.getPropertyValue(name) || '').trim() || dflt;
  km_meterStyle = {
    back: get('--km-meter-back', '#202020'),
    fill: get('--km-meter-fill', '#3cc24a'),
    warn: get('--km-meter-warn', '#e0b020'),
    att: get('--km-meter-att', '#e07020'),
    vu: get('--km-meter-vu', '#f0f0f0'),
    hold: get('--km-meter-hold', '#ff4040'),
    tick: get('--km-meter-tick', '#808080'),
    bypass: get('--km-meter-bypass', '#555555'),
  };
  return km_meterStyle;
}

class KmVuMeter extends KmBase {
  constructor(el, link) {
    super(el, link);
    const num = (name, dflt) => {
      const v = parseFloat(el.getAttribute(name));
      return isFinite(v) ? v : dflt;
    };
    this.type = el.getAttribute('data-type') || '';
    this.min = num('data-min', 0);
    this.max = num('data-max', 0);
    this.precision = num('data-precision', 1);
    this.stepMinor = num('data-step-minor', 0);
    this.stepMajor = num('data-step-major', 0);
    this.warn = num('data-warn', 0);
    this.lowest = el.getAttribute('data-lowest') || '-99.9';
    this.dims = (el.getAttribute('data-dims') || '').split('|').filter((s) => s !== '');
    if (this.dims.length === 0) this.dims = [''];
    const rest = this.type === 'att' ? this.max : this.min;
    this.bars = this.dims.map(() => ({ target: rest, shown: rest, hold: undefined, vu: undefined, vuShown: rest }));
    this.bypassed = false;
    this.gated = false;
    this.visible = true;
    this.canvas = el.querySelector('canvas');
    this.texts = el.querySelector('.km-vu-values');
    this.gateEl = el.querySelector('.km-vu-gate');
    this.ctx = this.canvas ? this.canvas.getContext('2d') : null;
    KmMeterLoop.add(this);
  }

  static perBar(v, n) {
    if (Array.isArray(v)) return Array.from({ length: n }, (_, i) => Number(v[Math.min(i, v.length - 1)]));
    return Array.from({ length: n }, () => Number(v));
  }

  refresh(tree) {
    this.refreshCommon(tree);
    const n = this.bars.length;
    const level = this.value(tree, 'data-variable');
    const peak = this.value(tree, 'data-variable-peak');
    const vu = this.value(tree, 'data-variable-vu');
    if (level !== undefined && level !== null) KmVuMeter.perBar(level, n).forEach((v, i) => { if (isFinite(v)) this.bars[i].target = v; });
    if (peak !== undefined && peak !== null) KmVuMeter.perBar(peak, n).forEach((v, i) => { this.bars[i].hold = isFinite(v) ? v : undefined; });
    if (vu !== undefined && vu !== null) KmVuMeter.perBar(vu, n).forEach((v, i) => { this.bars[i].vu = isFinite(v) ? v : undefined; });
    const bypass = this.value(tree, 'data-variable-bypass');
    if (bypass !== undefined) this.bypassed = !bypass;
    const gate = this.value(tree, 'data-variable-gate');
    if (gate !== undefined) this.gated = !!gate;
    $(this.el).toggleClass('km-bypassed', this.bypassed);
    if (this.gateEl) $(this.gateEl).toggleClass('km-lit', this.gated);
    if (this.texts) {
      const spans = this.texts.children;
      this.bars.forEach((b, i) => {
        if (spans[i]) spans[i].textContent = km_scaleText(b.target, this.min, this.precision, this.lowest);
      });
    }
    KmMeterLoop.wake();
  }

  // One animation step; true while a bar is still moving.
  step(dt) {
    let moving = false;
    const glide = (from, to) => {
      const rising = this.type === 'att' ? to < from : to > from;
      const tau = rising ? 40 : 180;
      const k = 1 - Math.exp(-dt / tau);
      const next = from + (to - from) * k;
      if (Math.abs(to - next) < 0.02) return to;
      moving = true;
      return next;
    };
    for (const b of this.bars) {
      b.shown = glide(b.shown, b.target);
      if (b.vu !== undefined) b.vuShown = glide(b.vuShown, b.vu);
    }
    if (this.visible) this.draw();
    return moving;
  }

  draw() {
    const c = this.canvas, ctx = this.ctx;
    if (!c || !ctx) return;
    const dpr = (typeof window !== 'undefined' && window.devicePixelRatio) || 1;
    const w = Math.max(1, Math.round(c.clientWidth * dpr)), h = Math.max(1, Math.round(c.clientHeight * dpr));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    const st = km_getMeterStyle(this.el);
    ctx.clearRect(0, 0, w, h);
    const scaleW = Math.round(18 * dpr);
    const n = this.bars.length;
    const gap = Math.round(3 * dpr);
    const barW = Math.max(2, Math.floor((w - scaleW - gap * (n + 1)) / n));
    const y = (v) => h - km_scaleFraction(v, this.min, this.max) * h;
    // scale
    ctx.fillStyle = st.tick;
    ctx.font = Math.round(8 * dpr) + 'px sans-serif';
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    for (const t of km_scaleTicks(this.min, this.max, this.stepMinor, this.stepMajor)) {
      const ty = Math.min(h - 4 * dpr, Math.max(4 * dpr, y(t.value)));
      ctx.fillRect(scaleW - (t.major ? 5 : 3) * dpr, Math.round(y(t.value)), (t.major ? 5 : 3) * dpr, 1);
      if (t.major) ctx.fillText(String(t.value), scaleW - 6 * dpr, ty);
    }
    this.bars.forEach((b, i) => {
      const x = scaleW + gap + i * (barW + gap);
      ctx.fillStyle = st.back;
      ctx.fillRect(x, 0, barW, h);
      const fill = this.bypassed ? st.bypass : this.type === 'att' ? st.att : st.fill;
      if (this.type === 'att') {
        const top = y(this.max), bottom = y(b.shown);
        ctx.fillStyle = fill;
        ctx.fillRect(x, top, barW, Math.max(0, bottom - top));
      } else {
        const top = y(b.shown);
        const warnY = y(this.warn);
        ctx.fillStyle = fill;
        ctx.fillRect(x, Math.max(top, warnY), barW, h - Math.max(top, warnY));
        if (top < warnY && !this.bypassed) {
          ctx.fillStyle = st.warn;
          ctx.fillRect(x, top, barW, warnY - top);
        }
        if (b.vu !== undefined) {
          ctx.fillStyle = st.vu;
          ctx.fillRect(x + barW / 2 - dpr, y(b.vuShown), 2 * dpr, dpr * 2);
        }
      }
      if (b.hold !== undefined && isFinite(b.hold)) {
        ctx.fillStyle = st.hold;
        ctx.fillRect(x, Math.round(y(b.hold)) - dpr, barW, 2 * dpr);
      }
    });
  }

  destroy() {
    KmMeterLoop.remove(this);
  }
}
KmWidgets.register('vumeter', KmVuMeter);
