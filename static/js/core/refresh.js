// The refresh loop: the cluster data every view shares, fetched together.
//
// At most one refresh is in flight. A refresh asked for while one runs follows it (once,
// however often it was asked); the timer's tick is skipped instead. A context switch
// cancels the lane: the running refresh is aborted, and an answer that still comes back
// for it is dropped, so the old cluster's rows can't return.
import {state} from './state.js';
import {$, setMsg} from './dom.js';
import {isSuperseded, newestWins} from './api.js';
import {errText} from './format.js';
import {eachView} from './registry.js';
import {renderHeader} from './header.js';
import {clusterTotals} from '../model/nodes.js';

const REFRESH_MS = 5000;

const lane = newestWins();
let running = null; // {turn, promise, next}

// Starts a refresh, or queues one behind the running one. Resolves when the data it
// fetched is on the page (or dropped).
export function refresh() {
  if (!running) return start();
  const run = running;
  if (!run.next) run.next = run.promise.then(() => (run.turn.current && !running ? start() : undefined));
  return run.next;
}

function start() {
  const run = {turn: lane.begin(), promise: null, next: null};
  running = run;
  run.promise = load(run.turn).finally(() => {
    if (running === run) running = null;
  });
  return run.promise;
}

async function load(turn) {
  $('refresh-meta').textContent = 'refresh: loading';
  // The oldest moment any answer says its data stopped following the cluster.
  let stale = '';
  const onStale = (since) => {
    if (since && (!stale || since < stale)) stale = since;
  };
  const get = (url) => turn.get(url, {onStale});
  const optional = (url, empty) => get(url).catch((e) => {
    if (isSuperseded(e)) throw e;
    return empty;
  });
  try {
    // The cluster's totals (the header's figures, the Nodes view's tiles) are the sums of
    // the node rows, which is all /api/stats would answer: they are summed once, here.
    const [pods, nodes, namespaces, jobs] = await Promise.all([
      get('/api/pods'),
      optional('/api/nodes', null),
      optional('/api/namespaces', []),
      optional('/api/jobs', []),
    ]);
    state.pods = Array.isArray(pods) ? pods : [];
    state.nodes = Array.isArray(nodes) ? nodes : [];
    state.stats = Array.isArray(nodes) ? clusterTotals(state.nodes) : null;
    state.namespaces = ['ALL'].concat(Array.isArray(namespaces) ? namespaces : []);
    state.jobs = Array.isArray(jobs) ? jobs : [];
    state.staleSince = stale;
    renderHeader();
    eachView('refresh');
    $('refresh-meta').textContent = 'refresh: ' + new Date().toLocaleTimeString();
  } catch (e) {
    if (isSuperseded(e)) return;
    $('refresh-meta').textContent = 'refresh: error';
    setMsg('error: ' + errText(e));
  }
}

// Everything that belongs to the old cluster goes, in the core and in every view, and off
// the page: until the new cluster answers, the views show nothing rather than the old one.
// The operator's searches, boxes and sort stay. Nothing of an earlier refresh lands after this.
export function resetCluster() {
  lane.cancel();
  running = null;
  state.pods = [];
  state.nodes = [];
  state.jobs = [];
  state.stats = null;
  state.namespaces = ['ALL'];
  state.staleSince = '';
  renderHeader();
  eachView('reset');
}

// The timer: a tick while a refresh runs is skipped, not queued.
export function startRefreshTimer() {
  return setInterval(() => {
    if (!running) start();
  }, REFRESH_MS);
}

// The server's change notices (watch mode): a change of what the views show refreshes at
// once; the timer stays as the fallback. A stream, so not a core/api.js request: the
// browser's EventSource keeps it open and reconnects by itself.
const SHOWN = new Set(['pods', 'jobs', 'nodes', 'namespaces', 'events']);
export function followChanges() {
  if (typeof EventSource === 'undefined') return null;
  const es = new EventSource('/api/stream');
  es.addEventListener('changed', (e) => {
    let resource = '';
    try {
      resource = JSON.parse(e.data).resource;
    } catch (_) {
      return;
    }
    if (SHOWN.has(resource)) refresh();
  });
  return es;
}
