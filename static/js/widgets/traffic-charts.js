// The load-test charts: inline SVG built with DOM calls; every text goes in through
// textContent.
import { splitLabel, timeLabelIndexes } from '../model/traffic.js';
import { svg } from './charts.js';

function svgEl(tag, attrs = {}, text) {
  return text == null ? svg(tag, attrs) : svg(tag, attrs, String(text));
}

function withTitle(e, title) {
  e.appendChild(svgEl('title', {}, title));
  return e;
}

function frame(width, height) {
  return svgEl('svg', {
    width, height, viewBox: `0 0 ${width} ${height}`, class: 'tf-svg', role: 'img',
  });
}

function emptyChart(width, height, text) {
  const root = frame(width, height);
  root.appendChild(svgEl('text', { x: width / 2, y: height / 2, class: 'tf-empty', 'text-anchor': 'middle' }, text));
  return root;
}

const PAD = { l: 40, r: 34, t: 24, b: 26 };

function grid(root, width, height, max, fmt, skipZero) {
  const h = height - PAD.t - PAD.b;
  for (let i = 0; i <= 4; i++) {
    const y = PAD.t + (h * i) / 4;
    root.appendChild(svgEl('line', { x1: PAD.l, x2: width - PAD.r, y1: y, y2: y, class: 'tf-grid' }));
    const v = max - (max * i) / 4;
    if (skipZero && i === 4) continue;
    root.appendChild(svgEl('text', { x: PAD.l - 5, y: y + 3, class: 'tf-axis', 'text-anchor': 'end' }, fmt(v)));
  }
}

function caption(root, text) {
  root.appendChild(svgEl('text', { x: 4, y: 10, class: 'tf-axis' }, text));
}

function timeLabels(root, series, xOf, height) {
  for (const i of timeLabelIndexes(series.length)) {
    root.appendChild(svgEl('text', {
      x: xOf(i), y: height - 8, class: 'tf-axis', 'text-anchor': 'middle',
    }, `${series[i].t}s`));
  }
}

const round = (v) => (Math.abs(v) >= 10 ? Math.round(v) : Math.round(v * 10) / 10);

// Requests per second, successes in the accent colour with errors stacked on top.
export function throughputChart(series, width, height = 190) {
  if (!series || !series.length) return emptyChart(width, height, 'no timeline');
  const root = frame(width, height);
  const max = Math.max(1, ...series.map((b) => b.count));
  grid(root, width, height, max, round);
  caption(root, 'req/s');
  const plotW = width - PAD.l - PAD.r;
  const plotH = height - PAD.t - PAD.b;
  const slot = plotW / series.length;
  const barW = Math.min(28, slot * 0.75);
  const xOf = (i) => PAD.l + slot * i + slot / 2;
  series.forEach((b, i) => {
    const okH = (plotH * (b.count - b.errors)) / max;
    const errH = (plotH * b.errors) / max;
    const x = xOf(i) - barW / 2;
    const g = svgEl('g', { class: 'tf-bar' });
    g.appendChild(svgEl('rect', { x, y: PAD.t + plotH - okH, width: barW, height: Math.max(0, okH), class: 'tf-ok' }));
    if (b.errors > 0) {
      g.appendChild(svgEl('rect', { x, y: PAD.t + plotH - okH - errH, width: barW, height: errH, class: 'tf-err' }));
    }
    withTitle(g, `t=${b.t}s · ${b.count} req` + (b.errors ? ` · ${b.errors} err` : ''));
    root.appendChild(g);
  });
  timeLabels(root, series, xOf, height);
  return root;
}

