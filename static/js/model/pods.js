// The Pods table's rows: status colours, sorts, filters and the selection. Pure: no DOM.
import {byNamespaceName, isSortedBy} from './order.js';

// The server judges a pod's health (its "health" kind); the page only picks the colour.
const HEALTH_CLASS = {
  ok: 'status-ok', warn: 'status-warn', error: 'status-err', pending: 'status-pending', done: 'status-done',
};

export function statusClass(p) {
  return HEALTH_CLASS[p.health] || 'status-warn';
}

// Sorting does not depend on the filters, so the sorted list is kept per (rows, sort) and
// a keystroke in the search box only filters.
const sortCache = {rows: null, key: '', out: []};

export function sortPods(pods, key) {
  if (sortCache.rows === pods && sortCache.key === key) return sortCache.out;
  let out;
  const desc = (f) => (a, b) => (Number(b[f]) || 0) - (Number(a[f]) || 0);
  switch (key) {
    case 'cpu': out = pods.slice().sort(desc('rawCpu')); break;
    case 'mem': out = pods.slice().sort(desc('rawMem')); break;
    case 'restarts': out = pods.slice().sort(desc('restarts')); break;
    default:
      // The server already sends namespace/name order, which nearly always is the collation
      // order too: checking is linear, sorting is not.
      out = isSortedBy(pods, byNamespaceName) ? pods.slice() : pods.slice().sort(byNamespaceName);
  }
  sortCache.rows = pods;
  sortCache.key = key;
  sortCache.out = out;
  return out;
}

const haystacks = new WeakMap();

function haystack(row, fields) {
  let h = haystacks.get(row);
  if (h === undefined) {
    h = fields.map((f) => String(row[f] || '').toLowerCase()).join('\u0000');
    haystacks.set(row, h);
  }
  return h;
}

// opts: {ns: list|null, issuesOnly, hideCron, search, sort}
export function filterPods(pods, opts) {
  let rows = sortPods(pods, opts.sort || 'default');
  if (opts.ns) {
    const keep = new Set(opts.ns);
    rows = rows.filter((p) => keep.has(p.namespace));
  }
  if (opts.issuesOnly) rows = rows.filter((p) => !(p.isReady && p.status === 'Running'));
  if (opts.hideCron) rows = rows.filter((p) => p.ownerKind !== 'CronJob');
  const q = (opts.search || '').toLowerCase();
  if (q) rows = rows.filter((p) => haystack(p, ['name', 'namespace', 'nodeName', 'message']).includes(q));
  return rows === pods ? rows.slice() : rows;
}

// The selection is a position: clamp it to the rows, pick the first when there was none.
export function clampSelection(selected, count) {
  if (count <= 0) return -1;
  if (selected >= count) return count - 1;
  if (selected < 0) return 0;
  return selected;
}
