// Meter scales: where a level sits on a meter and where its tick marks go.
'use strict';

// Position of a value between min (0) and max (1), clamped.
function km_scaleFraction(value, min, max) {
  const v = Number(value);
  if (!isFinite(v) || max === min) return 0;
  const f = (v - min) / (max - min);
  return f < 0 ? 0 : f > 1 ? 1 : f;
}

// Tick values from max down to min: every minor step, the major ones marked.
function km_scaleTicks(min, max, stepMinor, stepMajor) {
  const ticks = [];
  if (!(stepMinor > 0) || max <= min) return ticks;
  const count = Math.round((max - min) / stepMinor);
  for (let i = 0; i <= count && i < 1000; i++) {
    const value = max - i * stepMinor;
    if (value < min - 1e-9) break;
    const major = stepMajor > 0 && Math.abs(Math.round((max - value) / stepMajor) * stepMajor - (max - value)) < 1e-6;
    ticks.push({ value: Math.round(value * 1000) / 1000, major: major });
  }
  return ticks;
}

// The number shown under a bar: the value with the meter's precision, or
// the lowest text when the value lies below the scale.
function km_scaleText(value, min, precision, lowest) {
  const v = Number(value);
  if (!isFinite(v) || v < min) return lowest;
  return v.toFixed(Math.max(0, Math.min(6, precision | 0)));
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = { km_scaleFraction, km_scaleTicks, km_scaleText };
}
