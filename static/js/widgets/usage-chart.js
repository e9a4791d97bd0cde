// Usage charts of one workload (the answer of /api/rightsizing/series): per interval the
// median and the peak per pod as a band, with the current request and the recommendation
// as lines, time along the bottom and the figure's unit up the side.
import {el} from '../core/dom.js';
import {svg} from './charts.js';

const W = 520;
const H = 140;
const PAD = {l: 58, r: 12, t: 10, b: 22};

// Fewer points than this make no curve worth reading: the verdict needs 3 as well.
export const MIN_POINTS = 3;

function hhmm(ms) {
  const d = new Date(ms);
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

function path(points) {
  return points.map(([x, y], i) => (i ? 'L' : 'M') + x.toFixed(1) + ' ' + y.toFixed(1)).join(' ');
}

// One chart: series [[t, median, peak], ...], request and suggestion (0 for none).
function chart({title, series, request, suggest, fmt, cls}) {
  const t0 = series[0][0];
  const t1 = series[series.length - 1][0];
  let top = Math.max(request || 0, suggest || 0, ...series.map((p) => p[2]));
  if (!(top > 0)) top = 1;
  top *= 1.1;
  const x = (t) => PAD.l + (t1 > t0 ? (t - t0) / (t1 - t0) : 0.5) * (W - PAD.l - PAD.r);
  const y = (v) => H - PAD.b - (v / top) * (H - PAD.t - PAD.b);
  const peak = series.map((p) => [x(p[0]), y(p[2])]);
  const median = series.map((p) => [x(p[0]), y(p[1])]);
  const band = path(peak) + ' ' + path([...median].reverse()).replace(/^M/, 'L') + ' Z';
  const parts = [
    svg('title', null, title),
    svg('line', {class: 'uc-axis-line', x1: PAD.l, y1: H - PAD.b, x2: W - PAD.r, y2: H - PAD.b}),
    svg('line', {class: 'uc-axis-line', x1: PAD.l, y1: PAD.t, x2: PAD.l, y2: H - PAD.b}),
  ];
  for (const f of [0, 0.5, 1]) {
    const v = (top / 1.1) * f;
    parts.push(svg('line', {class: 'uc-grid', x1: PAD.l, y1: y(v), x2: W - PAD.r, y2: y(v)}),
        svg('text', {class: 'uc-axis', x: PAD.l - 4, y: y(v) + 3, 'text-anchor': 'end'}, fmt(Math.round(v))));
  }
  for (const [f, anchor] of [[0, 'start'], [0.5, 'middle'], [1, 'end']]) {
    const t = t0 + (t1 - t0) * f;
    parts.push(svg('text', {class: 'uc-axis', x: x(t), y: H - 6, 'text-anchor': anchor}, hhmm(t)));
  }
  parts.push(svg('path', {class: 'uc-band', d: band}),
      svg('path', {class: 'uc-peak', d: path(peak)}),
      svg('path', {class: 'uc-median', d: path(median)}));
  if (request > 0) {
    parts.push(svg('line', {class: 'uc-request', x1: PAD.l, y1: y(request), x2: W - PAD.r, y2: y(request)}));
  }
  if (suggest > 0) {
    parts.push(svg('line', {class: 'uc-suggest', x1: PAD.l, y1: y(suggest), x2: W - PAD.r, y2: y(suggest)}));
  }
  const legend = el('div', {class: 'uc-legend'},
      el('span', {class: 'uc-key uc-key-band'}, 'median – peak per pod'),
      el('span', {class: 'uc-key uc-key-request'}, 'request ' + (request > 0 ? fmt(request) : 'none')),
      suggest > 0 ? el('span', {class: 'uc-key uc-key-suggest'}, 'recommended ' + fmt(suggest)) : null);
  return el('figure', {class: 'uc-chart ' + cls},
      el('figcaption', null, title),
      svg('svg', {class: 'uc-svg', viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': title}, ...parts),
      legend);
}

// Both charts of an answer, or the reason there are none.
export function usageCharts(answer, fmtCpu, fmtBytes) {
  if (!answer || !answer.ready) {
    return el('div', {class: 'uc-none'}, (answer && (answer.reason || answer.error)) || 'no usage history');
  }
  const cpu = answer.cpu || [];
  const mem = answer.mem || [];
  if ((answer.samples || 0) < MIN_POINTS || cpu.length < 2 || mem.length < 2) {
    return el('div', {class: 'uc-none'}, 'too few samples (' + (answer.samples || 0) +
      ') to chart ' + answer.workload + ' yet - the usage shows once the window fills.');
  }
  const from = answer.source === 'prometheus' ? 'Prometheus' : 'the history service';
  return el('div', {class: 'uc-charts'},
      chart({title: 'CPU per pod, ' + answer.samples + ' samples from ' + from, series: cpu,
        request: answer.cpuRequest, suggest: answer.suggestCpu, fmt: fmtCpu, cls: 'uc-cpu'}),
      chart({title: 'memory per pod, ' + answer.samples + ' samples from ' + from, series: mem,
        request: answer.memRequest, suggest: answer.suggestMem, fmt: fmtBytes, cls: 'uc-mem'}));
}