// Mean latency per second, with the p90 and p99 of the whole run as reference lines.
export function latencyChart(j, width, height = 190) {
  const s = j.series || [];
  if (!s.length) return emptyChart(width, height, 'no timeline');
  const root = frame(width, height);
  const max = Math.max(1, j.maxMs || 0, ...s.map((b) => b.avgMs));
  grid(root, width, height, max, round);
  caption(root, 'ms');
  const plotW = width - PAD.l - PAD.r;
  const plotH = height - PAD.t - PAD.b;
  const xOf = (i) => PAD.l + (s.length === 1 ? plotW / 2 : (plotW * i) / (s.length - 1));
  const yOf = (v) => PAD.t + plotH - (plotH * v) / max;
  const pts = s.map((b, i) => `${xOf(i)},${yOf(b.avgMs)}`);
  const base = PAD.t + plotH;
  root.appendChild(svgEl('polygon', {
    points: `${xOf(0)},${base} ${pts.join(' ')} ${xOf(s.length - 1)},${base}`, class: 'tf-area',
  }));
  root.appendChild(svgEl('polyline', { points: pts.join(' '), class: 'tf-line' }));
  for (const [v, cls, label] of [[j.p99Ms, 'tf-ref-red', 'p99'], [j.p90Ms, 'tf-ref-grey', 'p90']]) {
    const y = yOf(v || 0);
    root.appendChild(svgEl('line', { x1: PAD.l, x2: width - PAD.r, y1: y, y2: y, class: `tf-ref ${cls}` }));
    root.appendChild(svgEl('text', { x: width - PAD.r + 3, y: y + 3, class: `tf-axis ${cls}` }, label));
  }
  s.forEach((b, i) => {
    root.appendChild(withTitle(svgEl('circle', { cx: xOf(i), cy: yOf(b.avgMs), r: 2.5, class: 'tf-dot' }),
      `t=${b.t}s: ${b.avgMs}ms avg`));
  });
  timeLabels(root, s, xOf, height);
  return root;
}

const HIST_CLASSES = ['tf-good', 'tf-accent', 'tf-warn', 'tf-warn', 'tf-bad', 'tf-bad'];

// Share of requests per latency bucket.
export function histogramChart(hist, width, height = 190) {
  if (!hist || !hist.length) return emptyChart(width, height, 'no data');
  const root = frame(width, height + 10);
  const max = Math.max(1, ...hist.map((b) => b.pct));
  grid(root, width, height, max, (v) => `${round(v)}%`, true);
  const plotW = width - PAD.l - PAD.r;
  const plotH = height - PAD.t - PAD.b;
  const slot = plotW / hist.length;
  const barW = Math.min(36, slot * 0.7);
  hist.forEach((b, i) => {
    const cx = PAD.l + slot * i + slot / 2;
    const h = (plotH * b.pct) / max;
    if (h > 0.5) {
      const y = PAD.t + plotH - h;
      root.appendChild(withTitle(svgEl('rect', {
        x: cx - barW / 2, y, width: barW, height: h, class: `tf-hbar ${HIST_CLASSES[i] || 'tf-bad'}`,
      }), `${b.label}: ${b.count} (${b.pct}%)`));
      root.appendChild(svgEl('text', { x: cx, y: y - 3, class: 'tf-axis', 'text-anchor': 'middle' }, `${b.pct}%`));
    }
    splitLabel(b.label).forEach((line, k) => {
      root.appendChild(svgEl('text', {
        x: cx, y: height - 12 + k * 11, class: 'tf-axis', 'text-anchor': 'middle',
      }, line));
    });
  });
  return root;
}

// P50, P90, P95, P99 and Max as horizontal bars against the largest time.
export function percentileChart(j, width) {
  const rows = [
    ['P50', j.p50Ms, 'tf-good'],
    ['P90', j.p90Ms, 'tf-accent'],
    ['P95', j.p95Ms, 'tf-warn'],
    ['P99', j.p99Ms, j.p99Ms > 500 ? 'tf-bad' : 'tf-warn'],
    ['Max', j.maxMs, j.maxMs > 1000 ? 'tf-bad' : 'tf-warn'],
  ];
  const rowH = 30;
  const height = rows.length * rowH + 12;
  const root = frame(width, height);
  const max = Math.max(1, j.maxMs || 0);
  const left = 44;
  const right = 70;
  const trackW = width - left - right;
  rows.forEach(([label, v, cls], i) => {
    const y = 8 + i * rowH;
    root.appendChild(svgEl('text', { x: 4, y: y + 13, class: 'tf-axis' }, label));
    root.appendChild(svgEl('rect', { x: left, y, width: trackW, height: 18, rx: 3, class: 'tf-track' }));
    const w = Math.max(4, (trackW * (v || 0)) / max);
    root.appendChild(svgEl('rect', { x: left, y, width: Math.min(w, trackW), height: 18, rx: 3, class: `tf-pbar ${cls}` }));
    root.appendChild(svgEl('text', { x: left + Math.min(w, trackW) + 6, y: y + 13, class: `tf-pval ${cls}` }, `${v || 0} ms`));
  });
  return root;
}
