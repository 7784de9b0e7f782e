// Colour arithmetic the web view lacks: a mix of two colours in the OKLab
// space, as CSS color-mix(in oklab, a p%, b) computes it (premultiplied
// alpha).

const probe = document.createElement('canvas').getContext('2d');

// [r, g, b, a] (0..255, alpha 0..1) of a CSS colour, or null when the web
// view cannot read it.
export function parseColor(text) {
  if (typeof text !== 'string' || text.trim() === '' || !CSS.supports('color', text)) return null;
  probe.fillStyle = '#000000';
  probe.fillStyle = text;
  const normal = probe.fillStyle;
  if (normal.startsWith('#')) {
    const n = parseInt(normal.slice(1), 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255, 1];
  }
  const m = normal.match(/^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/);
  if (!m) return null;
  return [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])];
}

const toLinear = (c) => {
  const v = c / 255;
  return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
};
const fromLinear = (v) => {
  const c = v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055;
  return Math.min(255, Math.max(0, Math.round(c * 255)));
};

function toOklab([r, g, b]) {
  const [lr, lg, lb] = [toLinear(r), toLinear(g), toLinear(b)];
  const l = Math.cbrt(0.4122214708 * lr + 0.5363325363 * lg + 0.0514459929 * lb);
  const m = Math.cbrt(0.2119034982 * lr + 0.6806995451 * lg + 0.1073969566 * lb);
  const s = Math.cbrt(0.0883024619 * lr + 0.2817188376 * lg + 0.6299787005 * lb);
  return [
    0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s,
    1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
    0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s,
  ];
}

function fromOklab([L, A, B]) {
  const l = (L + 0.3963377774 * A + 0.2158037573 * B) ** 3;
  const m = (L - 0.1055613458 * A - 0.0638541728 * B) ** 3;
  const s = (L - 0.0894841775 * A - 1.291485548 * B) ** 3;
  return [
    fromLinear(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
    fromLinear(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
    fromLinear(-0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s),
  ];
}

// `a` at `share` (0..1) with `b` at the rest, as an rgb()/rgba() text.
export function mixOklab(a, b, share) {
  const alpha = a[3] * share + b[3] * (1 - share);
  const la = toOklab(a).map((v) => v * a[3]);
  const lb = toOklab(b).map((v) => v * b[3]);
  const mixed = la.map((v, i) => (v * share + lb[i] * (1 - share)) / (alpha || 1));
  const [r, g, bl] = fromOklab(mixed);
  return alpha >= 1 ? `rgb(${r}, ${g}, ${bl})` : `rgba(${r}, ${g}, ${bl}, ${Number(alpha.toFixed(3))})`;
}
