// The header's cluster figures.
import {state} from './state.js';
import {$, el} from './dom.js';
import {fmtBytes, fmtCpu, pct} from './format.js';
import {headerPctClass} from '../model/nodes.js';

function figure(id, used, cap, fmt) {
  const box = $(id);
  const p = pct(used, cap);
  const pctEl = p == null ? el('span', {class: 'fig-pct'}, '-') :
      el('span', {class: 'fig-pct ' + headerPctClass(p)}, Math.round(p) + '%');
  box.replaceChildren(fmt(used) + ' / ' + fmt(cap), el('span', {class: 'fig-sep'}, ' · '), pctEl);
}

// "HH:MM:SS" of an RFC 3339 stamp, in the browser's time zone.
export function clockTime(stamp) {
  const d = new Date(stamp);
  if (Number.isNaN(d.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

export function renderHeader() {
  const stale = $('stale');
  const at = state.staleSince ? clockTime(state.staleSince) : '';
  stale.textContent = at ? 'stale since ' + at : '';
  stale.hidden = !at;
  $('s-pods').textContent = String(state.pods.length);
  const s = state.stats;
  if (!s) {
    for (const id of ['s-nodes', 's-cpu', 's-mem']) $(id).textContent = '-';
    return;
  }
  $('s-nodes').textContent = String(s.count);
  figure('s-cpu', s.cpuUsed, s.cpuCap, fmtCpu);
  figure('s-mem', s.memUsed, s.memCap, fmtBytes);
}
